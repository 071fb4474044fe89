/*
 * A host program in C that keeps its data in an image through the public
 * interface only.
 *
 *   diskapi_host IMAGE          creates IMAGE, fills the whole disk with
 *                               patterns in random sector runs, overwrites
 *                               and reads back random runs, closes, reopens
 *                               and checks every sector.
 *   diskapi_host IMAGE --kill   a child process writes sessions of random
 *                               runs (open, write, close) and is killed in
 *                               the middle of one; the parent then opens
 *                               the image and checks that every sector holds
 *                               what the last closed session left, or what
 *                               the killed session wrote there.
 *
 * Exit status 0 when everything reads back; the library's own lines go to
 * the standard output, this program's to the standard error.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "yvor-img.h"

#define DISK_MIB 16
#define DISK_SECTORS ((int64_t)DISK_MIB * 2048)
#define MAX_RUN 256
#define SESSION_RUNS 200
#define MAX_SESSIONS 1000

static uint64_t rng_state;

static uint64_t rng_next(void)
{
    /* xorshift64*: fixed seeds make every run the same */
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 0x2545F4914F6CDD1DULL;
}

/* Generation 0 is a sector never written: zeroes. */
static void fill_sector(uint8_t *p, int64_t sector, uint32_t gen)
{
    uint64_t w[YVOR_IMG_SECTOR_SIZE / 8];
    for (int j = 0; j < YVOR_IMG_SECTOR_SIZE / 8; j++) {
        w[j] = gen ? ((uint64_t)sector * 0x9E3779B97F4A7C15ULL) ^ ((uint64_t)gen << 40) ^
                         (uint64_t)j
                   : 0;
    }
    memcpy(p, w, sizeof(w));
}

static int sector_is(const uint8_t *p, int64_t sector, uint32_t gen)
{
    uint8_t want[YVOR_IMG_SECTOR_SIZE];
    fill_sector(want, sector, gen);
    return memcmp(p, want, sizeof(want)) == 0;
}

/* A random run of 1..MAX_RUN sectors inside the disk. */
static void random_run(int64_t *start, int *count)
{
    *count = 1 + (int)(rng_next() % MAX_RUN);
    *start = (int64_t)(rng_next() % (uint64_t)(DISK_SECTORS - *count + 1));
}

static int write_run(HANDLE h, int64_t start, int count, uint32_t gen, uint8_t *buf)
{
    for (int i = 0; i < count; i++) {
        fill_sector(buf + (size_t)i * YVOR_IMG_SECTOR_SIZE, start + i, gen);
    }
    int ret = WriteDisk(h, start, buf, count);
    if (ret < 0) {
        fprintf(stderr, "host: WriteDisk(%lld, %d) = %d\n", (long long)start, count, ret);
    }
    return ret;
}

/* Reads the run and checks each sector against gens[]. */
static int check_run(HANDLE h, int64_t start, int count, const uint32_t *gens, uint8_t *buf)
{
    int ret = ReadDisk(h, start, buf, count);
    if (ret < 0) {
        fprintf(stderr, "host: ReadDisk(%lld, %d) = %d\n", (long long)start, count, ret);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (!sector_is(buf + (size_t)i * YVOR_IMG_SECTOR_SIZE, start + i, gens[start + i])) {
            fprintf(stderr, "host: sector %lld does not hold generation %u\n",
                    (long long)(start + i), gens[start + i]);
            return -1;
        }
    }
    return 0;
}

static int check_disk(HANDLE h, const uint32_t *gens, uint8_t *buf)
{
    for (int64_t s = 0; s < DISK_SECTORS; s += MAX_RUN) {
        if (check_run(h, s, MAX_RUN, gens, buf) < 0) {
            return -1;
        }
    }
    return 0;
}

static int run_plain(const char *image)
{
    uint32_t *gens = calloc((size_t)DISK_SECTORS, sizeof(*gens));
    uint8_t *buf = malloc((size_t)MAX_RUN * YVOR_IMG_SECTOR_SIZE);
    int rc = 1;

    rng_state = 0x5eed0001;
    if (!gens || !buf || !Init() || !CreateDisk(image, DISK_MIB)) {
        fprintf(stderr, "host: set-up failed\n");
        goto out;
    }
    HANDLE h = OpenDisk(image);
    if (!h) {
        fprintf(stderr, "host: OpenDisk failed\n");
        goto out;
    }
    /* The whole disk in runs of random length, then random overwrites
     * with reads of random runs in between. */
    for (int64_t s = 0; s < DISK_SECTORS;) {
        int count = 1 + (int)(rng_next() % MAX_RUN);
        if (count > DISK_SECTORS - s) {
            count = (int)(DISK_SECTORS - s);
        }
        if (write_run(h, s, count, 1, buf) < 0) {
            goto close;
        }
        for (int i = 0; i < count; i++) {
            gens[s + i] = 1;
        }
        s += count;
    }
    for (uint32_t round = 0; round < 2000; round++) {
        int64_t start;
        int count;
        random_run(&start, &count);
        if (round % 2 == 0) {
            uint32_t gen = 2 + round;
            if (write_run(h, start, count, gen, buf) < 0) {
                goto close;
            }
            for (int i = 0; i < count; i++) {
                gens[start + i] = gen;
            }
        } else if (check_run(h, start, count, gens, buf) < 0) {
            goto close;
        }
    }
    if (check_disk(h, gens, buf) < 0) {
        goto close;
    }
    CloseDisk(h);
    h = OpenDisk(image);
    if (!h) {
        fprintf(stderr, "host: reopen failed\n");
        goto out;
    }
    if (check_disk(h, gens, buf) == 0) {
        rc = 0;
    }
close:
    CloseDisk(h);
out:
    free(gens);
    free(buf);
    if (rc == 0) {
        fprintf(stderr, "host: ok\n");
    }
    return rc;
}

/* The runs of session `session` (1-based): the same in writer and checker. */
static void session_seed(uint32_t session)
{
    rng_state = 0x5eed1000ULL + session * 0x100000001ULL;
}

/* The writer: sessions 1, 2, ... each open, SESSION_RUNS runs written with
 * the session number as generation, closed; reports on fd each session
 * it closed. Runs until killed. */
static void writer(const char *image, int fd)
{
    uint8_t *buf = malloc((size_t)MAX_RUN * YVOR_IMG_SECTOR_SIZE);
    if (!buf || !Init() || !CreateDisk(image, DISK_MIB)) {
        _exit(2);
    }
    for (uint32_t session = 1; session <= MAX_SESSIONS; session++) {
        HANDLE h = OpenDisk(image);
        if (!h) {
            _exit(3);
        }
        session_seed(session);
        for (int r = 0; r < SESSION_RUNS; r++) {
            int64_t start;
            int count;
            random_run(&start, &count);
            if (write_run(h, start, count, session, buf) < 0) {
                _exit(4);
            }
        }
        CloseDisk(h);
        if (write(fd, &session, sizeof(session)) != sizeof(session)) {
            _exit(5);
        }
    }
    _exit(0);
}

static int run_killed(const char *image)
{
    int fds[2];
    if (pipe(fds) < 0) {
        perror("pipe");
        return 1;
    }
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(fds[0]);
        writer(image, fds[1]);
    }
    close(fds[1]);

    /* Let a few sessions close, then kill the writer inside the next one. */
    uint32_t closed = 0, session;
    while (closed < 3 && read(fds[0], &session, sizeof(session)) == sizeof(session)) {
        closed = session;
    }
    struct timespec pause = {0, 3 * 1000 * 1000};
    nanosleep(&pause, NULL);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    while (read(fds[0], &session, sizeof(session)) == sizeof(session)) {
        closed = session;
    }
    close(fds[0]);
    if (closed < 3 || !WIFSIGNALED(status)) {
        fprintf(stderr, "host: the writer ended before the kill (status %d)\n", status);
        return 1;
    }

    /* What the closed sessions left, and what the killed one may have. */
    uint32_t *gens = calloc((size_t)DISK_SECTORS, sizeof(*gens));
    uint8_t *touched = calloc((size_t)DISK_SECTORS, 1);
    uint8_t *buf = malloc((size_t)MAX_RUN * YVOR_IMG_SECTOR_SIZE);
    int rc = 1;
    if (!gens || !touched || !buf) {
        goto out;
    }
    for (uint32_t s = 1; s <= closed + 1; s++) {
        session_seed(s);
        for (int r = 0; r < SESSION_RUNS; r++) {
            int64_t start;
            int count;
            random_run(&start, &count);
            for (int i = 0; i < count; i++) {
                if (s <= closed) {
                    gens[start + i] = s;
                } else {
                    touched[start + i] = 1;
                }
            }
        }
    }
    if (!Init()) {
        goto out;
    }
    HANDLE h = OpenDisk(image);
    if (!h) {
        fprintf(stderr, "host: the image does not open after the kill\n");
        goto out;
    }
    rc = 0;
    for (int64_t s = 0; s < DISK_SECTORS && rc == 0; s += MAX_RUN) {
        if (ReadDisk(h, s, buf, MAX_RUN) < 0) {
            rc = 1;
            break;
        }
        for (int i = 0; i < MAX_RUN; i++) {
            const uint8_t *p = buf + (size_t)i * YVOR_IMG_SECTOR_SIZE;
            int64_t sec = s + i;
            if (!sector_is(p, sec, gens[sec]) && !(touched[sec] && sector_is(p, sec, closed + 1))) {
                fprintf(stderr, "host: sector %lld lost generation %u\n", (long long)sec,
                        gens[sec]);
                rc = 1;
                break;
            }
        }
    }
    CloseDisk(h);
    if (rc == 0) {
        fprintf(stderr, "host: ok after kill in session %u\n", closed + 1);
    }
out:
    free(gens);
    free(touched);
    free(buf);
    return rc;
}

int main(int argc, char **argv)
{
    if (argc == 2) {
        return run_plain(argv[1]);
    }
    if (argc == 3 && strcmp(argv[2], "--kill") == 0) {
        return run_killed(argv[1]);
    }
    fprintf(stderr, "usage: %s IMAGE [--kill]\n", argv[0]);
    return 2;
}
