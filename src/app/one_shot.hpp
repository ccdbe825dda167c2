#pragma once
// The modes that print one JSON text on standard output and end the process
// instead of starting the server.

#include <expected>
#include <string>

#include "app/args.hpp"

namespace app {

// `--build-info`: the provenance as one compact JSON line.
std::expected<void, std::string> print_build_info();

// `--export-task-report`: the task report of one turn.
std::expected<void, std::string> export_task_report(const Args& args);

}  // namespace app
