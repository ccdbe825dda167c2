#include "app/one_shot.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_info/build_info.hpp"
#include "json/json.hpp"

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
    // Reports are built from the session journals, and the session store
    // that reads them is not part of the executable yet. Refusing here, before
    // the storage root is resolved, keeps a refused export from creating it.
    return std::unexpected(std::string("Task report export is not available in this build"));
}

}  // namespace app
