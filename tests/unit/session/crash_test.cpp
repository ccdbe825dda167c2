// A writer killed at an arbitrary moment must never lose an event whose
// append reported success, nor leave a journal the strict reader refuses.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "session/store.hpp"
#include "support/child_processes.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

using session::SessionStore;
using namespace session_test;

// Appends durable events until killed, reporting each acknowledged sequence
// number on `report`. Never returns.
[[noreturn]] void run_writer(const std::filesystem::path& root, const std::string& session_id, int report) {
    auto store = SessionStore::open(root);
    if (!store) ::_exit(2);
    for (std::uint64_t i = 0;; ++i) {
        json::Object payload;
        payload.set("i", i);
        payload.set("text", std::string(static_cast<std::size_t>(i % 700), 'x'));
        auto event = store->append_durable_event(session_id, "turn_started", std::nullopt, json::Value(payload));
        if (!event) ::_exit(3);
        const std::uint64_t seq = event->seq_num;
        if (::write(report, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq)) ::_exit(4);
    }
}

std::vector<std::uint64_t> drain(int fd) {
    std::vector<std::uint64_t> out;
    std::uint64_t seq = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &seq, sizeof seq);
        if (n == static_cast<ssize_t>(sizeof seq)) {
            out.push_back(seq);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;  // end of pipe: the writer is gone
    }
}

TEST(SessionStoreCrashTest, KilledWritersNeverLoseAcknowledgedEvents) {
    TempRoot root;
    std::string session_id;
    {
        auto store = SessionStore::open(root.path());
        ASSERT_TRUE(store);
        auto meta = store->create_session("crash");
        ASSERT_TRUE(meta);
        session_id = meta->session_id;
    }

    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    std::vector<std::uint64_t> acknowledged;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const auto writer = test_support::fork_owned([&] {
            ::close(fds[0]);
            run_writer(root.path(), session_id, fds[1]);
        });
        const pid_t child = writer.pid();
        ASSERT_GT(child, 0);
        ::close(fds[1]);
        // On a loaded machine a writer may not finish one durable append
        // within the random delay, and a run of such rounds would test
        // nothing. Every other round therefore kills only after the writer
        // has acknowledged an event, somewhere in the appends that follow.
        std::vector<std::uint64_t> reported;
        if (round % 2 == 1) {
            pollfd ready{fds[0], POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "writer acknowledged nothing within 30 s";
            std::uint64_t seq = 0;
            ASSERT_EQ(::read(fds[0], &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
            reported.push_back(seq);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        const std::vector<std::uint64_t> rest = drain(fds[0]);
        reported.insert(reported.end(), rest.begin(), rest.end());
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;
        acknowledged.insert(acknowledged.end(), reported.begin(), reported.end());

        auto store = SessionStore::open(root.path());
        ASSERT_TRUE(store);
        auto events = store->load_events_verified(session_id);
        ASSERT_TRUE(events) << events.error().to_string();
        // The strict reader has checked that the numbers run 1, 2, 3, ...
        // with no gap; every acknowledged one must be among them, in order.
        ASSERT_FALSE(events->empty() && !acknowledged.empty());
        for (std::size_t i = 0; i < acknowledged.size(); ++i) {
            ASSERT_EQ(acknowledged[i], i + 1) << "acknowledged numbers must rise without gaps";
        }
        ASSERT_GE(events->size(), acknowledged.size());
        // An event written but not yet acknowledged when the writer died may
        // remain; the next writer continues after it.
        acknowledged.resize(events->size());
        for (std::size_t i = 0; i < acknowledged.size(); ++i) acknowledged[i] = i + 1;
    }
    EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
