/*
 * Checks how a filesystem scan body is run under cancellation, a deadline and a limit on bodies
 * running together. The caller hands over a body, which gets a budget and has to ask it regularly
 * whether to go on. A cancelled call may return before its body has noticed, so the tests share
 * counters with the bodies and wait on them before ending.
 */
#include "tools/read_only_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;

// The token shares its state with the source, so a stop requested after this call is still seen
// through the context.
ToolInvocationContext cancellable(const std::stop_source& source) {
    ToolInvocationContext context;
    context.turn_id = "turn";
    context.call_id = "call";
    context.cancellation = ToolCancellation(source.get_token());
    return context;
}

// A body that runs until its budget says stop, counting its own ends.
struct LongBody {
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

    ScanBody body() const {
        // Captures copies of the shared pointers, not this: a body can outlive the call that
        // started it, and the counters must live as long as it does.
        return [running = running, ended = ended](const ToolWorkspace&, json::Value, const ScanBudget& budget) -> ToolOutcome {
            ++*running;
            for (;;) {
                if (auto checked = budget.check(); !checked) {
                    // Lowered before ended is raised, so whoever sees ended change finds this body
                    // already gone from running.
                    --*running;
                    ++*ended;
                    return std::unexpected(checked.error());
                }
                std::this_thread::sleep_for(1ms);
            }
        };
    }
};

TEST(ReadOnlyScan, PassesTheBodysResultThrough) {
    const auto outcome = run_read_only_scan({}, ToolWorkspace{}, json::Value(7),
                                            [](const ToolWorkspace&, json::Value arguments, const ScanBudget&) {
                                                // The duration of 3 is made up by the body; finding
                                                // it in the outcome shows that the runner does not
                                                // replace it with a time of its own.
                                                return ToolOutcome(ToolResult{std::move(arguments), std::nullopt, 3});
                                            });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->content, json::Value(7));
    EXPECT_EQ(outcome->duration_ms, 3u);
}

TEST(ReadOnlyScan, CancelledBeforeTheStartRunsNoBody) {
    std::stop_source source;
    // The stop comes before the call, so the runner has to look at the token before it starts
    // anything.
    source.request_stop();
    bool ran = false;
    const auto outcome = run_read_only_scan(cancellable(source), ToolWorkspace{}, json::Value{},
                                            [&](const ToolWorkspace&, json::Value, const ScanBudget&) {
                                                ran = true;
                                                return ToolOutcome(ToolResult{});
                                            });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "Execution cancelled: Filesystem scan stopped");
    EXPECT_FALSE(ran);
}

TEST(ReadOnlyScan, CancellationDuringAWalkReturnsAtOnceAndStopsTheBody) {
    std::stop_source source;
    LongBody body;
    // The call blocks until the scan is over, so it needs a thread of its own while this one
    // requests the stop.
    auto scan = std::async(std::launch::async, [&] {
        return run_read_only_scan(cancellable(source), ToolWorkspace{}, json::Value{}, body.body());
    });
    while (body.running->load() == 0) std::this_thread::sleep_for(1ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    source.request_stop();
    const auto outcome = scan.get();
    // Well below the 10 seconds named in the timeout message, so an expired deadline cannot pass
    // for a prompt cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "Execution cancelled: Filesystem scan stopped");
    // The body sees the stop at its next check and gives back its permit.
    while (body.ended->load() == 0) std::this_thread::sleep_for(1ms);
}

TEST(ReadOnlyScan, AtMostFourBodiesRunAtOnce) {
    std::stop_source source;
    LongBody body;
    // Declared after source and body, which the lambdas capture by reference: the futures are
    // destroyed first, and those from std::async wait for their threads.
    std::vector<std::future<ToolOutcome>> scans;
    for (int k = 0; k < 5; ++k) {
        scans.push_back(std::async(std::launch::async, [&] {
            return run_read_only_scan(cancellable(source), ToolWorkspace{}, json::Value{}, body.body());
        }));
    }
    while (body.running->load() < 4) std::this_thread::sleep_for(1ms);
    // Gives the fifth body time to start if nothing held it back; without the pause the count of
    // four could be read too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(body.running->load(), 4);
    source.request_stop();
    // All five report the cancellation, including the one that was still waiting for its turn.
    for (auto& scan : scans) EXPECT_EQ(scan.get().error().kind, ToolErrorKind::Cancelled);
    while (body.running->load() != 0) std::this_thread::sleep_for(1ms);
}

TEST(ReadOnlyScan, BudgetReportsTheDeadline) {
    // Already 1 ms past its deadline, with no stop requested, so time alone decides. The "10
    // seconds" in the message is fixed text, not worked out from this deadline.
    const ScanBudget late{{}, std::chrono::steady_clock::now() - 1ms, nullptr};
    const auto checked = late.check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().to_string(),
              "Execution timed out: Filesystem scan exceeded 10 seconds; narrow the search path");
    const ScanBudget fine{{}, std::chrono::steady_clock::now() + 1s, nullptr};
    EXPECT_TRUE(fine.check().has_value());
}

}  // namespace
}  // namespace tools
