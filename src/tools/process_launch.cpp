#include "tools/process_launch.hpp"

#include "platform/process_identity.hpp"

namespace tools {

ProcessIdentity identify_started_process(pid_t pid) {
    ProcessIdentity identity;
    identity.boot_id = platform::current_boot_id().value_or(std::string());
    identity.pid = pid;
    // The child leads a group of its own and is held there, so what its
    // stat file says is final; until it is reaped the file stays readable,
    // even after it exited.
    identity.process_group = pid;
    if (const auto stat = platform::read_process_stat(pid)) {
        identity.process_group = stat->process_group;
        identity.start_ticks = stat->start_ticks;
    }
    return identity;
}

}  // namespace tools
