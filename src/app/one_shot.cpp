#include "app/one_shot.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_info/build_info.hpp"
#include "json/json.hpp"
#include "session/report.hpp"
#include "session/store.hpp"

namespace app {
namespace {

// SIGPIPE is ignored, so a reader that went away shows up here as EPIPE
// rather than killing the process with nothing said.
std::expected<void, std::string> write_stdout_line(std::string line) {
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        return std::unexpected(std::string("Could not write to standard output: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> print_build_info() {
    return write_stdout_line(json::write_compact(build_info::current_build_info()));
}

std::expected<void, std::string> export_task_report(const Args& args) {
    if (!args.session_id) return std::unexpected(std::string("--session-id is required with --export-task-report"));
    if (!args.turn_id) return std::unexpected(std::string("--turn-id is required with --export-task-report"));
    // Only the journal is read: no runtime-owner lock, so a report can be
    // taken while a server runs on the same root.
    auto store = session::SessionStore::from_root(args.storage_root.value_or(session::default_storage_root()));
    if (!store) return std::unexpected(store.error().to_string());
    auto report = session::build_task_report(*store, *args.session_id, *args.turn_id, args.objective_success);
    if (!report) return std::unexpected(report.error().to_string());
    return write_stdout_line(report->serialize());
}

}  // namespace app
