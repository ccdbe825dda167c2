#pragma once
// How list_files and search_text walk directory trees: the walk (the scan
// body) runs on a thread of its own, at most four walks run in the process
// at once, each has a hard deadline of 10 seconds, and it stops early when
// the turn is cancelled. The waiting side returns at once on cancellation or
// at the deadline; a body still running notices at its next budget check,
// and its result is dropped.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "tools/tool.hpp"

namespace tools {

inline constexpr std::chrono::seconds scan_timeout{10};
inline constexpr std::ptrdiff_t scan_worker_limit = 4;

// What a scan body checks itself against.
struct ScanBudget {
    ToolInvocationContext context;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<const std::atomic<bool>> stop;  // set when the result is no longer wanted

    // Cancelled "Filesystem scan stopped" when stopped or cancelled, Timeout
    // "Filesystem scan exceeded 10 seconds; narrow the search path" at or
    // after the deadline.
    [[nodiscard]] std::expected<void, ToolError> check() const;
};

using ScanBody = std::function<ToolOutcome(const ToolWorkspace&, json::Value arguments, const ScanBudget&)>;

// Runs the body under the limits above; the body's result, or Cancelled,
// Timeout, or Internal ("Filesystem scan workers unavailable", "Filesystem
// scan worker failed").
ToolOutcome run_read_only_scan(const ToolInvocationContext& context, const ToolWorkspace& workspace,
                               json::Value arguments, ScanBody body);

}  // namespace tools
