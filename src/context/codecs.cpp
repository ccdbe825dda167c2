// The readers and writers of this folder's records that the program uses,
// compiled once here: each header's list of roads, which the header itself
// expands as extern declarations, so a file that reads or writes a record
// calls this copy instead of compiling its own.

#include "context/compaction_stats.hpp"
#include "context/structured_summary.hpp"

VEZ_CONTEXT_COMPACTION_STATS_ROADS(VEZ_ROADS_INSTANTIATE)
VEZ_CONTEXT_STRUCTURED_SUMMARY_ROADS(VEZ_ROADS_INSTANTIATE)
