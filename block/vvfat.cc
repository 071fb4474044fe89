/*
 * The "vvfat" protocol driver ("fat:" names): a host directory presented
 * as a FAT12, FAT16 or FAT32 hard disk (MBR with one partition) or a floppy.
 *
 * At open the host tree is walked once and the boot area, the FAT, every
 * directory cluster (short names and long-name pieces) and a sorted map
 * from cluster runs to host files are built in memory; file clusters are
 * read from the host files on demand.
 *
 * In "rw" mode writes go to a temporary qcow image (the write target).
 * After each write the whole image as the guest sees it (synthesised
 * content overlaid with the written sectors) is parsed; when it is a
 * consistent FAT tree the differences are committed to the host directory
 * and the in-memory model is replaced by the guest's tree. The write
 * target is kept for the whole session: it is the image wherever the host
 * does not hold it (bytes past the end of a file's last cluster, free
 * clusters the guest wrote, contents held back).
 *
 * Host safety rules of a commit:
 *   (1) only paths below the shared directory are touched; an entry whose
 *       name is empty, ".", "..", holds '/', '\\' or NUL, or has no host
 *       spelling is refused, alone, and named;
 *   (2) file contents are written in full to a temporary in the shared
 *       directory first and renamed over the target last, so a host file
 *       is always either as it was or as the guest wrote it;
 *   (3) renames never replace a host file that is still part of the tree,
 *       and no host file without write permission is ever replaced;
 *   (4) a host step that fails is said and held back; each mapping of the
 *       new model records where its host file or folder really is and
 *       whether the write target holds its content, so the next commit
 *       tries again from what the host has.
 *
 * Symbolic links in the host tree are not followed (they are left out of
 * the image), so the image never exposes or writes anything outside it.
 *
 * Thread: every entry point runs on the node's event-loop thread; reads,
 * writes and commit attempts are coroutines serialised by s->lock.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <array>

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/stubs/migration.h"

namespace {

constexpr int kRootEntries = 512;
/* MBR and gap (63 sectors) and the reserved sectors of FAT32 (32). */
constexpr int kFirstSectorsSize = 0x80 * 0x200;
constexpr int kFat32Reserved = 32;

enum {
    MODE_UNDEFINED = 0,
    MODE_NORMAL = 1,
    MODE_MODIFIED = 2,
    MODE_DIRECTORY = 4,
    MODE_DELETED = 8,
};

enum {
    USED_DIRECTORY = 1,
    USED_FILE = 2,
    USED_ANY = 3,
    USED_ALLOCATED = 4,
};

/* A growable array of fixed-size items; new items are zero-filled. */
struct array_t {
    char *pointer;
    unsigned int size; /* bytes allocated */
    unsigned int next; /* items in use */
    unsigned int item_size;
};

void array_init(array_t *a, unsigned int item_size)
{
    *a = array_t{nullptr, 0, 0, item_size};
}

void array_free(array_t *a)
{
    g_free(a->pointer);
    *a = array_t{nullptr, 0, 0, a->item_size};
}

void *array_get(array_t *a, unsigned int i)
{
    yvor_assert(i < a->next);
    return a->pointer + (size_t)i * a->item_size;
}

void array_ensure(array_t *a, unsigned int i)
{
    const size_t need = ((size_t)i + 1) * a->item_size;
    if (need > a->size) {
        const size_t grow = ((size_t)i + 32) * a->item_size;
        a->pointer = (char *)g_realloc(a->pointer, grow);
        memset(a->pointer + a->size, 0, grow - a->size);
        a->size = (unsigned int)grow;
    }
}

void *array_get_next(array_t *a)
{
    array_ensure(a, a->next);
    a->next++;
    return array_get(a, a->next - 1);
}

/* Inserts count zeroed items at index. */
void *array_insert(array_t *a, unsigned int index, unsigned int count)
{
    yvor_assert(index <= a->next);
    if (count == 0) {
        return a->pointer + (size_t)index * a->item_size;
    }
    array_ensure(a, a->next + count - 1);
    memmove(a->pointer + (size_t)(index + count) * a->item_size,
            a->pointer + (size_t)index * a->item_size, (size_t)(a->next - index) * a->item_size);
    memset(a->pointer + (size_t)index * a->item_size, 0, (size_t)count * a->item_size);
    a->next += count;
    return array_get(a, index);
}

/* A 32-byte FAT directory entry, kept as its on-disk bytes. */
struct direntry_t {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved[2];
    uint8_t ctime[2];
    uint8_t cdate[2];
    uint8_t adate[2];
    uint8_t begin_hi[2];
    uint8_t mtime[2];
    uint8_t mdate[2];
    uint8_t begin[2];
    uint8_t size[4];
};
static_assert(sizeof(direntry_t) == 32);
static_assert(offsetof(direntry_t, begin_hi) == 20);
static_assert(offsetof(direntry_t, begin) == 26);

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p)
{
    return get16(p) | (uint32_t)get16(p + 2) << 16;
}

uint32_t entry_begin(const direntry_t *e)
{
    return get16(e->begin) | (uint32_t)get16(e->begin_hi) << 16;
}

void set_begin(direntry_t *e, uint32_t c)
{
    put16(e->begin, (uint16_t)c);
    put16(e->begin_hi, (uint16_t)(c >> 16));
}

bool is_long_name(const direntry_t *e)
{
    return e->attributes == 0x0F;
}

bool is_volume_label(const direntry_t *e)
{
    return e->attributes == 0x28;
}

bool is_free(const direntry_t *e)
{
    return e->name[0] == 0 || e->name[0] == 0xE5;
}

bool is_directory(const direntry_t *e)
{
    return (e->attributes & 0x10) && !is_long_name(e) && !is_volume_label(e);
}

bool is_dot(const direntry_t *e)
{
    return e->name[0] == '.';
}

struct mapping_t {
    uint32_t begin, end; /* cluster range, end exclusive */
    int dir_index;       /* its short entry in the directory array */
    int first_mapping_index; /* -1 for the first mapping of a file or directory */
    union {
        struct {
            uint32_t offset; /* bytes into the host file */
        } file;
        struct {
            int parent_mapping_index;
            int first_dir_index;
        } dir;
    } info;
    char *path; /* host path, owned: where its host file or folder is */
    int mode;
    int read_only;
    int held; /* HELD_*: how the host differs from it */
};

/* How the host differs from a mapping's entry (mapping_t::held). */
enum {
    /* The host file is not the image's content: the write target holds
     * every sector of the file's clusters. */
    HELD_CONTENT = 1,
    /* Nothing of ours is at path on the host. */
    HELD_ABSENT = 2,
};

/* An empty file of the image (it has no mapping). */
struct empty_file {
    char *path;
    bool read_only;
    bool absent;  /* the host has no file of ours there */
    bool claimed; /* taken over by an entry of the commit under way */
};

void empty_file_free(gpointer p)
{
    g_free(((empty_file *)p)->path);
    g_free(p);
}

/* A host file or folder the guest dropped that could not be deleted. */
struct stale_path {
    char *path;
    bool dir;
    dev_t dev;
    ino_t ino;
};

void stale_path_free(gpointer p)
{
    g_free(((stale_path *)p)->path);
    g_free(p);
}

struct BDRVVVFATState {
    CoMutex lock;
    BlockDriverState *bs;
    uint8_t first_sectors[kFirstSectorsSize];
    int fat_type;
    array_t fat, directory, mapping;
    char volume_label[11];
    uint32_t offset_to_bootsector;
    int cluster_size;
    int sectors_per_cluster;
    int sectors_per_fat;
    uint32_t last_cluster_of_root_directory;
    int root_entries;
    uint32_t sector_count;
    uint32_t cluster_count;
    uint32_t max_fat_value;
    uint32_t offset_to_fat;
    uint32_t offset_to_root_dir;
    bool floppy;
    int cyls, heads, secs;

    int current_fd;
    mapping_t *current_mapping;
    uint8_t *cluster; /* points at the cluster last read, or null */
    uint8_t *cluster_buffer;
    int64_t current_cluster;

    char *qcow_filename;
    BdrvChild *qcow;
    uint8_t *fat2;
    uint8_t *used_clusters;
    char *path; /* root path */
    GPtrArray *empty_files; /* of empty_file: the empty files the image shows */
    GPtrArray *stale;       /* of stale_path: deletions to try again */
    GPtrArray *held_back;   /* what the last commit could not bring to the host */
    GHashTable *refused_said; /* paths whose refusal has been said */
    bool uncommitted;       /* written since the last commit */
    int downcase_short_names;
    Error *migration_blocker;
};

BDRVVVFATState *state(BlockDriverState *bs)
{
    return (BDRVVVFATState *)bs->opaque;
}

/* ---- FAT access ---- */

uint32_t fat_get(const BDRVVVFATState *s, const uint8_t *fat, uint32_t c)
{
    switch (s->fat_type) {
    case 32:
        return get32(fat + (size_t)c * 4);
    case 16:
        return get16(fat + (size_t)c * 2);
    default: {
        const uint8_t *p = fat + (size_t)c * 3 / 2;
        return (c & 1) ? (p[0] >> 4) | (uint32_t)p[1] << 4 : p[0] | (uint32_t)(p[1] & 0x0F) << 8;
    }
    }
}

void fat_set(BDRVVVFATState *s, uint32_t c, uint32_t v)
{
    uint8_t *fat = (uint8_t *)s->fat.pointer;
    switch (s->fat_type) {
    case 32:
        put32(fat + (size_t)c * 4, v);
        break;
    case 16:
        put16(fat + (size_t)c * 2, (uint16_t)v);
        break;
    default: {
        uint8_t *p = fat + (size_t)c * 3 / 2;
        if (c & 1) {
            p[0] = (uint8_t)((p[0] & 0x0F) | (v & 0x0F) << 4);
            p[1] = (uint8_t)(v >> 4);
        } else {
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)((p[1] & 0xF0) | ((v >> 8) & 0x0F));
        }
    }
    }
}

/* The next cluster of c in the guest's current FAT (fat2). */
uint32_t fat2_next(const BDRVVVFATState *s, uint32_t c)
{
    /* The FAT32 root is an ordinary chain the guest may extend. */
    if (s->fat_type != 32 && c < s->last_cluster_of_root_directory) {
        return c + 1 == s->last_cluster_of_root_directory ? s->max_fat_value : c + 1;
    }
    return fat_get(s, s->fat2, c);
}

bool fat_eof(const BDRVVVFATState *s, uint32_t v)
{
    return v > s->max_fat_value - 8;
}

/* ---- names ---- */

/* A short-name character, upper-cased, or 0 when it is not allowed. */
int to_valid_short_char(gunichar c)
{
    if (c >= 'a' && c <= 'z') {
        c = c - 'a' + 'A';
    }
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c < 0x80 && c && strchr("$%'-_@~`!(){}^#&", (int)c))) {
        return (int)c;
    }
    return 0;
}

uint8_t fat_chksum(const direntry_t *e)
{
    uint8_t chksum = 0;
    for (int i = 0; i < 11; i++) {
        chksum = (uint8_t)(((chksum & 0xfe) >> 1) | ((chksum & 0x01) ? 0x80 : 0));
        chksum = (uint8_t)(chksum + e->name[i]);
    }
    return chksum;
}

/* Appends the long-name pieces of filename; the number appended (0 for a
 * name that is not valid UTF-8). */
int create_long_filename(BDRVVVFATState *s, const char *filename)
{
    glong units = 0;
    gunichar2 *longname = g_utf8_to_utf16(filename, -1, nullptr, &units, nullptr);
    if (!longname) {
        fprintf(stderr, "vvfat: invalid UTF-8 name: %s\n", filename);
        return 0;
    }
    const int pieces = (int)((2 * units + 25) / 26);
    const unsigned int first = s->directory.next;
    for (int i = 0; i < pieces; i++) {
        direntry_t *e = (direntry_t *)array_get_next(&s->directory);
        e->attributes = 0x0F;
        e->name[0] = (uint8_t)((pieces - i) | (i == 0 ? 0x40 : 0));
    }
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < pieces * 13; k++) {
        direntry_t *e = (direntry_t *)array_get(&s->directory, first + pieces - 1 - k / 13);
        uint8_t *p = (uint8_t *)e + offsets[k % 13];
        if (k < units) {
            put16(p, longname[k]);
        } else if (k == units) {
            put16(p, 0);
        } else {
            put16(p, 0xFFFF);
        }
    }
    g_free(longname);
    return pieces;
}

/* Appends the short entry of filename, unique among the short entries of
 * the directory that starts at directory_start; null when every "~N" tail
 * is taken. */
direntry_t *create_short_filename(BDRVVVFATState *s, const char *filename,
                                  unsigned int directory_start)
{
    uint8_t name[11];
    memset(name, ' ', sizeof(name));
    bool lossy = false;
    int base_len = 0, ext_len = 0;
    const char *p = filename;
    const char *first_sep = nullptr;
    for (; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '.') {
            if (base_len == 0) {
                lossy = true;
                continue;
            }
            first_sep = p;
            break;
        }
        int v = to_valid_short_char(c);
        if (v && base_len < 8) {
            name[base_len++] = (uint8_t)v;
        } else {
            lossy = true;
        }
    }
    if (first_sep) {
        const char *last_sep = strrchr(first_sep, '.');
        if (last_sep != first_sep) {
            lossy = true;
        }
        for (p = last_sep + 1; *p; p = g_utf8_next_char(p)) {
            int v = to_valid_short_char(g_utf8_get_char(p));
            if (v && ext_len < 3) {
                name[8 + ext_len++] = (uint8_t)v;
            } else {
                lossy = true;
            }
        }
    }
    if (name[0] == 0xE5) {
        name[0] = 0x05;
    }
    int j = 0;
    while (j < 8 && name[j] != ' ') {
        j++;
    }
    for (unsigned int i = lossy ? 1 : 0; i < 999999; i++) {
        if (i > 0) {
            char tail[12];
            const int len = snprintf(tail, sizeof(tail), "~%u", i);
            memcpy(name + MIN(j, 8 - len), tail, (size_t)len);
        }
        bool taken = false;
        for (unsigned int k = directory_start; k < s->directory.next; k++) {
            const direntry_t *e = (const direntry_t *)array_get(&s->directory, k);
            if (!is_long_name(e) && memcmp(e->name, name, 11) == 0) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            direntry_t *e = (direntry_t *)array_get_next(&s->directory);
            memcpy(e->name, name, 11);
            return e;
        }
    }
    return nullptr;
}

/* Whether a guest name may become a host path component. */
bool safe_component(const char *name)
{
    return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/') &&
           !strchr(name, '\\');
}

/* ---- building the tree ---- */

void fat_datetime(time_t t, uint8_t *time_out, uint8_t *date_out)
{
    struct tm tm;
    localtime_r(&t, &tm);
    if (time_out) {
        put16(time_out, (uint16_t)((tm.tm_sec / 2) | (tm.tm_min << 5) | (tm.tm_hour << 11)));
    }
    int year = tm.tm_year + 1900 - 1980;
    year = MAX(year, 0);
    put16(date_out, (uint16_t)(tm.tm_mday | ((tm.tm_mon + 1) << 5) | (year << 9)));
}

mapping_t *mapping_at(BDRVVVFATState *s, unsigned int i)
{
    return (mapping_t *)array_get(&s->mapping, i);
}

direntry_t *dir_at(BDRVVVFATState *s, unsigned int i)
{
    return (direntry_t *)array_get(&s->directory, i);
}

/* Lists the host directory of mapping_index into the directory array;
 * 0 or -1. */
int read_directory(BDRVVVFATState *s, int mapping_index)
{
    mapping_t *mapping = mapping_at(s, (unsigned)mapping_index);
    const char *dirname = mapping->path;
    const uint32_t first_cluster = mapping->begin;
    const int parent_index = mapping->info.dir.parent_mapping_index;
    /* ".." of a child of the root holds 0, whatever cluster the root has. */
    const uint32_t parent_cluster =
        parent_index > 0 ? mapping_at(s, (unsigned)parent_index)->begin : 0;
    DIR *dir = opendir(dirname);
    if (!dir) {
        mapping->end = mapping->begin;
        return -1;
    }
    const unsigned int first_dir_index = mapping_index == 0 ? 0 : s->directory.next;
    mapping->info.dir.first_dir_index = (int)first_dir_index;
    if (mapping_index != 0) {
        for (const char *dot : {".", ".."}) {
            direntry_t *e = (direntry_t *)array_get_next(&s->directory);
            memset(e->name, ' ', 11);
            memcpy(e->name, dot, strlen(dot));
        }
    }
    int ret = 0;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        if (mapping_index == 0 && s->directory.next >= (unsigned)s->root_entries - 1) {
            fprintf(stderr, "Too many entries in root directory\n");
            ret = -1;
            break;
        }
        const bool is_dot_name = !strcmp(entry->d_name, ".");
        const bool is_dotdot_name = !strcmp(entry->d_name, "..");
        if (mapping_index == 0 && (is_dot_name || is_dotdot_name)) {
            continue;
        }
        g_autofree char *buffer = g_strdup_printf("%s/%s", dirname, entry->d_name);
        struct stat st;
        /* Links are left out: they could expose files outside the tree. */
        if (lstat(buffer, &st) < 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            continue;
        }
        unsigned int e_index;
        if (is_dot_name || is_dotdot_name) {
            e_index = first_dir_index + (is_dotdot_name ? 1 : 0);
        } else {
            const unsigned int lfn_first = s->directory.next;
            const int pieces = create_long_filename(s, entry->d_name);
            direntry_t *e = create_short_filename(s, entry->d_name, first_dir_index);
            if (!e) {
                s->directory.next = lfn_first;
                continue;
            }
            e_index = s->directory.next - 1;
            const uint8_t sum = fat_chksum(e);
            for (int i = 0; i < pieces; i++) {
                dir_at(s, lfn_first + (unsigned)i)->reserved[1] = sum;
            }
        }
        direntry_t *e = dir_at(s, e_index);
        e->attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
        e->reserved[0] = e->reserved[1] = 0;
        fat_datetime(st.st_ctime, e->ctime, e->cdate);
        fat_datetime(st.st_atime, nullptr, e->adate);
        fat_datetime(st.st_mtime, e->mtime, e->mdate);
        if (is_dotdot_name) {
            set_begin(e, parent_cluster);
        } else if (is_dot_name) {
            set_begin(e, first_cluster);
        } else {
            set_begin(e, 0);
        }
        if (st.st_size > 0x7fffffff) {
            fprintf(stderr, "File %s is larger than 2GB\n", buffer);
            ret = -1;
            break;
        }
        put32(e->size, S_ISDIR(st.st_mode) ? 0 : (uint32_t)st.st_size);
        if (!is_dot_name && !is_dotdot_name && (S_ISDIR(st.st_mode) || st.st_size)) {
            mapping_t *m = (mapping_t *)array_get_next(&s->mapping);
            m->begin = 0;
            m->end = (uint32_t)st.st_size;
            m->dir_index = (int)e_index;
            m->first_mapping_index = -1;
            if (S_ISDIR(st.st_mode)) {
                m->mode = MODE_DIRECTORY;
                m->info.dir.parent_mapping_index = mapping_index;
            } else {
                m->mode = MODE_UNDEFINED;
                m->info.file.offset = 0;
            }
            m->path = g_steal_pointer(&buffer);
            m->read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        } else if (!is_dot_name && !is_dotdot_name && s->empty_files) {
            empty_file *f = g_new0(empty_file, 1);
            f->path = g_steal_pointer(&buffer);
            f->read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
            g_ptr_array_add(s->empty_files, f);
        }
    }
    closedir(dir);
    if (ret < 0) {
        return ret;
    }
    while ((s->directory.next - first_dir_index) % (s->cluster_size / 32)) {
        array_get_next(&s->directory);
    }
    if (mapping_index == 0 && s->fat_type != 32) {
        while (s->directory.next < (unsigned)s->root_entries) {
            array_get_next(&s->directory);
        }
    }
    mapping = mapping_at(s, (unsigned)mapping_index);
    mapping->end = mapping->begin +
                   (uint32_t)((size_t)(s->directory.next - first_dir_index) * 32 / s->cluster_size);
    if (mapping_index != 0) { /* the root's entry 0 is the volume label */
        set_begin(dir_at(s, (unsigned)mapping->dir_index), mapping->begin);
    }
    return 0;
}

/* The FAT32 information sector's free-cluster summary, from the FAT, and
 * the backup copy of the boot and information sectors. */
void write_fat32_free_count(BDRVVVFATState *s)
{
    uint8_t *b = s->first_sectors + (size_t)s->offset_to_bootsector * 512;
    /* Data clusters as a reader counts them from the boot sector. */
    const uint32_t fs_sectors = (uint32_t)(s->cyls * s->heads * s->secs) - s->offset_to_bootsector;
    const uint32_t fs_clusters =
        (fs_sectors - kFat32Reserved - 2 * (uint32_t)s->sectors_per_fat) / s->sectors_per_cluster;
    uint32_t free_clusters = 0, next_free = 0xFFFFFFFF;
    for (uint32_t c = 2; c < fs_clusters + 2 && c < s->fat.next; c++) {
        if (fat_get(s, (const uint8_t *)s->fat.pointer, c) == 0) {
            free_clusters++;
            next_free = MIN(next_free, c);
        }
    }
    put32(b + 512 + 488, free_clusters);
    put32(b + 512 + 492, next_free);
    memcpy(b + 6 * 512, b, 1024);
}

void write_boot_sector(BDRVVVFATState *s)
{
    uint8_t *b = s->first_sectors + (size_t)s->offset_to_bootsector * 512;
    memset(b, 0, 512);
    b[0] = 0xEB;
    b[1] = 0x3E;
    b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    put16(b + 11, 512);
    b[13] = (uint8_t)s->sectors_per_cluster;
    put16(b + 14, 1);
    b[16] = 2;
    put16(b + 17, (uint16_t)s->root_entries);
    put16(b + 19, s->sector_count > 0xffff ? 0 : (uint16_t)s->sector_count);
    b[21] = s->floppy ? 0xF0 : 0xF8;
    put16(b + 22, (uint16_t)s->sectors_per_fat);
    put16(b + 24, (uint16_t)s->secs);
    put16(b + 26, (uint16_t)s->heads);
    put32(b + 28, s->offset_to_bootsector);
    put32(b + 32, s->sector_count > 0xffff ? s->sector_count : 0);
    b[36] = s->floppy ? 0 : 0x80;
    b[38] = 0x29;
    put32(b + 39, 0xFABE1AFD);
    memcpy(b + 43, s->volume_label, 11);
    memcpy(b + 54, s->fat_type == 12 ? "FAT12   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    if (s->fat_type == 32) {
        /* FAT32 in the FAT16 layout is misread by every other reader (no
         * 32-bit FAT size, no root cluster): write the FAT32 boot sector,
         * its information sector and their backups. */
        put16(b + 14, kFat32Reserved);
        put16(b + 17, 0);
        put16(b + 22, 0);
        memset(b + 36, 0, 90 - 36);
        put32(b + 36, (uint32_t)s->sectors_per_fat);
        put32(b + 44, mapping_at(s, 0)->begin);
        put16(b + 48, 1);
        put16(b + 50, 6);
        b[64] = s->floppy ? 0 : 0x80;
        b[66] = 0x29;
        put32(b + 67, 0xFABE1AFD);
        memcpy(b + 71, s->volume_label, 11);
        memcpy(b + 82, "FAT32   ", 8);
        uint8_t *info = b + 512;
        memset(info, 0, 512);
        put32(info, 0x41615252);
        put32(info + 484, 0x61417272);
        put32(info + 508, 0xAA550000);
        write_fat32_free_count(s);
    }
}

int init_directories(BDRVVVFATState *s, const char *dirname, Error **errp)
{
    memset(s->first_sectors, 0, sizeof(s->first_sectors));
    s->cluster_size = s->sectors_per_cluster * 512;
    s->cluster_buffer = (uint8_t *)g_malloc(s->cluster_size);
    const int i = 1 + s->sectors_per_cluster * 0x200 * 8 / s->fat_type;
    s->sectors_per_fat = (int)((s->sector_count + (uint32_t)i) / (uint32_t)i);
    s->offset_to_fat = s->offset_to_bootsector + (s->fat_type == 32 ? kFat32Reserved : 1);
    s->offset_to_root_dir = s->offset_to_fat + 2 * (uint32_t)s->sectors_per_fat;
    if (s->fat_type == 32) {
        /* Data clusters are numbered from 2 at the end of the FATs; the
         * root directory is an ordinary chain from cluster 2. */
        s->offset_to_root_dir -= 2 * s->sectors_per_cluster;
    }

    array_init(&s->mapping, sizeof(mapping_t));
    array_init(&s->directory, sizeof(direntry_t));
    direntry_t *label = (direntry_t *)array_get_next(&s->directory);
    label->attributes = 0x28;
    memcpy(label->name, s->volume_label, 11);

    array_init(&s->fat, s->fat_type == 12 ? 3 : s->fat_type / 8);
    /* Room for every cluster number even when the FAT is short. */
    /* The root of FAT12/16 fills clusters 0 and 1; with one-sector clusters
     * that is 32 entries rather than 512. */
    s->root_entries = MIN(kRootEntries, 2 * s->cluster_size / 32);
    s->cluster_count = (s->sector_count - s->offset_to_root_dir) / s->sectors_per_cluster;
    const unsigned int fat_bytes = (unsigned)s->sectors_per_fat * 0x200;
    array_ensure(&s->fat, (fat_bytes + s->fat.item_size - 1) / s->fat.item_size);
    s->fat.next = (fat_bytes + s->fat.item_size - 1) / s->fat.item_size;
    s->max_fat_value = s->fat_type == 12 ? 0xfff : s->fat_type == 16 ? 0xffff : 0x0fffffff;

    mapping_t *root = (mapping_t *)array_get_next(&s->mapping);
    root->begin = 0;
    root->dir_index = 0;
    root->info.dir.parent_mapping_index = -1;
    root->first_mapping_index = -1;
    root->path = g_strdup(dirname);
    size_t len = strlen(root->path);
    if (len > 1 && root->path[len - 1] == '/') {
        root->path[len - 1] = '\0';
    }
    root->mode = MODE_DIRECTORY;
    root->read_only = 0;
    s->path = g_strdup(root->path);

    uint32_t cluster = s->fat_type == 32 ? 2 : 0;
    for (unsigned int k = 0; k < s->mapping.next; k++) {
        mapping_t *m = mapping_at(s, k);
        if (m->mode & MODE_DIRECTORY) {
            m->begin = cluster;
            if (read_directory(s, (int)k)) {
                error_setg(errp, "Could not read directory %s", mapping_at(s, k)->path);
                return -1;
            }
            m = mapping_at(s, k);
        } else {
            yvor_assert(m->mode == MODE_UNDEFINED);
            m->mode = MODE_NORMAL;
            m->begin = cluster;
            if (m->end) {
                direntry_t *e = dir_at(s, (unsigned)m->dir_index);
                set_begin(e, m->begin);
                m->end = cluster + (m->end + s->cluster_size - 1) / s->cluster_size;
            }
        }
        cluster = m->end;
        if (m->end > s->cluster_count) {
            error_setg(errp, "Directory does not fit in FAT%d (capacity %.2f MB)", s->fat_type,
                       s->sector_count / 2000.0);
            return -1;
        }
        if ((k > 0 || s->fat_type == 32) && m->end > m->begin) {
            for (uint32_t c = m->begin; c + 1 < m->end; c++) {
                fat_set(s, c, c + 1);
            }
            fat_set(s, m->end - 1, s->max_fat_value);
        }
    }
    s->last_cluster_of_root_directory = mapping_at(s, 0)->end;
    fat_set(s, 0, s->max_fat_value);
    fat_set(s, 1, s->max_fat_value);
    ((uint8_t *)s->fat.pointer)[0] = s->floppy ? 0xF0 : 0xF8;
    write_boot_sector(s);
    return 0;
}

/* Bytes head, sector|cylinder-high, cylinder-low of sector spos; whether
 * the position is beyond CHS addressing. */
bool sector2chs(BDRVVVFATState *s, uint8_t *chs, uint32_t spos)
{
    const uint32_t sector = spos % (uint32_t)s->secs;
    const uint32_t head = (spos / (uint32_t)s->secs) % (uint32_t)s->heads;
    const uint32_t cyl = spos / (uint32_t)s->secs / (uint32_t)s->heads;
    if (cyl >= (uint32_t)s->cyls) {
        chs[0] = chs[1] = chs[2] = 0xFF;
        return true;
    }
    chs[0] = (uint8_t)head;
    chs[1] = (uint8_t)((sector + 1) | ((cyl >> 8) << 6));
    chs[2] = (uint8_t)cyl;
    return false;
}

void init_mbr(BDRVVVFATState *s, int total)
{
    uint8_t *m = s->first_sectors;
    put32(m + 440, 0xBE1AFDFA);
    uint8_t *p = m + 446;
    p[0] = 0x80;
    bool lba = sector2chs(s, p + 1, s->offset_to_bootsector);
    lba |= sector2chs(s, p + 5, (uint32_t)total - 1);
    put32(p + 8, s->offset_to_bootsector);
    put32(p + 12, (uint32_t)total - s->offset_to_bootsector);
    p[4] = s->fat_type == 12 ? 0x01 : s->fat_type == 16 ? (lba ? 0x0E : 0x06) : (lba ? 0x0C : 0x0B);
    m[510] = 0x55;
    m[511] = 0xAA;
}

/* ---- reads ---- */

/* The mapping holding cluster, or null. */
mapping_t *find_mapping_for_cluster(BDRVVVFATState *s, int64_t cluster)
{
    if (cluster < 0) {
        return nullptr;
    }
    unsigned int lo = 0, hi = s->mapping.next;
    while (lo < hi) {
        const unsigned int mid = (lo + hi) / 2;
        mapping_t *m = mapping_at(s, mid);
        if (m->end <= cluster) {
            lo = mid + 1;
        } else if (m->begin > cluster) {
            hi = mid;
        } else {
            return m;
        }
    }
    return nullptr;
}

void close_current_file(BDRVVVFATState *s)
{
    if (s->current_mapping) {
        s->current_mapping = nullptr;
        if (s->current_fd >= 0) {
            close(s->current_fd);
            s->current_fd = -1;
        }
    }
    s->current_cluster = -1;
    s->cluster = nullptr;
}

/* Points s->cluster at the content of cluster_num; 0, or -1 when it cannot
 * be read (the caller reads zeroes). */
int read_cluster(BDRVVVFATState *s, int64_t cluster_num)
{
    if (s->current_cluster == cluster_num && s->cluster) {
        return 0;
    }
    mapping_t *m = find_mapping_for_cluster(s, cluster_num);
    if (!m || cluster_num >= s->cluster_count) {
        return -1;
    }
    if ((m->held & HELD_ABSENT) && !(m->mode & MODE_DIRECTORY)) {
        return -1; /* the write target holds all of it */
    }
    if (m->mode & MODE_DIRECTORY) {
        close_current_file(s);
        const size_t idx = (size_t)m->info.dir.first_dir_index +
                           (size_t)(cluster_num - m->begin) * (s->cluster_size / 32);
        if (idx + (s->cluster_size / 32) > s->directory.next) {
            return -1;
        }
        s->cluster = (uint8_t *)s->directory.pointer + idx * 32;
        s->current_cluster = cluster_num;
        return 0;
    }
    if (m != s->current_mapping || s->current_fd < 0) {
        if (!s->current_mapping || s->current_fd < 0 || strcmp(s->current_mapping->path, m->path)) {
            if (s->current_fd >= 0) {
                close(s->current_fd);
            }
            s->current_fd = open(m->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (s->current_fd < 0) {
                s->current_mapping = nullptr;
                return -1;
            }
        }
        s->current_mapping = m;
    }
    const off_t offset = (off_t)(cluster_num - m->begin) * s->cluster_size + m->info.file.offset;
    /* A short last cluster reads as zeroes past the end of the host file,
     * never as a stale buffer. */
    memset(s->cluster_buffer, 0, s->cluster_size);
    ssize_t got = pread(s->current_fd, s->cluster_buffer, s->cluster_size, offset);
    if (got < 0) {
        memset(s->cluster_buffer, 0, s->cluster_size);
    }
    s->cluster = s->cluster_buffer;
    s->current_cluster = cluster_num;
    return 0;
}

/* Reads nb_sectors sectors of the image as the guest sees it; 0 or a
 * negative value. */
int coroutine_fn vvfat_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                            int nb_sectors)
{
    BDRVVVFATState *s = state(bs);
    for (int i = 0; i < nb_sectors; i++, sector_num++) {
        if (sector_num >= bs->total_sectors) {
            return -1;
        }
        if (s->qcow) {
            int64_t n = 0;
            int ret = bdrv_is_allocated(s->qcow->bs, sector_num * 512,
                                        (int64_t)(nb_sectors - i) * 512, &n);
            if (ret < 0) {
                return ret;
            }
            if (ret) {
                const int sectors = (int)(n / 512);
                if (sectors <= 0) {
                    return -EIO;
                }
                if (bdrv_pread(s->qcow, sector_num * 512, buf + (size_t)i * 512, sectors * 512) <
                    0) {
                    return -1;
                }
                i += sectors - 1;
                sector_num += sectors - 1;
                continue;
            }
        }
        uint8_t *out = buf + (size_t)i * 512;
        if (sector_num < s->offset_to_fat) {
            memcpy(out, s->first_sectors + sector_num * 512, 512);
        } else if (sector_num < s->offset_to_fat + s->sectors_per_fat) {
            memcpy(out, s->fat.pointer + (sector_num - s->offset_to_fat) * 512, 512);
        } else if (sector_num < s->offset_to_fat + 2 * s->sectors_per_fat) {
            memcpy(out, s->fat.pointer + (sector_num - s->offset_to_fat - s->sectors_per_fat) * 512,
                   512);
        } else {
            const int64_t sector = sector_num - s->offset_to_root_dir;
            const int64_t cluster_num = sector / s->sectors_per_cluster;
            if (cluster_num >= s->cluster_count || read_cluster(s, cluster_num) != 0) {
                memset(out, 0, 512);
            } else {
                memcpy(out, s->cluster + (sector % s->sectors_per_cluster) * 512, 512);
            }
        }
    }
    return 0;
}

int coroutine_fn vvfat_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int)
{
    BDRVVVFATState *s = state(bs);
    yvor_assert(offset % 512 == 0 && bytes % 512 == 0);
    uint8_t *buf = (uint8_t *)g_try_malloc(bytes);
    if (bytes && !buf) {
        return -ENOMEM;
    }
    yvor_co_mutex_lock(&s->lock);
    int ret = vvfat_read(bs, (int64_t)(offset / 512), buf, (int)(bytes / 512));
    yvor_co_mutex_unlock(&s->lock);
    if (ret >= 0) {
        yvor_iovec_from_buf(yiov, 0, buf, bytes);
    }
    g_free(buf);
    return ret;
}

/* ---- commit ---- */

/* One node of the guest's tree as parsed at a commit attempt. */
struct tree_entry {
    char *path;   /* host path it is to have (for a refused entry, only a name to print) */
    char *name;   /* last component */
    uint32_t first_cluster;
    uint32_t size;
    int dir_index; /* its short entry in the new directory array */
    int parent;    /* index in the tree, -1 for the root */
    bool is_dir;
    bool rewrite;   /* content to be written from the image */
    int old;        /* the old first mapping it continues, or -1 */
    char *tmp_path; /* the written content, before it moves into place */
    const char *refused; /* why it cannot reach the host, or null */
    bool failed;  /* its rename or folder creation failed */
    bool placed;  /* its content (or new folder) is in place on the host */
    const char *held; /* why its content did not reach the host, or null */
    unsigned int map_first, map_count; /* its mappings in commit_state::mapping */
};

struct commit_state {
    BDRVVVFATState *s;
    BlockDriverState *bs;
    GArray *tree; /* of tree_entry */
    array_t directory; /* the guest's directory entries */
    array_t mapping;   /* the guest's mappings */
};

tree_entry *tree_at(commit_state *c, unsigned int i)
{
    return &g_array_index(c->tree, tree_entry, i);
}

/* Follows the chain from first in the new FAT; the clusters, or -1 when
 * it is broken or longer than the disk. */
int collect_chain(BDRVVVFATState *s, uint32_t first, GArray *out)
{
    uint32_t c = first;
    for (;;) {
        if (c < 2 && first >= s->last_cluster_of_root_directory) {
            return -1;
        }
        if (c >= s->cluster_count || out->len > s->cluster_count) {
            return -1;
        }
        g_array_append_val(out, c);
        const uint32_t next = fat2_next(s, c);
        if (fat_eof(s, next)) {
            return 0;
        }
        if (next < 2 || next > s->max_fat_value - 16) {
            return -1;
        }
        c = next;
    }
}

/* Adds the mappings of a chain (one per run of consecutive clusters). */
void add_chain_mappings(commit_state *c, GArray *chain, tree_entry *t, int read_only,
                        int first_dir_index)
{
    const BDRVVVFATState *s = c->s;
    uint32_t done = 0;
    bool first = true;
    t->map_first = c->mapping.next;
    for (guint i = 0; i < chain->len;) {
        guint j = i + 1;
        while (j < chain->len &&
               g_array_index(chain, uint32_t, j) == g_array_index(chain, uint32_t, j - 1) + 1) {
            j++;
        }
        mapping_t *m = (mapping_t *)array_get_next(&c->mapping);
        m->begin = g_array_index(chain, uint32_t, i);
        m->end = m->begin + (j - i);
        m->dir_index = t->dir_index;
        m->first_mapping_index = first ? -1 : 0;
        m->path = g_strdup(t->path);
        m->read_only = read_only;
        if (t->is_dir) {
            m->mode = MODE_DIRECTORY;
            m->info.dir.first_dir_index = first_dir_index + (int)done * (s->cluster_size / 32);
            m->info.dir.parent_mapping_index = -1;
        } else {
            m->mode = MODE_NORMAL;
            m->info.file.offset = done * s->cluster_size;
        }
        done += j - i;
        first = false;
        i = j;
    }
    t->map_count = c->mapping.next - t->map_first;
}

/* The old first mapping that begins at cluster with the given kind; one
 * that has nothing on the host yet counts as none. */
int old_mapping_at(BDRVVVFATState *s, uint32_t cluster, bool dir)
{
    mapping_t *m = find_mapping_for_cluster(s, cluster);
    if (!m || m->begin != cluster || m->first_mapping_index >= 0 ||
        !!(m->mode & MODE_DIRECTORY) != dir || (m->held & HELD_ABSENT)) {
        return -1;
    }
    return (int)(m - (mapping_t *)s->mapping.pointer);
}

/* The code page 437 character of a short-name byte of 0x80 and above, or
 * 0 when the host cannot convert it. */
gunichar cp437_char(uint8_t b)
{
    static const std::array<gunichar, 128> table = [] {
        std::array<gunichar, 128> t{};
        for (int i = 0; i < 128; i++) {
            const char in[2] = {(char)(0x80 + i), 0};
            g_autofree char *u = g_convert(in, 1, "UTF-8", "CP437", nullptr, nullptr, nullptr);
            t[(size_t)i] = u && g_utf8_validate(u, -1, nullptr) ? g_utf8_get_char(u) : 0;
        }
        return t;
    }();
    return table[b - 0x80];
}

/* The host name of an entry that has only a short name (lower-cased when
 * downcase_short_names is set), or null when a byte of it is not a short
 * name character. */
char *short_name_to_host(const BDRVVVFATState *s, const direntry_t *e)
{
    int base = 8, ext = 3;
    while (base > 0 && e->name[base - 1] == ' ') {
        base--;
    }
    while (ext > 0 && e->name[8 + ext - 1] == ' ') {
        ext--;
    }
    g_autoptr(GString) out = g_string_new(nullptr);
    for (int k = 0; k < base + ext; k++) {
        if (k == base) {
            g_string_append_c(out, '.');
        }
        const int pos = k < base ? k : 8 + k - base;
        const uint8_t ch = (pos == 0 && e->name[0] == 0x05) ? 0xE5 : e->name[pos];
        gunichar u;
        if (ch >= 0x80) {
            u = cp437_char(ch);
        } else {
            u = to_valid_short_char(ch) ? ch : 0;
        }
        if (!u) {
            return nullptr;
        }
        g_string_append_unichar(out, s->downcase_short_names ? g_unichar_tolower(u) : u);
    }
    return g_string_free(g_steal_pointer(&out), FALSE);
}

/* A short name as it can be printed, bytes outside ASCII escaped. */
char *printable_short_name(const direntry_t *e)
{
    g_autoptr(GString) out = g_string_new(nullptr);
    for (int k = 0; k < 11; k++) {
        if (k == 8) {
            g_string_append_c(out, '.');
        }
        const uint8_t ch = e->name[k];
        if (ch == ' ') {
            continue;
        }
        if (ch < 0x20 || ch >= 0x7F || ch == '\\' || ch == '/') {
            g_string_append_printf(out, "\\x%02X", ch);
        } else {
            g_string_append_c(out, (char)ch);
        }
    }
    return g_string_free(g_steal_pointer(&out), FALSE);
}

/* Says once per refused path why it stays out of the host folder. */
void say_refused(BDRVVVFATState *s, const char *path, const char *why)
{
    if (!g_hash_table_contains(s->refused_said, path)) {
        fprintf(stderr, "vvfat: refusing %s: %s\n", path, why);
    }
}

/* The index of the empty-file record of path, or -1. */
int empty_record_at(BDRVVVFATState *s, const char *path)
{
    for (guint i = 0; i < s->empty_files->len; i++) {
        const empty_file *f = (const empty_file *)g_ptr_array_index(s->empty_files, i);
        if (!f->absent && !strcmp(f->path, path)) {
            return (int)i;
        }
    }
    return -1;
}

int check_directory(commit_state *c, int tree_index, GArray *chain);

/* Parses one directory of the guest's tree (its clusters in chain) into
 * the tree and the new arrays; 0 or -1 when the image is inconsistent.
 * An entry whose name cannot reach the host is kept in the tree, refused,
 * with everything below it. */
int check_directory(commit_state *c, int tree_index, GArray *chain)
{
    BDRVVVFATState *s = c->s;
    const unsigned int first_dir_index = c->directory.next;
    for (guint k = 0; k < chain->len; k++) {
        const uint32_t cl = g_array_index(chain, uint32_t, k);
        if (s->used_clusters[cl] & USED_ANY) {
            fprintf(stderr, "cluster %d used more than once\n", (int)cl);
            return -1;
        }
        s->used_clusters[cl] |= USED_DIRECTORY;
        void *dst = array_insert(&c->directory, c->directory.next, (s->cluster_size / 32));
        if (vvfat_read(c->bs, s->offset_to_root_dir + (int64_t)cl * s->sectors_per_cluster,
                       (uint8_t *)dst, s->sectors_per_cluster) < 0) {
            fprintf(stderr, "Error fetching direntries\n");
            return -1;
        }
    }
    {
        tree_entry *t = tree_at(c, (unsigned)tree_index);
        const int old = t->old;
        add_chain_mappings(c, chain, t, old >= 0 ? mapping_at(s, (unsigned)old)->read_only : 0,
                           (int)first_dir_index);
    }
    if (tree_index == 0 && !is_volume_label((direntry_t *)array_get(&c->directory, 0))) {
        /* The volume label is part of the synthesised boot area. */
        return -1;
    }

    gunichar2 lfn[64 * 13 + 1];
    int lfn_pieces = 0, lfn_next = 0, lfn_sum = -1;
    g_autofree char *long_name = nullptr;
    g_autoptr(GHashTable) names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    const unsigned int end = c->directory.next;
    for (unsigned int i = first_dir_index; i < end; i++) {
        direntry_t *e = (direntry_t *)array_get(&c->directory, i);
        if (is_volume_label(e)) {
            continue;
        }
        if (is_long_name(e)) {
            if (is_free(e)) {
                continue;
            }
            const uint8_t *b = (const uint8_t *)e;
            if (b[0] & 0x40) {
                lfn_pieces = b[0] & 0x3F;
                lfn_next = lfn_pieces;
                lfn_sum = b[13];
                g_clear_pointer(&long_name, g_free);
                for (auto &u : lfn) {
                    u = 0;
                }
            }
            if (lfn_pieces == 0 || (b[0] & 0x3F) != lfn_next || b[13] != lfn_sum || b[12] ||
                b[26] || b[27] || lfn_next < 1) {
                fprintf(stderr, "Error in long name\n");
                return -1;
            }
            static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; k++) {
                lfn[(lfn_next - 1) * 13 + k] = get16(b + offsets[k]);
            }
            lfn_next--;
            if (lfn_next == 0) {
                int units = 0;
                while (units < lfn_pieces * 13 && lfn[units]) {
                    units++;
                }
                long_name = g_utf16_to_utf8(lfn, units, nullptr, nullptr, nullptr);
                if (!long_name) {
                    fprintf(stderr, "Error in long name\n");
                    return -1;
                }
            }
            continue;
        }
        if (is_free(e) || is_dot(e)) {
            g_clear_pointer(&long_name, g_free);
            lfn_pieces = 0;
            continue;
        }
        const tree_entry *parent = tree_at(c, (unsigned)tree_index);
        const char *refused = parent->refused ? "its folder is refused" : nullptr;
        char *name = nullptr;
        if (long_name && lfn_sum == fat_chksum(e)) {
            name = g_steal_pointer(&long_name);
        } else {
            name = short_name_to_host(s, e);
            if (!name) {
                name = printable_short_name(e);
                refused = refused ? refused : "not a valid short name";
            }
        }
        g_clear_pointer(&long_name, g_free);
        lfn_pieces = 0;
        /* A guest name never leads outside the shared directory. */
        if (!refused && (!safe_component(name) || strlen(name) > NAME_MAX)) {
            refused = "not a valid file name";
        }
        if (!refused && strlen(parent->path) + 1 + strlen(name) >= PATH_MAX) {
            fprintf(stderr, "Name too long: %s/%s\n", parent->path, name);
            refused = "name too long";
        }
        /* Two entries of one host name cannot both be committed. */
        if (!refused && !g_hash_table_add(names, g_strdup(name))) {
            refused = "another entry of the folder has the same name";
        }
        tree_entry t = {};
        if (refused && !safe_component(name)) {
            g_autofree char *shown = g_strescape(name, nullptr);
            t.path = g_strdup_printf("%s/\"%s\"", parent->path, shown);
        } else {
            t.path = g_strdup_printf("%s/%s", parent->path, name);
        }
        t.name = name;
        t.first_cluster = entry_begin(e);
        t.size = is_directory(e) ? 0 : get32(e->size);
        t.dir_index = (int)i;
        t.parent = tree_index;
        t.is_dir = is_directory(e);
        t.old = -1;
        t.refused = refused;
        if (refused && !parent->refused) {
            say_refused(s, t.path, refused);
        }
        g_array_append_val(c->tree, t);
        const int me = (int)c->tree->len - 1;

        g_autoptr(GArray) sub = g_array_new(FALSE, FALSE, sizeof(uint32_t));
        if (t.is_dir) {
            if (t.first_cluster == 0 || collect_chain(s, t.first_cluster, sub) < 0) {
                return -1;
            }
            tree_at(c, (unsigned)me)->old = old_mapping_at(s, t.first_cluster, true);
            if (check_directory(c, me, sub) < 0) {
                return -1;
            }
            continue;
        }
        if (t.first_cluster == 0) {
            if (t.size != 0) {
                return -1;
            }
            continue;
        }
        if (collect_chain(s, t.first_cluster, sub) < 0 ||
            sub->len != (t.size + s->cluster_size - 1) / s->cluster_size) {
            return -1;
        }
        tree_entry *tp = tree_at(c, (unsigned)me);
        tp->old = old_mapping_at(s, t.first_cluster, false);
        bool same = tp->old >= 0;
        if (same) {
            /* Unchanged: the same clusters in the same order, the same
             * size, none of them written since the last commit, and the
             * host file holds it. */
            mapping_t *om = mapping_at(s, (unsigned)tp->old);
            const direntry_t *oe = dir_at(s, (unsigned)om->dir_index);
            uint32_t oc = om->begin;
            same = get32(oe->size) == t.size && !(om->held & HELD_CONTENT);
            for (guint k = 0; same && k < sub->len; k++) {
                const uint32_t cl = g_array_index(sub, uint32_t, k);
                same = cl == oc && !(s->used_clusters[cl] & USED_ALLOCATED);
                oc = fat_get(s, (const uint8_t *)s->fat.pointer, oc);
            }
            same = same && fat_eof(s, oc);
        }
        tp->rewrite = !same;
        for (guint k = 0; k < sub->len; k++) {
            const uint32_t cl = g_array_index(sub, uint32_t, k);
            if (s->used_clusters[cl] & USED_ANY) {
                fprintf(stderr, "cluster %d used more than once\n", (int)cl);
                return -1;
            }
            s->used_clusters[cl] |= USED_FILE;
        }
        add_chain_mappings(c, sub, tp,
                           tp->old >= 0 ? mapping_at(s, (unsigned)tp->old)->read_only : 0, 0);
    }
    return 0;
}

/* The mode open(…, 0666) would give a new file under the process umask. */
mode_t host_file_mode()
{
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

/* Writes the content of tree entry t, as the image holds it, into a new
 * temporary file in the shared directory; 0 or -1. */
int write_temporary(commit_state *c, tree_entry *t)
{
    BDRVVVFATState *s = c->s;
    g_autofree char *tmpl = g_strdup_printf("%s/.yvo-vvfat-XXXXXX", s->path);
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        fprintf(stderr, "Could not open %s... (%s, %d)\n", tmpl, strerror(errno), errno);
        return -1;
    }
    t->tmp_path = g_steal_pointer(&tmpl);
    g_autoptr(GArray) chain = g_array_new(FALSE, FALSE, sizeof(uint32_t));
    if (t->first_cluster && collect_chain(s, t->first_cluster, chain) < 0) {
        close(fd);
        return -1;
    }
    uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    uint32_t remaining = t->size;
    int ret = 0;
    for (guint k = 0; k < chain->len && remaining; k++) {
        const uint32_t cl = g_array_index(chain, uint32_t, k);
        const uint32_t n = MIN(remaining, (uint32_t)s->cluster_size);
        if (vvfat_read(c->bs, s->offset_to_root_dir + (int64_t)cl * s->sectors_per_cluster, buf,
                       (int)((n + 511) / 512)) < 0) {
            ret = -1;
            break;
        }
        if (write(fd, buf, n) != (ssize_t)n) {
            fprintf(stderr, "vvfat: writing %s: %s\n", t->tmp_path, strerror(errno));
            ret = -1;
            break;
        }
        remaining -= n;
    }
    g_free(buf);
    /* The guest's permission bits cannot be expressed: new files get the
     * usual mode, rewritten ones keep theirs. */
    struct stat st;
    const mode_t mode = stat(t->path, &st) == 0 ? (st.st_mode & 07777) : host_file_mode();
    if (ret == 0 && fchmod(fd, mode) < 0) {
        ret = -1;
    }
    if (close(fd) < 0) {
        ret = -1;
    }
    return ret;
}

/* Copies every sector of t's clusters that the write target does not hold
 * yet into it, so that the image keeps t's content whatever becomes of the
 * host file; 0 or -1. */
int pin_in_write_target(commit_state *c, const tree_entry *t)
{
    BDRVVVFATState *s = c->s;
    g_autoptr(GArray) chain = g_array_new(FALSE, FALSE, sizeof(uint32_t));
    if (collect_chain(s, t->first_cluster, chain) < 0) {
        return -1;
    }
    g_autofree uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    for (guint k = 0; k < chain->len; k++) {
        const int64_t first = s->offset_to_root_dir +
                              (int64_t)g_array_index(chain, uint32_t, k) * s->sectors_per_cluster;
        for (int i = 0; i < s->sectors_per_cluster;) {
            int64_t n = 0;
            const int ret = bdrv_is_allocated(s->qcow->bs, (first + i) * 512,
                                              (int64_t)(s->sectors_per_cluster - i) * 512, &n);
            if (ret < 0 || n < 512) {
                return -1;
            }
            const int count = (int)(n / 512);
            if (!ret && (vvfat_read(c->bs, first + i, buf, count) < 0 ||
                         bdrv_write(s->qcow, first + i, buf, count) < 0)) {
                fprintf(stderr, "Error writing to qcow backend\n");
                return -1;
            }
            i += count;
        }
    }
    return 0;
}

/* rename() that never replaces an existing target. */
int rename_noreplace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    long r = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */);
    if (r == 0 || errno != EINVAL) {
        return r == 0 ? 0 : -1;
    }
#endif
    if (link(from, to) < 0) {
        return -1;
    }
    return unlink(from);
}

bool path_is_below(const char *path, const char *dir)
{
    const size_t len = strlen(dir);
    return strncmp(path, dir, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

/* Replaces the prefix `from` of every old mapping's path by `to`. */
void repath_old(BDRVVVFATState *s, const char *from, const char *to)
{
    const size_t len = strlen(from);
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (path_is_below(m->path, from)) {
            char *p = g_strdup_printf("%s%s", to, m->path + len);
            g_free(m->path);
            m->path = p;
        }
    }
    for (guint i = 0; i < s->empty_files->len; i++) {
        empty_file *f = (empty_file *)g_ptr_array_index(s->empty_files, i);
        if (path_is_below(f->path, from)) {
            char *p = g_strdup_printf("%s%s", to, f->path + len);
            g_free(f->path);
            f->path = p;
        }
    }
}

/* Whether an old mapping, not continued by the guest's tree, holds path. */
int unclaimed_old_at(BDRVVVFATState *s, const char *path)
{
    for (unsigned int i = 1; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (m->first_mapping_index < 0 && (m->mode & MODE_DELETED) && !(m->held & HELD_ABSENT) &&
            !strcmp(m->path, path)) {
            return (int)i;
        }
    }
    return -1;
}

/* Remembers a host file or folder that could not be deleted, for later
 * commits to try again. */
void add_stale(BDRVVVFATState *s, const char *path, bool dir)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        return;
    }
    for (guint i = 0; i < s->stale->len; i++) {
        if (!strcmp(((stale_path *)g_ptr_array_index(s->stale, i))->path, path)) {
            return;
        }
    }
    stale_path *p = g_new0(stale_path, 1);
    p->path = g_strdup(path);
    p->dir = dir;
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    g_ptr_array_add(s->stale, p);
}

/* Deletes a host file or empty folder the guest dropped; a failure is
 * said and remembered. */
void delete_host(BDRVVVFATState *s, const char *path, bool dir)
{
    if ((dir ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT) {
        return;
    }
    /* A folder holding host files the image does not show stays. */
    fprintf(stderr, "vvfat: could not delete %s: %s\n", path, strerror(errno));
    add_stale(s, path, dir);
}

/* The deepest old folder the guest dropped (at or below `below`, when
 * given), or -1. Mappings are in cluster order, not path order. */
int deepest_dropped_folder(BDRVVVFATState *s, const char *below)
{
    int deepest = -1;
    size_t depth = 0;
    for (unsigned int i = 1; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (m->first_mapping_index < 0 && (m->mode & MODE_DELETED) && (m->mode & MODE_DIRECTORY) &&
            (!below || path_is_below(m->path, below)) && strlen(m->path) >= depth) {
            deepest = (int)i;
            depth = strlen(m->path);
        }
    }
    return deepest;
}

/* Deletes the old files and folders at or below path that the guest
 * dropped, so that an entry of another kind can take the name; 0, or -1
 * (errno EEXIST) when something stays there. */
int clear_unclaimed(BDRVVVFATState *s, const char *path)
{
    for (guint i = 0; i < s->empty_files->len; i++) {
        empty_file *f = (empty_file *)g_ptr_array_index(s->empty_files, i);
        struct stat st;
        if (!f->absent && !f->claimed && path_is_below(f->path, path) && lstat(f->path, &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size == 0 && unlink(f->path) == 0) {
            f->absent = true;
        }
    }
    for (unsigned int i = 1; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (m->first_mapping_index < 0 && (m->mode & MODE_DELETED) && !(m->held & HELD_ABSENT) &&
            !(m->mode & MODE_DIRECTORY) && path_is_below(m->path, path) &&
            (unlink(m->path) == 0 || errno == ENOENT)) {
            m->mode &= ~MODE_DELETED;
            m->held |= HELD_ABSENT;
        }
    }
    for (int i; (i = deepest_dropped_folder(s, path)) >= 0;) {
        mapping_t *m = mapping_at(s, (unsigned)i);
        if (!(m->held & HELD_ABSENT) && rmdir(m->path) < 0 && errno != ENOENT) {
            break;
        }
        m->mode &= ~MODE_DELETED;
        m->held |= HELD_ABSENT;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

void free_commit(commit_state *c)
{
    for (guint i = 0; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (t->tmp_path) {
            unlink(t->tmp_path);
            g_free(t->tmp_path);
        }
        g_free(t->path);
        g_free(t->name);
    }
    g_array_free(c->tree, TRUE);
    for (unsigned int i = 0; i < c->mapping.next; i++) {
        g_free(((mapping_t *)array_get(&c->mapping, i))->path);
    }
    array_free(&c->mapping);
    array_free(&c->directory);
}

int mapping_cmp(const void *a, const void *b)
{
    const mapping_t *x = (const mapping_t *)a, *y = (const mapping_t *)b;
    return x->begin < y->begin ? -1 : x->begin > y->begin;
}

/* Makes the new folders and renames the old entries the tree moved. Every
 * old entry the tree continues is claimed first, so that only names the
 * guest dropped can be taken over. A step whose target name is still
 * held, or whose parent is not in place yet, waits for a later pass; when
 * a pass moves nothing, one holder of a wanted name steps aside to a
 * temporary name (a swap of two names). What cannot be done is said and
 * marked failed; the rest goes on. */
void apply_renames(commit_state *c)
{
    BDRVVVFATState *s = c->s;
    g_autoptr(GArray) pending = g_array_new(FALSE, FALSE, sizeof(guint));
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (!t->refused && ((t->is_dir && t->old < 0) ||
                            (t->old >= 0 && strcmp(mapping_at(s, (unsigned)t->old)->path, t->path)))) {
            g_array_append_val(pending, i);
        }
    }
    unsigned int asides = 0;
    int last_errno = EEXIST;
    while (pending->len) {
        bool progress = false;
        for (guint k = 0; k < pending->len;) {
            tree_entry *t = tree_at(c, g_array_index(pending, guint, k));
            int r;
            struct stat st;
            if (t->old < 0) {
                r = mkdir(t->path, 0777);
                if (r < 0 && errno == EEXIST) {
                    const int taken = unclaimed_old_at(s, t->path);
                    if (taken >= 0 && (mapping_at(s, (unsigned)taken)->mode & MODE_DIRECTORY)) {
                        /* An old directory of that name is kept as this one. */
                        mapping_at(s, (unsigned)taken)->mode &= ~MODE_DELETED;
                        r = 0;
                    } else if (taken >= 0 || empty_record_at(s, t->path) >= 0) {
                        /* A file the guest dropped gives way to the folder. */
                        if (clear_unclaimed(s, t->path) == 0) {
                            r = mkdir(t->path, 0777);
                        }
                    } else if (lstat(t->path, &st) == 0 && S_ISDIR(st.st_mode)) {
                        /* A host folder of that name (made by an earlier,
                         * failed commit, or by the host) takes the guest's
                         * entries. */
                        bool held_by_old = false;
                        for (unsigned int q = 1; q < s->mapping.next && !held_by_old; q++) {
                            held_by_old = !(mapping_at(s, q)->held & HELD_ABSENT) &&
                                          !strcmp(mapping_at(s, q)->path, t->path);
                        }
                        r = held_by_old ? -1 : 0;
                        errno = EEXIST;
                    }
                }
            } else {
                g_autofree char *old_path = g_strdup(mapping_at(s, (unsigned)t->old)->path);
                r = rename_noreplace(old_path, t->path);
                if (r < 0 && errno == EEXIST) {
                    const int taken = unclaimed_old_at(s, t->path);
                    if (taken >= 0 && !t->is_dir &&
                        !(mapping_at(s, (unsigned)taken)->mode & MODE_DIRECTORY)) {
                        /* The guest dropped the file that had this name. */
                        r = rename(old_path, t->path);
                        if (r == 0) {
                            mapping_at(s, (unsigned)taken)->mode &= ~MODE_DELETED;
                            mapping_at(s, (unsigned)taken)->held |= HELD_ABSENT;
                        }
                    } else if ((taken >= 0 || empty_record_at(s, t->path) >= 0) &&
                               clear_unclaimed(s, t->path) == 0) {
                        r = rename_noreplace(old_path, t->path);
                    } else {
                        errno = EEXIST;
                    }
                }
                if (r == 0) {
                    repath_old(s, old_path, t->path);
                }
            }
            if (r == 0) {
                t->placed = t->old < 0;
                g_array_remove_index(pending, k);
                progress = true;
                continue;
            }
            last_errno = errno;
            if (errno != EEXIST && errno != ENOENT) {
                fprintf(stderr, "vvfat: %s: %s\n", t->path, strerror(errno));
                fprintf(stderr, "Error handling renames (%d)\n", t->old < 0 ? -5 : -2);
                t->failed = true;
                g_array_remove_index(pending, k);
                continue;
            }
            k++;
        }
        if (progress) {
            continue;
        }
        /* Nothing moved: the first wanted name held by an entry of the
         * tree that is itself waiting to move goes aside. */
        bool moved_aside = false;
        for (guint k = 0; k < pending->len && !moved_aside && asides < c->tree->len; k++) {
            tree_entry *t = tree_at(c, g_array_index(pending, guint, k));
            for (guint q = 0; q < pending->len && !moved_aside; q++) {
                tree_entry *holder = tree_at(c, g_array_index(pending, guint, q));
                if (holder->old < 0 ||
                    strcmp(mapping_at(s, (unsigned)holder->old)->path, t->path) != 0) {
                    continue;
                }
                g_autofree char *from = g_strdup(t->path);
                g_autofree char *aside = g_strdup_printf("%s.yvo-vvfat-aside-%u", from, asides++);
                if (rename_noreplace(from, aside) == 0) {
                    repath_old(s, from, aside);
                    moved_aside = true;
                }
            }
        }
        if (!moved_aside) {
            for (guint k = 0; k < pending->len; k++) {
                tree_entry *t = tree_at(c, g_array_index(pending, guint, k));
                fprintf(stderr, "vvfat: %s: %s\n", t->path, strerror(last_errno));
                t->failed = true;
            }
            fprintf(stderr, "Error handling renames (%d)\n", -2);
            break;
        }
    }
}

/* Moves new and rewritten contents into place. A host file is replaced
 * only when it is the entry's own or one the guest dropped, and never
 * when it has no write permission; what cannot be placed is said and held
 * back (the write target keeps its content). */
void apply_contents(commit_state *c)
{
    BDRVVVFATState *s = c->s;
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (!t->tmp_path) {
            continue;
        }
        struct stat st;
        bool may_replace = false;
        int taken = -1, record = -1;
        if (lstat(t->path, &st) == 0) {
            taken = unclaimed_old_at(s, t->path);
            record = empty_record_at(s, t->path);
            const bool own = t->old >= 0 && !strcmp(mapping_at(s, (unsigned)t->old)->path, t->path);
            if (S_ISDIR(st.st_mode) && taken >= 0 &&
                (mapping_at(s, (unsigned)taken)->mode & MODE_DIRECTORY)) {
                /* A folder the guest dropped gives way to the file. */
                clear_unclaimed(s, t->path);
                taken = -1;
            } else if (S_ISREG(st.st_mode) && (own || taken >= 0 || record >= 0)) {
                const bool read_only =
                    (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                    (own && mapping_at(s, (unsigned)t->old)->read_only) ||
                    (taken >= 0 && mapping_at(s, (unsigned)taken)->read_only) ||
                    (record >= 0 && ((empty_file *)g_ptr_array_index(s->empty_files, record))->read_only);
                if (read_only) {
                    /* A write-protected host file keeps its content, even
                     * when the guest drops the read-only attribute or
                     * writes a new file of the same name. */
                    if (!g_hash_table_contains(s->refused_said, t->path)) {
                        fprintf(stderr, "Tried to write to write-protected file %s\n", t->path);
                    }
                    t->held = "write-protected on the host";
                    unlink(t->tmp_path);
                    g_clear_pointer(&t->tmp_path, g_free);
                    continue;
                }
                may_replace = true;
            }
        }
        const int r = may_replace ? rename(t->tmp_path, t->path)
                                  : rename_noreplace(t->tmp_path, t->path);
        if (r < 0) {
            const bool protected_file = errno == EEXIST && lstat(t->path, &st) == 0 &&
                                        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
            if (!g_hash_table_contains(s->refused_said, t->path)) {
                fprintf(stderr, "vvfat: %s: %s\n", t->path, strerror(errno));
                fprintf(stderr, "Error handling commits (%d)\n", -7);
            }
            t->held = protected_file ? "write-protected on the host" : "could not be written";
            unlink(t->tmp_path);
            g_clear_pointer(&t->tmp_path, g_free);
            continue;
        }
        g_clear_pointer(&t->tmp_path, g_free);
        t->placed = true;
        if (taken >= 0) {
            mapping_at(s, (unsigned)taken)->mode &= ~MODE_DELETED;
            mapping_at(s, (unsigned)taken)->held |= HELD_ABSENT;
        }
        if (record >= 0) {
            ((empty_file *)g_ptr_array_index(s->empty_files, record))->claimed = true;
        }
    }
}

/* Deletes what the guest dropped: files first, then folders deepest
 * first; never a name the tree wants. Earlier failed deletions are tried
 * again. */
void apply_deletions(commit_state *c)
{
    BDRVVVFATState *s = c->s;
    g_autoptr(GHashTable) wanted = g_hash_table_new(g_str_hash, g_str_equal);
    for (guint i = 0; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (!t->refused) {
            g_hash_table_add(wanted, t->path);
        }
        if (t->old >= 0) {
            g_hash_table_add(wanted, mapping_at(s, (unsigned)t->old)->path);
        }
    }
    /* A rewritten file whose rename failed left its old host file. */
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (!t->is_dir && t->placed && t->old >= 0) {
            mapping_t *om = mapping_at(s, (unsigned)t->old);
            if (strcmp(om->path, t->path) != 0 && !(om->held & HELD_ABSENT)) {
                g_hash_table_remove(wanted, om->path);
                delete_host(s, om->path, false);
                om->held |= HELD_ABSENT;
            }
        }
    }
    /* Empty files the guest dropped; one that the host has filled since
     * is not the guest's to delete. */
    for (guint i = 0; i < s->empty_files->len; i++) {
        const empty_file *f = (const empty_file *)g_ptr_array_index(s->empty_files, i);
        struct stat st;
        if (!f->absent && !f->claimed && !g_hash_table_contains(wanted, f->path) &&
            lstat(f->path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            delete_host(s, f->path, false);
        }
    }
    for (unsigned int i = 1; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (m->first_mapping_index < 0 && (m->mode & MODE_DELETED) && !(m->held & HELD_ABSENT) &&
            !(m->mode & MODE_DIRECTORY) && !g_hash_table_contains(wanted, m->path)) {
            delete_host(s, m->path, false);
        }
    }
    for (int i; (i = deepest_dropped_folder(s, nullptr)) >= 0;) {
        mapping_t *m = mapping_at(s, (unsigned)i);
        if (!(m->held & HELD_ABSENT) && !g_hash_table_contains(wanted, m->path)) {
            delete_host(s, m->path, true);
        }
        m->mode &= ~MODE_DELETED;
    }
    for (guint i = 0; i < s->stale->len;) {
        stale_path *p = (stale_path *)g_ptr_array_index(s->stale, i);
        struct stat st;
        bool gone = lstat(p->path, &st) < 0 || st.st_dev != p->dev || st.st_ino != p->ino;
        if (!gone && !g_hash_table_contains(wanted, p->path)) {
            gone = (p->dir ? rmdir(p->path) : unlink(p->path)) == 0;
        }
        if (gone || g_hash_table_contains(wanted, p->path)) {
            g_ptr_array_remove_index(s->stale, i);
        } else {
            i++;
        }
    }
}

/* Applies the parsed tree to the host directory and makes it the model;
 * 0, 1 when some entries were held back (each said), or a negative value
 * when nothing could be done. */
int apply_commit(commit_state *c)
{
    BDRVVVFATState *s = c->s;
    /* 1. Contents first, into temporaries: nothing visible changes yet.
     * The write target takes a copy of every rewritten file, so that the
     * image keeps it even when the host does not take it. */
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (t->is_dir) {
            continue;
        }
        if (t->first_cluster == 0) {
            struct stat st;
            if (t->refused) {
                t->held = t->refused;
            } else if (empty_record_at(s, t->path) >= 0 ||
                       (lstat(t->path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)) {
                /* Unchanged (whatever the host has put in it since), or
                 * already as the guest wants it. */
                t->placed = true;
            } else if (write_temporary(c, t) < 0) {
                t->held = "could not be written";
            }
            continue;
        }
        if (!t->rewrite) {
            continue;
        }
        if (pin_in_write_target(c, t) < 0) {
            fprintf(stderr, "Error handling commits (%d)\n", -3);
            return -3;
        }
        if (t->refused) {
            t->held = t->refused;
        } else if (write_temporary(c, t) < 0) {
            t->held = "could not be written";
            fprintf(stderr, "Error handling commits (%d)\n", -3);
        }
    }
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        if (t->old >= 0) {
            mapping_at(s, (unsigned)t->old)->mode &= ~MODE_DELETED;
        }
    }
    for (guint i = 0; i < s->empty_files->len; i++) {
        ((empty_file *)g_ptr_array_index(s->empty_files, i))->claimed = false;
    }
    /* 2. Renames and new directories. */
    apply_renames(c);
    /* 3. New and rewritten contents move into place. */
    apply_contents(c);
    /* 4. Deletions. */
    apply_deletions(c);

    /* 5. The guest's tree becomes the model; each entry's mappings name
     * where its host file or folder really is. */
    g_hash_table_remove_all(s->refused_said);
    g_ptr_array_set_size(s->held_back, 0);
    g_autoptr(GPtrArray) empties = g_ptr_array_new_with_free_func(empty_file_free);
    for (guint i = 1; i < c->tree->len; i++) {
        tree_entry *t = tree_at(c, i);
        const char *host_path = t->path;
        int held = 0;
        if (t->is_dir) {
            if (!t->placed && t->old >= 0) {
                host_path = mapping_at(s, (unsigned)t->old)->path;
            } else if (!t->placed && (t->old < 0 || t->refused)) {
                held = HELD_ABSENT;
            }
        } else if (t->first_cluster == 0) {
            if (!t->refused) {
                empty_file *f = g_new0(empty_file, 1);
                f->path = g_strdup(t->path);
                f->absent = !t->placed;
                const int record = empty_record_at(s, t->path);
                f->read_only = record >= 0 &&
                               ((empty_file *)g_ptr_array_index(s->empty_files, record))->read_only;
                g_ptr_array_add(empties, f);
            }
        } else if (!t->placed) {
            if (t->old >= 0) {
                host_path = mapping_at(s, (unsigned)t->old)->path;
            } else {
                held = HELD_ABSENT;
            }
            if (t->rewrite) {
                held |= HELD_CONTENT;
            }
        }
        const char *why = t->refused ? t->refused
                          : t->held  ? t->held
                          : t->failed ? (t->old < 0 ? "could not be made" : "could not be renamed")
                                      : nullptr;
        if (why) {
            g_ptr_array_add(s->held_back, g_strdup_printf("%s (%s)", t->path, why));
            if ((t->refused && !tree_at(c, (unsigned)t->parent)->refused) || t->held) {
                g_hash_table_add(s->refused_said, g_strdup(t->path));
            }
        }
        for (unsigned int k = 0; k < t->map_count; k++) {
            mapping_t *m = (mapping_t *)array_get(&c->mapping, t->map_first + k);
            if (strcmp(m->path, host_path) != 0) {
                g_free(m->path);
                m->path = g_strdup(host_path);
            }
            m->held = held;
        }
    }
    for (guint i = 0; i < s->stale->len; i++) {
        g_ptr_array_add(s->held_back,
                        g_strdup_printf("%s (could not be deleted)",
                                        ((stale_path *)g_ptr_array_index(s->stale, i))->path));
    }
    close_current_file(s);
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        g_free(mapping_at(s, i)->path);
    }
    array_free(&s->mapping);
    array_free(&s->directory);
    /* Clusters now on the host are no longer written-since-commit; held
     * files' clusters stay so, and so do written clusters the tree does
     * not use (the write target keeps what the guest put there). */
    for (uint32_t i = 0; i < s->cluster_count; i++) {
        if (s->used_clusters[i] & USED_ANY) {
            s->used_clusters[i] &= ~USED_ALLOCATED;
        }
    }
    for (unsigned int i = 0; i < c->mapping.next; i++) {
        const mapping_t *m = (const mapping_t *)array_get(&c->mapping, i);
        for (uint32_t k = m->begin; (m->held & HELD_CONTENT) && k < m->end; k++) {
            s->used_clusters[k] |= USED_ALLOCATED;
        }
    }
    qsort(c->mapping.pointer, c->mapping.next, sizeof(mapping_t), mapping_cmp);
    s->mapping = c->mapping;
    s->directory = c->directory;
    array_init(&c->mapping, sizeof(mapping_t));
    array_init(&c->directory, sizeof(direntry_t));
    memcpy(s->fat.pointer, s->fat2, (size_t)s->sectors_per_fat * 512);
    g_ptr_array_set_size(s->empty_files, 0);
    for (guint i = 0; i < empties->len; i++) {
        g_ptr_array_add(s->empty_files, g_ptr_array_index(empties, i));
    }
    g_ptr_array_set_free_func(empties, nullptr);
    return s->held_back->len ? 1 : 0;
}

/* One commit attempt: 0 when the host now matches the image or nothing
 * needed doing, 1 when some entries were held back, negative when the
 * image is inconsistent (nothing changed) or nothing could be done.
 *
 * Deliberately, the write target is never emptied: what it holds is the
 * image, also where the host does not keep it (the bytes of a last
 * cluster past the end of the file, which the guest may cover later with
 * a larger size; free clusters it wrote; held-back files). Only the
 * written-since-commit marks of the clusters now on the host are
 * cleared. */
int coroutine_fn do_commit(BlockDriverState *bs)
{
    BDRVVVFATState *s = state(bs);
    close_current_file(s);
    const size_t fat_bytes = (size_t)s->sectors_per_fat * 512;
    if (!s->fat2) {
        s->fat2 = (uint8_t *)g_malloc(fat_bytes);
    }
    if (vvfat_read(bs, s->offset_to_fat, s->fat2, s->sectors_per_fat) < 0) {
        fprintf(stderr, "Could not copy fat\n");
        return -1;
    }
    for (uint32_t i = 0; i < s->cluster_count; i++) {
        s->used_clusters[i] &= ~USED_ANY;
    }
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        mapping_t *m = mapping_at(s, i);
        if (m->first_mapping_index < 0) {
            m->mode |= MODE_DELETED;
        }
    }
    commit_state c = {};
    c.s = s;
    c.bs = bs;
    c.tree = g_array_new(FALSE, TRUE, sizeof(tree_entry));
    array_init(&c.directory, sizeof(direntry_t));
    array_init(&c.mapping, sizeof(mapping_t));
    tree_entry root = {};
    root.path = g_strdup(s->path);
    root.name = g_strdup("");
    root.parent = -1;
    root.is_dir = true;
    root.old = 0;
    g_array_append_val(c.tree, root);

    int ret = 0;
    g_autoptr(GArray) chain = g_array_new(FALSE, FALSE, sizeof(uint32_t));
    if (s->fat_type == 32) {
        if (collect_chain(s, mapping_at(s, 0)->begin, chain) < 0) {
            ret = -1;
        }
    } else {
        for (uint32_t k = mapping_at(s, 0)->begin; k < s->last_cluster_of_root_directory; k++) {
            g_array_append_val(chain, k);
        }
    }
    if (ret == 0 && check_directory(&c, 0, chain) < 0) {
        ret = -1;
    }
    for (uint32_t i = s->last_cluster_of_root_directory; ret == 0 && i < s->cluster_count; i++) {
        /* Deliberately, a written cluster that is free in the new FAT does
         * not hold the commit back: it holds nothing to commit (a deleted
         * tree's directory clusters, say), and its sectors stay in the
         * write target. */
        if (fat_get(s, s->fat2, i) != 0 && !(s->used_clusters[i] & USED_ANY)) {
            /* Allocated but used by nothing: the guest is half-way through
             * an update. */
            ret = -1;
        }
    }
    if (ret == 0) {
        ret = apply_commit(&c);
    }
    if (ret < 0) {
        /* Nothing is scheduled beyond this attempt. */
        for (unsigned int i = 0; i < s->mapping.next; i++) {
            mapping_at(s, i)->mode &= ~MODE_DELETED;
        }
    } else {
        s->uncommitted = false;
        if (s->fat_type == 32) {
            write_fat32_free_count(s);
        }
    }
    free_commit(&c);
    return ret;
}

/* ---- writes ---- */

int coroutine_fn vvfat_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                             int nb_sectors)
{
    BDRVVVFATState *s = state(bs);
    if (!s->qcow) {
        return -EACCES;
    }
    close_current_file(s);
    if (sector_num < s->offset_to_fat) {
        /* FAT32 keeps its free-cluster summary in the reserved area; the
         * guest may update that sector and its backup, nothing else. */
        const int64_t info = s->offset_to_bootsector + 1, backup = s->offset_to_bootsector + 7;
        const bool only_info = s->fat_type == 32 && nb_sectors <= 1 &&
                               (sector_num == info || sector_num == backup);
        if (!only_info) {
            return -1;
        }
    }
    if (sector_num + nb_sectors > bs->total_sectors) {
        return -1;
    }
    const int64_t last = sector_num + nb_sectors - 1;
    auto cluster_of = [s](int64_t sec) {
        return (sec - (int64_t)s->offset_to_root_dir) / s->sectors_per_cluster;
    };
    for (int64_t i = cluster_of(sector_num); i <= cluster_of(last);) {
        mapping_t *m = find_mapping_for_cluster(s, i);
        if (!m) {
            i++;
            continue;
        }
        if (m->read_only) {
            fprintf(stderr, "Tried to write to write-protected file %s\n", m->path);
            return -1;
        }
        /* Deliberately, an entry the guest has marked read-only is not
         * held fixed: keeping that attribute is the guest file system's
         * business, and a written directory sector cannot tell a change
         * made after clearing and setting the attribute again from one
         * made while it was set. Host files are protected by their own
         * permission bits (apply_contents). */
        i = m->end;
    }
    int ret = bdrv_write(s->qcow, sector_num, buf, nb_sectors);
    if (ret < 0) {
        fprintf(stderr, "Error writing to qcow backend\n");
        return ret;
    }
    s->uncommitted = true;
    for (int64_t i = cluster_of(sector_num); i <= cluster_of(last); i++) {
        if (i >= 0 && i < s->cluster_count) {
            s->used_clusters[i] |= USED_ALLOCATED;
        }
    }
    if (do_commit(bs) < 0) {
        /* The write itself is kept; the commit waits for a later write. */
    }
    return 0;
}

int coroutine_fn vvfat_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YVORIOVector *yiov, int)
{
    BDRVVVFATState *s = state(bs);
    yvor_assert(offset % 512 == 0 && bytes % 512 == 0);
    uint8_t *buf = (uint8_t *)g_try_malloc(bytes);
    if (bytes && !buf) {
        return -ENOMEM;
    }
    yvor_iovec_to_buf(yiov, 0, buf, bytes);
    yvor_co_mutex_lock(&s->lock);
    int ret = vvfat_write(bs, (int64_t)(offset / 512), buf, (int)(bytes / 512));
    yvor_co_mutex_unlock(&s->lock);
    g_free(buf);
    return ret;
}

int coroutine_fn vvfat_co_block_status(BlockDriverState *, bool, int64_t, int64_t bytes,
                                       int64_t *pnum, int64_t *, BlockDriverState **)
{
    *pnum = bytes;
    return BDRV_BLOCK_HAS_DATA;
}

/* ---- the write target ---- */

int coroutine_fn write_target_commit(BlockDriverState *bs, uint64_t, uint64_t, YVORIOVector *,
                                     int)
{
    BDRVVVFATState *s = *(BDRVVVFATState **)bs->opaque;
    yvor_co_mutex_lock(&s->lock);
    int ret = do_commit(s->bs);
    yvor_co_mutex_unlock(&s->lock);
    return ret > 0 ? -EIO : ret;
}

void write_target_close(BlockDriverState *bs)
{
    BDRVVVFATState *s = *(BDRVVVFATState **)bs->opaque;
    if (s->qcow) {
        bdrv_unref_child(s->bs, s->qcow);
        s->qcow = nullptr;
    }
    g_clear_pointer(&s->qcow_filename, g_free);
}

const BlockDriver vvfat_write_target = {
    .format_name = "vvfat_write_target",
    .instance_size = sizeof(void *),
    .bdrv_close = write_target_close,
    .bdrv_co_pwritev = write_target_commit,
    .list = {},
};

void vvfat_qcow_options(int *, YDict *child_options, int, YDict *)
{
    ydict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "off");
    ydict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
}

const BdrvChildRole child_vvfat_qcow = {
    .stay_at_node = false,
    .inherit_options = vvfat_qcow_options,
};

int enable_write_target(BlockDriverState *bs, Error **errp)
{
    BDRVVVFATState *s = state(bs);
    const uint32_t clusters = (uint32_t)(bs->total_sectors - s->offset_to_bootsector) / s->sectors_per_cluster + 1;
    s->used_clusters = (uint8_t *)g_malloc0(MAX(clusters, s->cluster_count + 1));
    s->qcow_filename = (char *)g_malloc(PATH_MAX);
    int ret = get_tmp_filename(s->qcow_filename, PATH_MAX);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "can't create temporary file");
        goto err;
    }
    {
        const BlockDriver *bdrv_qcow = bdrv_find_format("qcow");
        if (!bdrv_qcow) {
            error_setg(errp, "Failed to locate qcow driver");
            ret = -ENOENT;
            goto err;
        }
        YvorOpts *opts = yvor_opts_create(bdrv_qcow->create_opts, nullptr, 0, &error_abort);
        yvor_opt_set_number(opts, "size", (uint64_t)s->sector_count * 512, &error_abort);
        yvor_opt_set(opts, "backing_file", "fat:", &error_abort);
        ret = bdrv_create(bdrv_qcow, s->qcow_filename, opts, errp);
        yvor_opts_del(opts);
        if (ret < 0) {
            goto err;
        }
        YDict *options = ydict_new();
        ydict_put_str(options, "write-target.driver", "qcow");
        s->qcow = bdrv_open_child(s->qcow_filename, options, "write-target", bs,
                                  &child_vvfat_qcow, false, errp);
        yobject_decref(options);
        if (!s->qcow) {
            ret = -EINVAL;
            goto err;
        }
        BlockDriverState *backing =
            bdrv_new_open_driver(&vvfat_write_target, nullptr, BDRV_O_ALLOW_READ_WRITE,
                                 &error_abort);
        *(BDRVVVFATState **)backing->opaque = s;
        bdrv_set_backing_hd(bs, backing, &error_abort);
        bdrv_unref(backing);
    }
    return 0;
err:
    g_clear_pointer(&s->qcow_filename, g_free);
    return ret;
}

/* ---- open and close ---- */

YvorOptsList runtime_opts = {
    .name = "vvfat",
    .desc = {
        {.name = "dir", .type = YVOR_OPT_STRING, .help = "Host directory to map to the vvfat device"},
        {.name = "fat-type", .type = YVOR_OPT_NUMBER, .help = "FAT type (12, 16 or 32)"},
        {.name = "floppy", .type = YVOR_OPT_BOOL,
         .help = "Create a floppy rather than a hard disk image"},
        {.name = "label", .type = YVOR_OPT_STRING,
         .help = "Use a volume label other than YVOR VVFAT"},
        {.name = "rw", .type = YVOR_OPT_BOOL, .help = "Make the image writable"},
        {},
    },
};

void vvfat_parse_filename(const char *filename, YDict *options, Error **errp)
{
    if (!strstart(filename, "fat:", nullptr)) {
        error_setg(errp, "File name string must start with 'fat:'");
        return;
    }
    int fat_type = 0;
    if (strstr(filename, ":32:")) {
        fat_type = 32;
    } else if (strstr(filename, ":16:")) {
        fat_type = 16;
    } else if (strstr(filename, ":12:")) {
        fat_type = 12;
    }
    const bool floppy = strstr(filename, ":floppy:") != nullptr;
    const bool rw = strstr(filename, ":rw:") != nullptr;
    const char *last = strrchr(filename, ':');
    const char *dirname = last + 1;
    if (last - filename >= 2 && last[-2] == ':' && g_ascii_isalpha(last[-1])) {
        dirname = last - 1;
    }
    ydict_put_str(options, "dir", dirname);
    ydict_put_int(options, "fat-type", fat_type);
    ydict_put_bool(options, "floppy", floppy);
    ydict_put_bool(options, "rw", rw);
}

void vvfat_close(BlockDriverState *bs);

int vvfat_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVVVFATState *s = state(bs);
    s->bs = bs;
    s->current_fd = -1;
    s->empty_files = g_ptr_array_new_with_free_func(empty_file_free);
    s->stale = g_ptr_array_new_with_free_func(stale_path_free);
    s->held_back = g_ptr_array_new_with_free_func(g_free);
    s->refused_said = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    s->current_cluster = -1;
    YvorOpts *opts = yvor_opts_create(&runtime_opts, nullptr, 0, &error_abort);
    Error *local_err = nullptr;
    int ret = -EINVAL;
    int cyls = 0, heads = 0, secs = 0;
    bool floppy = false;
    const char *dirname, *label;

    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto fail;
    }
    dirname = yvor_opt_get(opts, "dir");
    if (!dirname) {
        error_setg(errp, "vvfat block driver requires a 'dir' option");
        goto fail;
    }
    s->fat_type = (int)yvor_opt_get_number(opts, "fat-type", 0);
    floppy = yvor_opt_get_bool(opts, "floppy", false);
    memset(s->volume_label, ' ', sizeof(s->volume_label));
    label = yvor_opt_get(opts, "label");
    if (label) {
        const size_t len = strlen(label);
        if (len > 11) {
            error_setg(errp, "vvfat label cannot be longer than 11 bytes");
            goto fail;
        }
        memcpy(s->volume_label, label, len);
    } else {
        memcpy(s->volume_label, "YVOR VVFAT", 10);
    }
    if (floppy) {
        if (!s->fat_type) {
            s->fat_type = 12;
            secs = 36;
        } else {
            secs = s->fat_type == 12 ? 18 : 36;
        }
        cyls = 80;
        heads = 2;
    } else {
        if (!s->fat_type) {
            s->fat_type = 16;
        }
        s->offset_to_bootsector = 0x3f;
        cyls = s->fat_type == 12 ? 64 : 1024;
        heads = 16;
        secs = 63;
    }
    switch (s->fat_type) {
    case 32:
        warn_report("FAT32 has not been tested. You are welcome to do so!");
        break;
    case 16:
    case 12:
        break;
    default:
        error_setg(errp, "Valid FAT types are only 12, 16 and 32");
        goto fail;
    }
    s->floppy = floppy;
    s->cyls = cyls;
    s->heads = heads;
    s->secs = secs;
    /* 16 sectors per cluster, except where that leaves too few clusters for
     * the FAT type (readers decide the type by the cluster count): the FAT32
     * disk uses 8, the FAT16 floppy 1. */
    s->sectors_per_cluster = s->fat_type == 32 ? 8 : (floppy && s->fat_type == 16) ? 1 : 16;
    s->downcase_short_names = 1;
    fprintf(stderr, "vvfat %s chs %d,%d,%d\n", dirname, cyls, heads, secs);
    s->sector_count = (uint32_t)(cyls * heads * secs) - s->offset_to_bootsector;
    bs->total_sectors = (int64_t)cyls * heads * secs;

    if (yvor_opt_get_bool(opts, "rw", false)) {
        if (bdrv_is_read_only(bs)) {
            error_setg(errp, "Unable to set VVFAT to 'rw' when drive is read-only");
            ret = -EPERM;
            goto fail;
        }
    } else if (!bdrv_is_read_only(bs)) {
        error_report("Opening non-rw vvfat images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        ret = bdrv_set_read_only(bs, true, &local_err);
        if (ret < 0) {
            error_propagate(errp, local_err);
            goto fail;
        }
    }

    if (init_directories(s, dirname, errp)) {
        ret = -EIO;
        goto fail;
    }
    s->sector_count = s->offset_to_root_dir + s->sectors_per_cluster * s->cluster_count;

    if (yvor_opt_get_bool(opts, "rw", false)) {
        ret = enable_write_target(bs, errp);
        if (ret < 0) {
            goto fail;
        }
        error_setg(&s->migration_blocker,
                   "The vvfat (rw) format used by node '%s' does not support live migration",
                   bdrv_get_device_or_node_name(bs));
        ret = migrate_add_blocker(s->migration_blocker, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            error_free(s->migration_blocker);
            s->migration_blocker = nullptr;
            goto fail;
        }
    }
    if (s->offset_to_bootsector > 0) {
        init_mbr(s, cyls * heads * secs);
    }
    yvor_co_mutex_init(&s->lock);
    yvor_opts_del(opts);
    return 0;
fail:
    /* The block layer frees the state without a close after a failed
     * open. */
    if (bs->backing) {
        bdrv_set_backing_hd(bs, nullptr, &error_abort);
    }
    if (s->qcow) {
        bdrv_unref_child(bs, s->qcow);
        s->qcow = nullptr;
    }
    g_clear_pointer(&s->qcow_filename, g_free);
    vvfat_close(bs);
    yvor_opts_del(opts);
    return ret;
}

/* Says which changes of the guest never reached the host folder: what was
 * written while the image was not consistent, and what the last commit
 * held back. */
void report_held_back(BDRVVVFATState *s)
{
    if (!s->used_clusters || !s->held_back) {
        return;
    }
    g_autoptr(GPtrArray) lines = g_ptr_array_new_with_free_func(g_free);
    if (s->uncommitted) {
        g_autoptr(GHashTable) seen = g_hash_table_new(g_str_hash, g_str_equal);
        for (uint32_t i = 0; i < s->cluster_count; i++) {
            mapping_t *m = (s->used_clusters[i] & USED_ALLOCATED) ? find_mapping_for_cluster(s, i)
                                                                   : nullptr;
            if (m && !(m->held & HELD_CONTENT) && g_hash_table_add(seen, m->path)) {
                g_ptr_array_add(lines, g_strdup_printf("%s%s (written since the last commit)",
                                                       m->path,
                                                       (m->mode & MODE_DIRECTORY) ? "/" : ""));
            }
        }
        g_ptr_array_add(lines, g_strdup("the last writes (the image is not a consistent FAT file "
                                        "system)"));
    }
    for (guint i = 0; i < s->held_back->len; i++) {
        g_ptr_array_add(lines, g_strdup((const char *)g_ptr_array_index(s->held_back, i)));
    }
    if (lines->len) {
        fprintf(stderr, "vvfat: closing %s with changes that did not reach the folder:\n", s->path);
        for (guint i = 0; i < lines->len; i++) {
            fprintf(stderr, "vvfat:   %s\n", (const char *)g_ptr_array_index(lines, i));
        }
    }
}

void vvfat_close(BlockDriverState *bs)
{
    BDRVVVFATState *s = state(bs);
    report_held_back(s);
    close_current_file(s);
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        g_free(mapping_at(s, i)->path);
    }
    array_free(&s->fat);
    array_free(&s->directory);
    array_free(&s->mapping);
    g_clear_pointer(&s->cluster_buffer, g_free);
    g_clear_pointer(&s->fat2, g_free);
    g_clear_pointer(&s->used_clusters, g_free);
    g_clear_pointer(&s->path, g_free);
    if (s->empty_files) {
        g_ptr_array_free(s->empty_files, TRUE);
        s->empty_files = nullptr;
    }
    if (s->stale) {
        g_ptr_array_free(s->stale, TRUE);
        s->stale = nullptr;
    }
    if (s->held_back) {
        g_ptr_array_free(s->held_back, TRUE);
        s->held_back = nullptr;
    }
    g_clear_pointer(&s->refused_said, g_hash_table_destroy);
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

void vvfat_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

void vvfat_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *role,
                      BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    yvor_assert(role == &child_vvfat_qcow || role == &child_backing);
    if (role == &child_vvfat_qcow) {
        *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
        *nshared = BLK_PERM_WRITE_UNCHANGED;
    } else {
        *nperm = 0;
        *nshared = BLK_PERM_ALL;
    }
}

const BlockDriver bdrv_vvfat = {
    .format_name = "vvfat",
    .instance_size = sizeof(BDRVVVFATState),
    .bdrv_parse_filename = vvfat_parse_filename,
    .bdrv_file_open = vvfat_open,
    .bdrv_close = vvfat_close,
    .bdrv_co_preadv = vvfat_co_preadv,
    .bdrv_co_pwritev = vvfat_co_pwritev,
    .bdrv_co_block_status = vvfat_co_block_status,
    .protocol_name = "fat",
    .bdrv_refresh_limits = vvfat_refresh_limits,
    .bdrv_child_perm = vvfat_child_perm,
    .list = {},
};

} // namespace

void bdrv_vvfat_init(void)
{
    bdrv_register(&bdrv_vvfat);
}
