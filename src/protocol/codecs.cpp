// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "protocol/initialize_params.hpp"
#include "protocol/message.hpp"
#include "protocol/provider_params.hpp"
#include "protocol/qa_budget_params.hpp"
#include "protocol/session_params.hpp"
#include "protocol/skill_params.hpp"
#include "protocol/turn_params.hpp"

VEZ_PROTOCOL_INITIALIZE_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_MESSAGE_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_PROVIDER_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_QA_BUDGET_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_SESSION_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_SKILL_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_PROTOCOL_TURN_PARAMS_ROADS(VEZ_ROADS_INSTANTIATE)
