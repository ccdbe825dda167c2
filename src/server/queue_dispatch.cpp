#include "server/queue_dispatch.hpp"

namespace server {

std::expected<void, std::string> dispatch_persistent_queue(ServerState& /*state*/) {
    // The durable prompt queue does not exist yet, so it is always empty, and
    // an empty queue starts nothing and succeeds.
    return {};
}

}  // namespace server
