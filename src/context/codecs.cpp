// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "context/compaction_stats.hpp"
#include "context/structured_summary.hpp"

template struct json::RecordValueWriter<context::CompactionStats>;
template struct json::RecordTextReader<context::StructuredContextSummary>;
template struct json::RecordWriter<context::StructuredContextSummary>;
