/*
 * Checks two kinds of notifier list, one that calls each entry and one that stops at the first
 * non-zero result. A callback is given only the notifier, so it steps back to the struct around
 * it, which points to the vector where calls are logged. Entries run from the newest to the
 * oldest, so expected logs read against the order of adding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"

#include "yvor/notify.h"

namespace {

struct Recorder {
    Notifier n;
    const char *name;
    bool remove_self;
    std::vector<std::string> *log;
};

void record(Notifier *notifier, void *data)
{
    // n is a member of the struct, not a pointer, so the address of the whole follows from the
    // address of n.
    Recorder *r = container_of(notifier, Recorder, n);
    r->log->push_back(std::string(r->name) + ":" + static_cast<const char *>(data));
    if (r->remove_self) {
        // Removes the entry whose call is still running; the walk must nevertheless reach the
        // entries behind it.
        notifier_remove(notifier);
    }
}

struct Returner {
    NotifierWithReturn n;
    int result;
    std::vector<int> *calls;
};

int give(NotifierWithReturn *notifier, void *)
{
    Returner *r = container_of(notifier, Returner, n);
    // Logged before returning, so the call that ends a walk is recorded too.
    r->calls->push_back(r->result);
    return r->result;
}

} // namespace

TEST(NotifierList, RunsNewestFirstAndSurvivesSelfRemoval)
{
    std::vector<std::string> log;
    NotifierList list;
    notifier_list_init(&list);
    Recorder a{{record, {}}, "a", false, &log};
    Recorder b{{record, {}}, "b", true, &log};
    Recorder c{{record, {}}, "c", false, &log};
    notifier_list_add(&list, &a.n);
    notifier_list_add(&list, &b.n);
    notifier_list_add(&list, &c.n);

    char first[] = "1";
    notifier_list_notify(&list, first);
    EXPECT_EQ(log, (std::vector<std::string>{"c:1", "b:1", "a:1"}));

    /* b removed itself during the walk; removing the head and the tail works too. */
    log.clear();
    char second[] = "2";
    notifier_list_notify(&list, second);
    EXPECT_EQ(log, (std::vector<std::string>{"c:2", "a:2"}));
    notifier_remove(&c.n);
    notifier_remove(&a.n);
    log.clear();
    notifier_list_notify(&list, second);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(list.notifiers.lh_first, nullptr);
}

TEST(NotifierWithReturnList, StopsAtFirstNonZeroResult)
{
    std::vector<int> calls;
    NotifierWithReturnList list;
    notifier_with_return_list_init(&list);
    Returner r0{{give, {}}, 0, &calls};
    Returner r5{{give, {}}, 5, &calls};
    Returner r7{{give, {}}, 7, &calls};
    /* Added 7, 5, 0: they run 0, 5, 7. */
    notifier_with_return_list_add(&list, &r7.n);
    notifier_with_return_list_add(&list, &r5.n);
    notifier_with_return_list_add(&list, &r0.n);
    // r0 returns 0 and the walk goes on; r5 returns 5, which ends it and becomes the result. r7 is
    // never reached.
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr), 5);
    EXPECT_EQ(calls, (std::vector<int>{0, 5}));

    notifier_with_return_remove(&r5.n);
    notifier_with_return_remove(&r7.n);
    calls.clear();
    // With only r0 left the walk reaches its end, and the result is 0.
    EXPECT_EQ(notifier_with_return_list_notify(&list, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<int>{0}));
}
