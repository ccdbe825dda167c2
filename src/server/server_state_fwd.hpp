#pragma once
// The server state and a background skill operation by name only, for the
// headers that take them by reference or hold them by pointer: what they hold
// is in server/server_state.hpp, which the source files that read or change
// them include themselves.

namespace server {

struct ServerState;
struct SkillOperation;

}  // namespace server
