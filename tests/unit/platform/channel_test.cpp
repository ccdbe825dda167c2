// The channel between threads: order, bounds, deadlines, and that closing
// wakes every waiter on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/channel.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Channel;
using platform::ReceiveError;

// Long enough that a wrongly blocked call is noticed, not a speed goal.
constexpr auto kPatience = 10s;

// With no bound given, all five sends must return before anything is received. A send that waited
// for a receiver would hang this single thread.
TEST(PlatformChannel, DeliversInSendingOrder) {
    Channel<int> ch;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.send(i));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch.receive(), i);
}

TEST(PlatformChannel, ReceiveWaitsForASender) {
    Channel<std::string> ch;
    // launch::async forces a thread of its own. A deferred call would not start until get(), and
    // wait_for() would never report it ready.
    auto got = std::async(std::launch::async, [&] { return ch.receive(); });
    // Gives the receiver time to block on the empty channel. If it is slower than that, the test
    // still passes but finds the item already queued.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ch.send("late"));
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(got.get(), "late");
}

TEST(PlatformChannel, TimedReceiveGivesUpAtTheDeadline) {
    Channel<int> ch;
    EXPECT_EQ(ch.receive_for(5ms), std::unexpected(ReceiveError::Timeout));
    ASSERT_TRUE(ch.send(3));
    // A deadline that has already passed still takes an item that is waiting; the timeout applies
    // only to an empty channel.
    EXPECT_EQ(ch.receive_for(0ms), 3);
}

TEST(PlatformChannel, CloseKeepsQueuedItemsThenReportsClosed) {
    Channel<int> ch;
    ASSERT_TRUE(ch.send(1));
    ch.close();
    // A send after closing is refused and leaves nothing behind: the receives below get 1 and then
    // Closed, never 2.
    EXPECT_FALSE(ch.send(2));
    EXPECT_TRUE(ch.is_closed());
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.receive(), std::unexpected(ReceiveError::Closed));
    // The hour shows that a closed, empty channel answers at once instead of waiting out the
    // deadline.
    EXPECT_EQ(ch.receive_for(1h), std::unexpected(ReceiveError::Closed));
}

// Two receivers wait at the same time, one without a deadline and one with, so a close that woke
// just one of them would leave the other blocked.
TEST(PlatformChannel, CloseWakesBlockedReceivers) {
    Channel<int> ch;
    auto plain = std::async(std::launch::async, [&] { return ch.receive(); });
    // Far longer than kPatience, so a result in time can come only from the close, not from the
    // deadline.
    auto timed = std::async(std::launch::async, [&] { return ch.receive_for(1h); });
    std::this_thread::sleep_for(20ms);
    ch.close();
    ASSERT_EQ(plain.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(timed.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(plain.get(), std::unexpected(ReceiveError::Closed));
    EXPECT_EQ(timed.get(), std::unexpected(ReceiveError::Closed));
}

// With a bound of 2 the third send has to block until a receive takes the queue from two items to
// one.
TEST(PlatformChannel, BoundedSendWaitsForRoom) {
    Channel<int> ch(2);
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    // Written by the sending thread and read by this one while both run, hence atomic.
    std::atomic<bool> third_sent = false;
    auto sender = std::async(std::launch::async, [&] {
        const bool ok = ch.send(3);
        third_sent = true;
        return ok;
    });
    std::this_thread::sleep_for(20ms);
    // A slow machine cannot make this fail wrongly: if the sender has not started yet, the flag is
    // false as well.
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(ch.receive(), 1);
    ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(ch.receive(), 2);
    EXPECT_EQ(ch.receive(), 3);
}

TEST(PlatformChannel, CloseWakesABlockedBoundedSender) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    auto sender = std::async(std::launch::async, [&] { return ch.send(2); });
    std::this_thread::sleep_for(20ms);
    ch.close();
    ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
    // The woken sender reports failure and its item is not queued: the receives below find 1 and
    // then Closed.
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.receive(), std::unexpected(ReceiveError::Closed));
}

// Many producers and consumers on a small bound: every item arrives exactly
// once, and each producer's items arrive in its own order.
TEST(PlatformChannel, ManyProducersAndConsumers) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kEach = 2000;
    // Room for 8 items against 8000 sent in all, so that producers often find the queue full and
    // have to wait.
    Channel<std::pair<int, int>> ch(8);
    // One list per consumer, written by that thread alone and read only after the joins, so no
    // lock is needed.
    std::vector<std::vector<std::pair<int, int>>> seen(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        // c is captured by value because the loop goes on changing it while the thread runs. The
        // receiving loop ends when the channel is closed and empty.
        consumers.emplace_back([&, c] {
            while (auto item = ch.receive()) seen[static_cast<std::size_t>(c)].push_back(*item);
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send({p, i}));
        });
    }
    // The order matters. Closing before the producers are done would make their sends fail, and
    // joining the consumers before closing would wait forever, since they stop only at Closed.
    for (auto& t : producers) t.join();
    ch.close();
    for (auto& t : consumers) t.join();

    std::vector<int> count(kProducers, 0);
    for (const auto& items : seen) {
        // A consumer sees just some of a producer's items, for example 0, 3, 7, so the numbers
        // must rise but may have gaps. Starting at -1 lets item 0 pass. The marks are per
        // consumer, because order between consumers is not recorded.
        std::vector<int> last(kProducers, -1);
        for (const auto& [p, i] : items) {
            EXPECT_GT(i, last[static_cast<std::size_t>(p)]) << "producer " << p << " out of order";
            last[static_cast<std::size_t>(p)] = i;
            ++count[static_cast<std::size_t>(p)];
        }
    }
    // The counts are summed over all consumers, so a lost item shows as fewer than 2000 for its
    // producer.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[static_cast<std::size_t>(p)], kEach);
}

// Different kinds of message share one queue; each sender knows only its own.
TEST(PlatformSender, SendsIntoAChannelOfAWiderType) {
    struct Ping {};
    using Event = std::variant<int, std::string, Ping>;
    auto ch = std::make_shared<Channel<Event>>();
    const platform::Sender<std::string> texts(ch);
    const platform::Sender<Ping> pings(ch);
    // The copy sends into the same channel as the original: its "b" arrives after the ping in the
    // one shared queue.
    const platform::Sender<std::string> copy = texts;

    ASSERT_TRUE(texts.send("a"));
    ASSERT_TRUE(pings.send(Ping{}));
    ASSERT_TRUE(copy.send("b"));
    EXPECT_EQ(std::get<std::string>(*ch->receive()), "a");
    EXPECT_TRUE(std::holds_alternative<Ping>(*ch->receive()));
    EXPECT_EQ(std::get<std::string>(*ch->receive()), "b");

    ch->close();
    // Closing the channel itself is seen through a sender, whose send then returns false.
    EXPECT_FALSE(pings.send(Ping{}));
}

}  // namespace
