// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "session/queue_records.hpp"
#include "session/report.hpp"
#include "session/telemetry.hpp"

VEZ_SESSION_QUEUE_RECORDS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_SESSION_REPORT_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_SESSION_TELEMETRY_ROADS(VEZ_ROADS_INSTANTIATE)
