// The worker threads beside the event loop: the bound on threads, a command
// that waits for a free thread, and the wake-up of the loop.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "front/CHttpServer.h"
#include "front/CommandWorkers.h"

namespace {
// Commands that stay running until `open` is set, counting how many ran at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0, most = 0;

    Answer pass(uint64_t connection, PageRequest& page) {
        std::unique_lock<std::mutex> lock(mutex);
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --running;
        Answer answer;
        answer.connection = connection;
        answer.reply = page.command;
        return answer;
    }
    void waitRunning(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return running == count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

PageRequest command(const std::string& text) {
    PageRequest page;
    page.kind = PageRequest::Kind::Post;
    page.command = text;
    return page;
}

// Waits (without a limit: a lost answer hangs the test) for `count` answers.
std::set<uint64_t> answers(CommandWorkers& workers, size_t count,
                           std::map<uint64_t, std::string>& replies) {
    std::set<uint64_t> seen;
    while (seen.size() < count) {
        pollfd p{workers.WakeFd(), POLLIN, 0};
        poll(&p, 1, -1);
        for (Answer& a : workers.TakeFinished()) {
            seen.insert(a.connection);
            replies[a.connection] = a.reply;
        }
    }
    return seen;
}
}  // namespace

TEST(CommandWorkers, BoundedThreadsRunEveryCommandAndWakeTheLoop) {
    Gate gate;
    CommandWorkers workers(
        [&gate](uint64_t connection, PageRequest& page) { return gate.pass(connection, page); }, 2);
    ASSERT_GE(workers.WakeFd(), 0);
    for (uint64_t id = 1; id <= 3; ++id) workers.Post(id, command("reply " + std::to_string(id)));
    // Two run; the third waits for a free thread rather than a third one.
    gate.waitRunning(2);
    EXPECT_EQ(workers.Threads(), 2u);
    EXPECT_TRUE(workers.TakeFinished().empty());

    gate.release();
    std::map<uint64_t, std::string> replies;
    EXPECT_EQ(answers(workers, 3, replies), (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(replies[3], "reply 3");
    EXPECT_EQ(gate.most, 2);
    EXPECT_EQ(workers.Threads(), 2u);
}

TEST(CommandWorkers, AThreadThatIsFreeIsUsedAgain) {
    Gate gate;
    gate.release();
    CommandWorkers workers(
        [&gate](uint64_t connection, PageRequest& page) { return gate.pass(connection, page); }, 8);
    std::map<uint64_t, std::string> replies;
    for (uint64_t id = 1; id <= 5; ++id) {
        workers.Post(id, command("one after another"));
        answers(workers, 1, replies);
    }
    EXPECT_EQ(replies.size(), 5u);
    EXPECT_EQ(workers.Threads(), 1u);
}
