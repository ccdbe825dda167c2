#pragma once

namespace app {

// The process entry: runs the agent and ends the process with its exit
// status. It never returns.
[[noreturn]] void main_entry(int argc, char** argv);

}  // namespace app
