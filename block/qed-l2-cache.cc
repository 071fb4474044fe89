/*
 * QED's cache of L2 tables: a list in the order tables were added (oldest
 * first), each entry counted. The cache holds one reference on every
 * listed entry and each request one on the entry it uses; at most
 * QED_L2_CACHE_SIZE entries that only the cache holds are kept.
 *
 * Thread: the node's event-loop thread, under table_lock.
 */
#include "yvor/osdep.h"

#include "qed.h"

#include "trace/trace-block.h"
#include "yvor/oslib.h"

void qed_init_l2_cache(L2TableCache *l2_cache)
{
    l2_cache->head = nullptr;
    l2_cache->tail = nullptr;
    l2_cache->n_entries = 0;
}

void qed_free_l2_cache(L2TableCache *l2_cache)
{
    CachedL2Table *entry = l2_cache->head;
    while (entry) {
        CachedL2Table *next = entry->next;
        yvor_vfree(entry->table);
        g_free(entry);
        entry = next;
    }
    qed_init_l2_cache(l2_cache);
}

CachedL2Table *qed_alloc_l2_cache_entry(L2TableCache *l2_cache, BDRVQEDState *s)
{
    CachedL2Table *entry = g_new0(CachedL2Table, 1);
    entry->table = (uint64_t *)yvor_blockalign(
        s->bs, (size_t)s->header.cluster_size * s->header.table_size);
    entry->ref++;
    trace_qed_alloc_l2_cache_entry(l2_cache, entry);
    return entry;
}

void qed_unref_l2_cache_entry(CachedL2Table *entry)
{
    if (!entry) {
        return;
    }
    entry->ref--;
    trace_qed_unref_l2_cache_entry(entry, entry->ref);
    if (entry->ref == 0) {
        yvor_vfree(entry->table);
        g_free(entry);
    }
}

CachedL2Table *qed_find_l2_cache_entry(L2TableCache *l2_cache, uint64_t offset)
{
    for (CachedL2Table *entry = l2_cache->head; entry; entry = entry->next) {
        if (entry->offset == offset) {
            trace_qed_find_l2_cache_entry(l2_cache, entry, offset, entry->ref);
            entry->ref++;
            return entry;
        }
    }
    return nullptr;
}

static void qed_l2_cache_remove(L2TableCache *l2_cache, CachedL2Table *entry)
{
    if (entry->prev) {
        entry->prev->next = entry->next;
    } else {
        l2_cache->head = entry->next;
    }
    if (entry->next) {
        entry->next->prev = entry->prev;
    } else {
        l2_cache->tail = entry->prev;
    }
    entry->prev = entry->next = nullptr;
    l2_cache->n_entries--;
}

void qed_commit_l2_cache_entry(L2TableCache *l2_cache, CachedL2Table *l2_table)
{
    CachedL2Table *entry = qed_find_l2_cache_entry(l2_cache, l2_table->offset);
    if (entry) {
        /* Already listed: the listed copy stays. */
        qed_unref_l2_cache_entry(entry);
        qed_unref_l2_cache_entry(l2_table);
        return;
    }

    /* Evict the oldest entries that only the cache holds; entries in use
     * stay, so the list may grow past the limit while all are in use. */
    if (l2_cache->n_entries >= QED_L2_CACHE_SIZE) {
        entry = l2_cache->head;
        while (entry && l2_cache->n_entries >= QED_L2_CACHE_SIZE) {
            CachedL2Table *next = entry->next;
            if (entry->ref <= 1) {
                qed_l2_cache_remove(l2_cache, entry);
                qed_unref_l2_cache_entry(entry);
            }
            entry = next;
        }
    }

    l2_table->prev = l2_cache->tail;
    l2_table->next = nullptr;
    if (l2_cache->tail) {
        l2_cache->tail->next = l2_table;
    } else {
        l2_cache->head = l2_table;
    }
    l2_cache->tail = l2_table;
    l2_cache->n_entries++;
}
