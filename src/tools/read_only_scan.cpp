/*
 * Runs a scan body on a detached thread while the caller waits for its result, a cancellation or
 * the deadline. The two sides share a slot for the outcome, guarded by a mutex, and a stop flag.
 * Both are held by shared pointers because the thread may outlive the call; once the flag is set,
 * the next budget check of an abandoned body fails.
 */
#include "tools/read_only_scan.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "platform/scheduling.hpp"

namespace tools {

namespace {

constexpr std::string_view stopped_text = "Filesystem scan stopped";
constexpr std::string_view timeout_text = "Filesystem scan exceeded 10 seconds; narrow the search path";

std::counting_semaphore<scan_worker_limit>& scan_workers() {
    static std::counting_semaphore<scan_worker_limit> workers(scan_worker_limit);
    return workers;
}

// Where the body's thread leaves its result for the waiting side.
struct ScanSlot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<ToolOutcome> outcome;
};

}  // namespace

// Stopping is tested before the deadline, so a scan cancelled after its time ran out still reports
// cancelled. Relaxed order is enough because the flag publishes no other data.
std::expected<void, ToolError> ScanBudget::check() const {
    if ((stop && stop->load(std::memory_order_relaxed)) || turn_cancel_requested(context)) {
        return std::unexpected(ToolError::cancelled(std::string(stopped_text)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(ToolError::timeout(std::string(timeout_text)));
    }
    return {};
}

ToolOutcome run_read_only_scan(const ToolInvocationContext& context, const ToolWorkspace& workspace,
                               json::Value arguments, ScanBody body) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ScanBudget budget{context, std::chrono::steady_clock::now() + scan_timeout, stop};
    // Copied for the wait below, because budget itself is moved into the job.
    const auto deadline = budget.deadline;
    if (auto checked = budget.check(); !checked) {
        stop->store(true, std::memory_order_relaxed);
        return std::unexpected(std::move(checked.error()));
    }

    auto slot = std::make_shared<ScanSlot>();
    // Captured by value, since the thread can still be running after this call has returned.
    const auto job = [slot, budget = std::move(budget), workspace, arguments = std::move(arguments),
                      body = std::move(body)]() mutable {
        platform::use_every_cpu();
        // This timeout stands when no permit comes free before the deadline.
        ToolOutcome outcome = std::unexpected(ToolError::timeout(std::string(timeout_text)));
        // The wait for a permit counts against the scan's own deadline.
        if (scan_workers().try_acquire_until(budget.deadline)) {
            // The wait for a permit may have been long: a scan cancelled meanwhile ends here
            // without running the body.
            if (auto checked = budget.check(); !checked) {
                outcome = std::unexpected(std::move(checked.error()));
            } else {
                // An exception leaving the thread's function would terminate the process.
                try {
                    outcome = body(workspace, std::move(arguments), budget);
                } catch (...) {
                    outcome = std::unexpected(ToolError::internal("Filesystem scan worker failed"));
                }
            }
            scan_workers().release();
        }
        {
            // Stored under the mutex so the waiter cannot miss the notification between testing
            // the slot and going to sleep.
            std::lock_guard lock(slot->mutex);
            slot->outcome = std::move(outcome);
        }
        slot->ready.notify_all();
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        stop->store(true, std::memory_order_relaxed);
        return std::unexpected(ToolError::internal("Filesystem scan workers unavailable"));
    }

    const std::stop_token cancel = context.cancellation ? context.cancellation->token() : std::stop_token{};
    std::unique_lock lock(slot->mutex);
    slot->ready.wait_until(lock, cancel, deadline, [&] { return slot->outcome.has_value(); });
    stop->store(true, std::memory_order_relaxed);
    // A stored outcome wins even if a cancellation or the deadline came at the same moment.
    if (slot->outcome) return std::move(*slot->outcome);
    if (cancel.stop_requested()) return std::unexpected(ToolError::cancelled(std::string(stopped_text)));
    return std::unexpected(ToolError::timeout(std::string(timeout_text)));
}

}  // namespace tools
