#pragma once
// The parsed command line. The executable reads no configuration file, so
// this is everything a user can choose before the protocol starts.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace app {

struct Args {
    bool stdio = true;  // accepted for front ends that pass it; the server runs either way
    bool export_task_report = false;
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    std::optional<std::filesystem::path> storage_root;
    bool benchmark_mode = false;
    std::vector<std::string> benchmark_allowed_tools;  // every occurrence split at commas, in order
    std::optional<bool> objective_success;
    bool build_info = false;
};

// The parser answered the command line itself (help, version or a usage
// error, already written to `out` or `err`); the process ends with `status`:
// 0 for help and version, 2 for a usage error.
struct ParserExit {
    int status;
};

std::expected<Args, ParserExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                                   std::ostream& err);

}  // namespace app
