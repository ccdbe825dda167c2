// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "records/context_file_finding.hpp"
#include "records/context_records.hpp"
#include "records/provider_config.hpp"
#include "records/qa_budget_config.hpp"
#include "records/request_record.hpp"
#include "records/session_records.hpp"
#include "records/skill_records.hpp"
#include "records/sse_records.hpp"
#include "records/tool_definition.hpp"
#include "records/tool_inputs.hpp"

VEZ_RECORDS_CONTEXT_FILE_FINDING_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_CONTEXT_RECORDS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_PROVIDER_CONFIG_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_QA_BUDGET_CONFIG_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_REQUEST_RECORD_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_SESSION_RECORDS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_SKILL_RECORDS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_SSE_RECORDS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_TOOL_DEFINITION_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_RECORDS_TOOL_INPUTS_ROADS(VEZ_ROADS_INSTANTIATE)
