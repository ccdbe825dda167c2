/*
 * Answers a batch of read requests by passing each to read_workspace_file and wrapping its outcome
 * as a JSON object. The calling thread and its helper threads share one opened root, a counter
 * that hands out request indexes, and a result array with one slot per request. All helpers are
 * joined before the array becomes the answer.
 */
#include "tools/read_files.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/scheduling.hpp"
#include "platform/try.hpp"
#include "tools/input_schema.hpp"
#include "tools/read_file.hpp"

namespace tools {

namespace {

// A failed read becomes an element with an error text, so it does not fail the rest of the batch.
json::Value element(const std::string& path, ToolOutcome outcome) {
    if (outcome) return json::Object{{"path", path}, {"status", "ok"}, {"result", std::move(outcome->content)}};
    return json::Object{{"path", path}, {"status", "error"}, {"error", outcome.error().to_string()}};
}

class ReadFilesTool final : public ContextFreeTool {
public:
    std::string_view name() const override { return "read_files"; }
    std::string_view description() const override {
        return "Reads multiple files concurrently within the workspace in a single batch request.";
    }
    bool is_mutating() const override { return false; }
    json::Value input_schema() const override {
        return schema::object(
            {{"requests", schema::array_of(read_file_request_schema(),
                                           "List of file read requests to execute concurrently")}},
            {"requests"});
    }

    ToolOutcome execute(const ToolWorkspace& workspace, json::Value arguments) const override {
        const auto start = std::chrono::steady_clock::now();
        auto input = VEZ_TRY(read_arguments<records::ReadFilesInput>(std::move(arguments)));
        const auto& requests = input.requests;
        if (requests.size() > read_files_max_requests) {
            return std::unexpected(ToolError::resource_limit(
                "Batch size (" + std::to_string(requests.size()) + " files) exceeds maximum allowed limit of " +
                std::to_string(read_files_max_requests) + " files"));
        }

        // Sized up front: a reader writes only the slot whose index it drew, so the array never
        // reallocates and needs no lock.
        json::Array results(requests.size());
        // One root for the whole batch.
        const WorkspaceRoot root = open_workspace_root(workspace);
        // Each reader takes the next request in order, so at most as many
        // reads run at once as there are readers.
        std::atomic<std::size_t> next{0};
        // The increment yields the old value, so no two readers draw the same index; a reader
        // stops at its first index past the end.
        const auto reader = [&] {
            for (std::size_t k = next++; k < requests.size(); k = next++) {
                results[k] = element(requests[k].path,
                                     read_workspace_file(workspace, root, requests[k], std::chrono::steady_clock::now()));
            }
        };
        {
            // Leaving this block joins the threads, which use results, next and reader by
            // reference; moving results out earlier would race with them.
            std::vector<std::jthread> readers;
            const std::size_t wanted = std::min(read_files_parallel_reads, requests.size());
            // Counting starts at 1 because the calling thread reads too: 20 requests give min(8,
            // 20) = 8 readers, so seven threads. An empty batch starts none.
            for (std::size_t k = 1; k < wanted; ++k) {
                try {
                    readers.emplace_back([&reader] {
                        platform::use_every_cpu();
                        reader();
                    });
                } catch (const std::system_error&) {
                    break;  // fewer threads only means fewer reads at once
                }
            }
            reader();
        }
        return ToolResult{json::Object{{"results", std::move(results)}}, std::nullopt, elapsed_ms(start)};
    }
};

}  // namespace

std::shared_ptr<const Tool> make_read_files_tool() { return std::make_shared<ReadFilesTool>(); }

}  // namespace tools
