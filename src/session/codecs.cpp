// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "session/queue_records.hpp"
#include "session/report.hpp"
#include "session/telemetry.hpp"

template struct json::RecordValueReader<session::QueuedPromptMetadata>;
template struct json::RecordValueWriter<session::QueuedPromptMetadata>;
template struct json::RecordValueReader<session::QueuedPromptRecord>;
template struct json::RecordValueWriter<session::QueuedPromptRecord>;
template struct json::RecordWriter<session::TaskReport>;
template struct json::RecordValueWriter<session::SkillEventRecord>;
template struct json::RecordValueWriter<session::SizeEstimate>;
template struct json::RecordValueWriter<session::RequestSizeEstimates>;
template struct json::RecordValueWriter<session::PrecedingToolCall>;
template struct json::RecordValueWriter<session::ModelInvocationStarted>;
template struct json::RecordValueWriter<session::ModelInvocationUsage>;
template struct json::RecordValueWriter<session::GeneratedContentEstimates>;
template struct json::RecordValueWriter<session::ModelInvocationFinished>;
template struct json::RecordValueWriter<session::ToolInvocationStarted>;
template struct json::RecordValueWriter<session::ToolInvocationFinished>;
template struct json::RecordValueWriter<session::ContextSizeEstimate>;
