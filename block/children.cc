/*
 * Child links between nodes and the permissions they carry: computing,
 * checking and applying the permissions of a subtree, attaching, moving and
 * detaching links, and the roles a node plays as the parent of a link
 * (which options and flags the child inherits, how drains pass up).
 *
 * Permissions are updated in two phases over the subtree below a node: a
 * check that may be abandoned (bdrv_check_perm, bdrv_abort_perm_update)
 * and a set that cannot fail (bdrv_set_perm). Between a successful check
 * and the set nothing else changes the graph.
 *
 * Thread: the host's thread, with the node's context held.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

/* ======================================================================
 * Permissions
 * ====================================================================== */

/* Flags of bs as a pending reopen in q would leave them. */
static int bdrv_reopen_get_flags(BlockReopenQueue *q, BlockDriverState *bs)
{
    // With no queue, or no entry for bs, the flags in force now are the answer. The first entry
    // that names bs decides.
    if (q) {
        for (BlockReopenQueueEntry *e = q->entries.first; e; e = q->entries.next(e)) {
            if (e->state.bs == bs) {
                return e->state.flags;
            }
        }
    }
    return bs->open_flags;
}

// Both bits are masked and compared at once, so BDRV_O_READ_WRITE must be set and BDRV_O_INACTIVE
// clear: an inactive read-write node counts as not writable. With a queue, the flags after the
// pending reopen decide, so permissions can be checked before the reopen is carried out.
static bool bdrv_is_writable(BlockDriverState *bs, BlockReopenQueue *q)
{
    int flags = bdrv_reopen_get_flags(q, bs);
    return (flags & (BDRV_O_READ_WRITE | BDRV_O_INACTIVE)) == BDRV_O_READ_WRITE;
}

// Translates what the parents need of bs into what bs needs of one child. c is null while the link
// is still being planned. A driver without the callback leaves *nperm and *nshared untouched, so a
// caller must have set them beforehand or have ruled that case out.
void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     const BdrvChildRole *role, BlockReopenQueue *reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t *nperm,
                     uint64_t *nshared)
{
    if (bs->drv && bs->drv->bdrv_child_perm) {
        bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm,
                                 nshared);
    }
    // force_share on the child overrides the driver's answer on sharing only; the permissions used
    // stay as computed.
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

// Used permissions are a union over the parents and shared ones an intersection: one parent is
// enough to need a permission, and one is enough to forbid it. If A uses write and shares all,
// while B uses consistent read and shares all but resize, the result is write plus consistent
// read, sharing all but resize. A node without parents yields 0 and BLK_PERM_ALL.
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm)
{
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared_perms = BLK_PERM_ALL;
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        cumulative_perms |= c->perm;
        cumulative_shared_perms &= c->shared_perm;
    }
    *perm = cumulative_perms;
    *shared_perm = cumulative_shared_perms;
}

// Check phase for bs and what lies below it, given the totals its parents would have. No link's
// permissions are changed here. After a failure part of the subtree may already have been checked,
// so the caller has to run bdrv_abort_perm_update on the node it started from.
int bdrv_check_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t cumulative_perms,
                    uint64_t cumulative_shared_perms, GSList *ignore_children, Error **errp)
{
    const BlockDriver *drv = bs->drv;

    // Even WRITE_UNCHANGED needs a writable node. Because q is consulted, a read-only node that is
    // queued to become read-write passes.
    if ((cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) &&
        !bdrv_is_writable(bs, q)) {
        error_setg(errp, "Block node is read-only");
        return -EPERM;
    }
    if (!drv) {
        return 0;
    }
    // A driver with its own check gives the final answer for this node; the walk over the children
    // below is then not reached.
    if (drv->bdrv_check_perm) {
        return drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared_perms, errp);
    }
    // Without bdrv_child_perm there is no way to work out what a child link needs, so such a
    // driver must not have children.
    if (!drv->bdrv_child_perm) {
        yvor_assert(bs->children.empty());
        return 0;
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        uint64_t cur_perm, cur_shared;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared_perms,
                        &cur_perm, &cur_shared);
        // The link's present permissions are about to be replaced, so they must not count as
        // another user's; otherwise a link could conflict with its own old state. The prepend goes
        // to a copy, which leaves the caller's list intact for the next child, and g_slist_free
        // releases only the list cells, not the links.
        GSList *cur_ignore = g_slist_prepend(g_slist_copy(ignore_children), c);
        int ret = bdrv_check_update_perm(c->bs, q, cur_perm, cur_shared, cur_ignore, errp);
        g_slist_free(cur_ignore);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Returns a heap string that the caller frees with g_free. Names come in table order, so write and
// resize together give "write, resize". Bits without a table entry are left out, and 0 gives an
// empty string.
char *bdrv_perm_names(uint64_t perm)
{
    static const struct {
        uint64_t perm;
        const char *name;
    } permissions[] = {
        {BLK_PERM_CONSISTENT_READ, "consistent read"},
        {BLK_PERM_WRITE, "write"},
        {BLK_PERM_WRITE_UNCHANGED, "write unchanged"},
        {BLK_PERM_RESIZE, "resize"},
        {BLK_PERM_GRAPH_MOD, "change children"},
    };
    GString *result = g_string_sized_new(30);
    for (const auto &p : permissions) {
        if (perm & p.perm) {
            if (result->len > 0) {
                g_string_append(result, ", ");
            }
            g_string_append(result, p.name);
        }
    }
    return g_string_free(result, FALSE);
}

// Tests whether a user with the new permissions can live beside the parents bs already has, then
// carries the combined totals down through bdrv_check_perm. Links in ignore_children are skipped;
// a link that is being changed must be among them, as its old values would otherwise be merged in.
int bdrv_check_update_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                           uint64_t new_shared_perm, GSList *ignore_children, Error **errp)
{
    // Each user has to tolerate writes that leave the data unchanged; a caller that does not share
    // them is a programming error, not a conflict to report.
    yvor_assert(new_shared_perm & BLK_PERM_WRITE_UNCHANGED);

    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (g_slist_find(ignore_children, c)) {
            continue;
        }
        // First direction: what is wanted must be shared by c. Wanting write and consistent read
        // while c shares only consistent read leaves a smaller mask after the AND, and the message
        // then names just "write".
        if ((new_used_perm & c->shared_perm) != new_used_perm) {
            char *user = bdrv_child_user_desc(c);
            char *perm_names = bdrv_perm_names(new_used_perm & ~c->shared_perm);
            error_setg(errp, "Conflicts with use by %s as '%s', which does not allow '%s' on %s",
                       user, c->name, perm_names, bdrv_get_node_name(c->bs));
            g_free(user);
            g_free(perm_names);
            return -EPERM;
        }
        // Second direction: what c already uses must be shared by the newcomer.
        if ((c->perm & new_shared_perm) != c->perm) {
            char *user = bdrv_child_user_desc(c);
            char *perm_names = bdrv_perm_names(c->perm & ~new_shared_perm);
            error_setg(errp, "Conflicts with use by %s as '%s', which uses '%s' on %s", user,
                       c->name, perm_names, bdrv_get_node_name(c->bs));
            g_free(user);
            g_free(perm_names);
            return -EPERM;
        }
        // Later parents are compared with the running totals. When the loop ends, these equal what
        // bdrv_get_cumulative_perm would give with the ignored links replaced by the new request.
        new_used_perm |= c->perm;
        new_shared_perm &= c->shared_perm;
    }
    return bdrv_check_perm(bs, q, new_used_perm, new_shared_perm, ignore_children, errp);
}

// Walks the whole subtree, as nothing records how far the check got. A driver's callback can
// therefore run for a node that was never checked, and more than once for a node reachable by
// several links; it has to cope with both.
void bdrv_abort_perm_update(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (drv->bdrv_abort_perm_update) {
        drv->bdrv_abort_perm_update(bs);
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_abort_perm_update(c->bs);
    }
}

// Set phase: there is no way to report failure, so a matching check must have succeeded first. The
// driver hears of the new totals before the children are updated.
void bdrv_set_perm(BlockDriverState *bs, uint64_t cumulative_perms,
                   uint64_t cumulative_shared_perms)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (drv->bdrv_set_perm) {
        drv->bdrv_set_perm(bs, cumulative_perms, cumulative_shared_perms);
    }
    if (!drv->bdrv_child_perm) {
        yvor_assert(bs->children.empty());
        return;
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        uint64_t cur_perm, cur_shared;
        // No queue is passed, so writability is judged by open_flags. For the result to match a
        // check made with a queue, the reopened flags must already be stored there.
        bdrv_child_perm(bs, c->bs, c, c->role, nullptr, cumulative_perms,
                        cumulative_shared_perms, &cur_perm, &cur_shared);
        // This recurses: the child node's totals are rebuilt from all its parents and handed to
        // bdrv_set_perm in turn.
        bdrv_child_set_perm(c, cur_perm, cur_shared);
    }
}

/* Recomputes and applies the cumulative permissions of bs over its subtree. */
void bdrv_refresh_perms_abort_on_error(BlockDriverState *bs)
{
    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(bs, &perm, &shared_perm);
    // Nothing here can pass a failure on to the caller, so this is only for changes that cannot
    // conflict, such as a parent going away.
    int ret = bdrv_check_perm(bs, nullptr, perm, shared_perm, nullptr, &error_abort);
    yvor_assert(ret == 0);
    bdrv_set_perm(bs, perm, shared_perm);
}

// The link is updated before the totals are computed, since bdrv_get_cumulative_perm reads them
// from the links. The node's other parents count too, so the values given here alone would not do
// for bdrv_set_perm.
void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared)
{
    c->perm = perm;
    c->shared_perm = shared;
    uint64_t cumulative_perms, cumulative_shared;
    bdrv_get_cumulative_perm(c->bs, &cumulative_perms, &cumulative_shared);
    bdrv_set_perm(c->bs, cumulative_perms, cumulative_shared);
}

// The full check and set for one existing link. On failure the prepared state is abandoned and c
// keeps its old permissions.
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    GSList *ignore = g_slist_prepend(nullptr, c);
    int ret = bdrv_check_update_perm(c->bs, nullptr, perm, shared, ignore, errp);
    g_slist_free(ignore);
    if (ret < 0) {
        bdrv_abort_perm_update(c->bs);
        return ret;
    }
    bdrv_child_set_perm(c, perm, shared);
    return 0;
}

// Bits in the forward mask follow the parents; bits in the retain mask stay as the link has them.
// A link that does not exist yet uses none of the retained bits and shares all of them.
void bdrv_filter_default_perms(BlockDriverState *, BdrvChild *c, const BdrvChildRole *,
                               BlockReopenQueue *, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    *nperm = (perm & BLK_PERM_FORWARD_MASK) | (c ? (c->perm & BLK_PERM_RETAIN_MASK) : 0);
    *nshared = (shared & BLK_PERM_FORWARD_MASK) |
               (c ? (c->shared_perm & BLK_PERM_RETAIN_MASK) : BLK_PERM_RETAIN_MASK);
}

void bdrv_format_default_perms(BlockDriverState *bs, BdrvChild *c, const BdrvChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    bool backing = (role == &child_backing);
    // The roles are compared by address. A child_format link must not be given to this function.
    yvor_assert(role == &child_backing || role == &child_file);

    if (!backing) {
        int flags = bdrv_reopen_get_flags(reopen_queue, bs);
        bdrv_filter_default_perms(bs, c, role, reopen_queue, perm, shared, &perm, &shared);
        // A writable image may be written and grown by the format even if no parent asks for it.
        // With parents that only read, the file child still gets write and resize.
        if (bdrv_is_writable(bs, reopen_queue)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        // Unless the node was opened without I/O, the format has to read its own data from the
        // file.
        if (!(flags & BDRV_O_NO_IO)) {
            perm |= BLK_PERM_CONSISTENT_READ;
        }
        // No other user may write or resize the file beneath an active format node, whatever the
        // parents would allow.
        shared &= ~(uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    } else {
        // From a backing file at most consistent read is needed: a parent's write permission is
        // not passed on to it.
        perm &= BLK_PERM_CONSISTENT_READ;
        // If the parents accept that others write to this node, changes in the backing file are
        // acceptable too. Otherwise it must keep both its content and its size, hence no write or
        // resize in the other branch.
        if (shared & BLK_PERM_WRITE) {
            shared = BLK_PERM_ALL;
        } else {
            shared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD;
        }
    }
    // Gives back what was withheld above, for both roles: while this node is inactive, another
    // user may write or resize the image.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

/* ======================================================================
 * Child links
 * ====================================================================== */

char *bdrv_child_user_desc(BdrvChild *c)
{
    // Callers release the description with g_free, so a role has to return a heap string, as the
    // fallback does.
    if (c->role->get_parent_desc) {
        return c->role->get_parent_desc(c);
    }
    return g_strdup("another user");
}

// Moves a link between nodes without touching permissions; either side may be null. The second
// half mirrors the first: detach, end drains, unlink, then link, begin drains, attach.
void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs)
{
    BlockDriverState *old_bs = child->bs;
    if (old_bs && new_bs) {
        yvor_assert(bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));
    }
    if (old_bs) {
        // The detach callback still finds the old node in child->bs.
        if (child->role->detach) {
            child->role->detach(child);
        }
        // The parent was drained once for each level of the old node's quiesce_counter, and those
        // must be given back one by one. Moving from a counter of 2 to a counter of 1 makes two
        // drained_end calls here and one drained_begin below.
        if (old_bs->quiesce_counter && child->role->drained_end) {
            for (int i = 0; i < old_bs->quiesce_counter; i++) {
                child->role->drained_end(child);
            }
        }
        old_bs->parents.remove(child);
    }
    child->bs = new_bs;
    if (new_bs) {
        new_bs->parents.insert_head(child);
        if (new_bs->quiesce_counter && child->role->drained_begin) {
            for (int i = 0; i < new_bs->quiesce_counter; i++) {
                child->role->drained_begin(child);
            }
        }
        if (child->role->attach) {
            child->role->attach(child);
        }
    }
}

// Only the set phase runs for new_bs, so the caller must have checked the link's permissions
// against it beforehand and stored them in the link.
void bdrv_replace_child(BdrvChild *child, BlockDriverState *new_bs)
{
    BlockDriverState *old_bs = child->bs;
    bdrv_replace_child_noperm(child, new_bs);
    if (old_bs) {
        /* Taking a parent away only loosens the old node's permissions. */
        bdrv_refresh_perms_abort_on_error(old_bs);
    }
    if (new_bs) {
        uint64_t perm, shared_perm;
        bdrv_get_cumulative_perm(new_bs, &perm, &shared_perm);
        bdrv_set_perm(new_bs, perm, shared_perm);
    }
}

// On success the link stands for the caller's reference to child_bs, which bdrv_root_unref_child
// later drops. On failure null is returned and the reference remains with the caller.
BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildRole *child_role, uint64_t perm,
                                  uint64_t shared_perm, void *opaque, Error **errp)
{
    // The ignore list is empty because the new link is not among the node's parents yet.
    int ret = bdrv_check_update_perm(child_bs, nullptr, perm, shared_perm, nullptr, errp);
    if (ret < 0) {
        bdrv_abort_perm_update(child_bs);
        return nullptr;
    }
    BdrvChild *child = g_new0(BdrvChild, 1);
    child->bs = nullptr;
    child->name = g_strdup(child_name);
    child->role = child_role;
    // The permissions and opaque must be filled in before bdrv_replace_child, which sums up the
    // parents' permissions and calls the role's callbacks.
    child->perm = perm;
    child->shared_perm = shared_perm;
    child->opaque = opaque;
    bdrv_replace_child(child, child_bs);
    return child;
}

BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildRole *child_role,
                             Error **errp)
{
    yvor_assert(parent_bs->drv);
    yvor_assert(bdrv_get_aio_context(parent_bs) == bdrv_get_aio_context(child_bs));

    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(parent_bs, &perm, &shared_perm);
    // The same variables serve as input and output; the inputs are passed by value, so the driver
    // still sees the parent's totals while it writes the results.
    bdrv_child_perm(parent_bs, child_bs, nullptr, child_role, nullptr, perm, shared_perm, &perm,
                    &shared_perm);

    BdrvChild *child =
        bdrv_root_attach_child(child_bs, child_name, child_role, perm, shared_perm, parent_bs,
                               errp);
    if (!child) {
        return nullptr;
    }
    // The parent lists the link only once it is attached, so a failed attach leaves its children
    // list as it was.
    parent_bs->children.insert_head(child);
    return child;
}

/*
 * The node whose children list holds child, or null (backends and jobs are
 * parents too, and do not list their links). The parent is recognised by
 * identity among the nodes before anything of it is read.
 */
static BlockDriverState *bdrv_child_list_owner(BdrvChild *child)
{
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        if (bs != child->opaque) {
            continue;
        }
        // Being the link's opaque is not enough; the node must really list the link, or removing
        // it from that list would be wrong.
        for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
            if (c == child) {
                return bs;
            }
        }
        return nullptr;
    }
    return nullptr;
}

// Frees the link but does not drop the reference to the node. A caller that still needs the node
// must read child->bs first.
void bdrv_detach_child(BdrvChild *child)
{
    BlockDriverState *parent = bdrv_child_list_owner(child);
    if (parent) {
        parent->children.remove(child);
    }
    bdrv_replace_child(child, nullptr);
    g_free(child->name);
    g_free(child);
}

void bdrv_root_unref_child(BdrvChild *child)
{
    // The pointer is saved because the link is freed by the detach. The reference goes last, since
    // detaching still refreshes the permissions of child_bs and needs it alive.
    BlockDriverState *child_bs = child->bs;
    bdrv_detach_child(child);
    bdrv_unref(child_bs);
}

// Accepts a null child. Otherwise the link is freed and its reference dropped.
void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    if (!child) {
        return;
    }
    // inherits_from is cleared only with the parent's last link to the node. With two links to the
    // same node, removing the first keeps it and removing the second clears it. This has to come
    // before the unref, after which neither the link nor the node may be touched.
    if (child->bs->inherits_from == parent) {
        bool other = false;
        for (BdrvChild *c = parent->children.first; c; c = parent->children.next(c)) {
            if (c != child && c->bs == child->bs) {
                other = true;
                break;
            }
        }
        if (!other) {
            child->bs->inherits_from = nullptr;
        }
    }
    bdrv_root_unref_child(child);
}

/* ======================================================================
 * The roles of node parents
 * ====================================================================== */

char *bdrv_child_get_parent_desc(BdrvChild *c)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;
    return g_strdup(bdrv_get_device_or_node_name(parent));
}

// Drains travel upwards: when the child node is drained, its parent node is drained as well. Each
// begin must be matched by one bdrv_child_cb_drained_end.
void bdrv_child_cb_drained_begin(BdrvChild *child)
{
    bdrv_drained_begin((BlockDriverState *)child->opaque);
}

void bdrv_child_cb_drained_end(BdrvChild *child)
{
    bdrv_drained_end((BlockDriverState *)child->opaque);
}

// Called as the last step of bdrv_replace_child_noperm, when the link already points to the new
// node and is in its parents list.
void bdrv_child_cb_attach(BdrvChild *child)
{
    bdrv_apply_subtree_drain(child, (BlockDriverState *)child->opaque);
}

// Called before the link leaves its old node, so the drain is taken back from the same node it was
// applied to.
void bdrv_child_cb_detach(BdrvChild *child)
{
    bdrv_unapply_subtree_drain(child, (BlockDriverState *)child->opaque);
}

// Never refuses; it only insists on the order, parent before child: the parent must already carry
// BDRV_O_INACTIVE.
int bdrv_child_cb_inactivate(BdrvChild *child)
{
    BlockDriverState *parent = (BlockDriverState *)child->opaque;
    yvor_assert(parent->open_flags & BDRV_O_INACTIVE);
    return 0;
}

/* Copies key from the parent's options when the child's lack it. */
static void copy_if_absent(YDict *child_options, YDict *parent_options, const char *key)
{
    ydict_copy_default(child_options, parent_options, key);
}

// Options set on the child itself win, as the parent's values only fill gaps. BDRV_O_PROTOCOL
// marks the child as the layer below a format.
void bdrv_inherited_options(int *child_flags, YDict *child_options, int parent_flags,
                            YDict *parent_options)
{
    int flags = parent_flags;
    flags |= BDRV_O_PROTOCOL;
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    copy_if_absent(child_options, parent_options, BDRV_OPT_FORCE_SHARE);
    copy_if_absent(child_options, parent_options, BDRV_OPT_READ_ONLY);
    // Discard is not inherited: whatever the parent has, the child gets "unmap" unless its own
    // options say otherwise.
    ydict_set_default_str(child_options, BDRV_OPT_DISCARD, "unmap");
    flags &= ~(BDRV_O_TEMP_SNAPSHOT | BDRV_O_SKIP_BACKING | BDRV_O_COPY_ON_READ | BDRV_O_NO_IO);
    *child_flags = flags;
}

// Same inheritance as for a file child, but BDRV_O_PROTOCOL is taken off again because this child
// is itself a format node.
void bdrv_inherited_fmt_options(int *child_flags, YDict *child_options, int parent_flags,
                                YDict *parent_options)
{
    bdrv_inherited_options(child_flags, child_options, parent_flags, parent_options);
    *child_flags &= ~(BDRV_O_PROTOCOL | BDRV_O_NO_IO);
}

void bdrv_backing_options(int *child_flags, YDict *child_options, int parent_flags,
                          YDict *parent_options)
{
    int flags = parent_flags;
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    copy_if_absent(child_options, parent_options, BDRV_OPT_FORCE_SHARE);
    // Read-only does not follow the parent: a writable overlay still gets a read-only backing file
    // unless the child's options say otherwise.
    ydict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "on");
    flags &= ~(BDRV_O_COPY_ON_READ | BDRV_O_TEMP_FILE | BDRV_O_TEMP_SNAPSHOT);
    *child_flags = flags;
}

// bdrv_format_default_perms recognises this role by its address, so links must point to this very
// object and not to a copy. Callbacks not named here are null.
const BdrvChildRole child_file = {
    .inherit_options = bdrv_inherited_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
};

// Differs from child_file only in how options are inherited.
const BdrvChildRole child_format = {
    .inherit_options = bdrv_inherited_fmt_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
};

// Backing links have their own attach and detach callbacks and, unlike the other two roles, are
// told about filename changes.
const BdrvChildRole child_backing = {
    .inherit_options = bdrv_backing_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_backing_attach,
    .detach = bdrv_backing_detach,
    .update_filename = bdrv_backing_update_filename,
};
