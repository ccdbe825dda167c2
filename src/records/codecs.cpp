// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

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

template struct json::RecordTextReader<records::ContextFileFinding>;
template struct json::RecordWriter<records::ContextFileFinding>;
template struct json::RecordValueReader<records::ProjectInstructions>;
template struct json::RecordWriter<records::ProjectInstructions>;
template struct json::RecordValueWriter<records::ProjectInstructions>;
template struct json::RecordValueReader<records::AssistantToolCall>;
template struct json::RecordWriter<records::AssistantToolCall>;
template struct json::RecordValueWriter<records::AssistantToolCall>;
template struct json::RecordValueReader<records::SingleToolObservation>;
template struct json::RecordWriter<records::SingleToolObservation>;
template struct json::RecordValueWriter<records::SingleToolObservation>;
template struct json::RecordValueReader<records::DetailedUsage>;
template struct json::RecordWriter<records::DetailedUsage>;
template struct json::RecordValueWriter<records::DetailedUsage>;
template struct json::RecordValueReader<records::ContextBlock::System>;
template struct json::RecordWriter<records::ContextBlock::System>;
template struct json::RecordValueWriter<records::ContextBlock::System>;
template struct json::RecordValueReader<records::ContextBlock::ProjectInstruction>;
template struct json::RecordWriter<records::ContextBlock::ProjectInstruction>;
template struct json::RecordValueWriter<records::ContextBlock::ProjectInstruction>;
template struct json::RecordValueReader<records::ContextBlock::UserMessage>;
template struct json::RecordWriter<records::ContextBlock::UserMessage>;
template struct json::RecordValueWriter<records::ContextBlock::UserMessage>;
template struct json::RecordValueReader<records::ContextBlock::AssistantResponse>;
template struct json::RecordWriter<records::ContextBlock::AssistantResponse>;
template struct json::RecordValueWriter<records::ContextBlock::AssistantResponse>;
template struct json::RecordValueReader<records::ContextBlock::ToolExchange>;
template struct json::RecordWriter<records::ContextBlock::ToolExchange>;
template struct json::RecordValueWriter<records::ContextBlock::ToolExchange>;
template struct json::RecordWriter<records::AgentContext>;
template struct json::RecordValueReader<records::ModelReasoningCapabilities>;
template struct json::RecordWriter<records::ModelReasoningCapabilities>;
template struct json::RecordValueWriter<records::ModelReasoningCapabilities>;
template struct json::RecordValueReader<records::ModelCapabilityMetadata>;
template struct json::RecordWriter<records::ModelCapabilityMetadata>;
template struct json::RecordValueWriter<records::ModelCapabilityMetadata>;
template struct json::RecordValueReader<records::MoradelGatewayConfig>;
template struct json::RecordValueWriter<records::MoradelGatewayConfig>;
template struct json::RecordValueReader<records::CustomOpenAiConfig>;
template struct json::RecordValueWriter<records::CustomOpenAiConfig>;
template struct json::RecordValueReader<records::NonSecretConfig>;
template struct json::RecordValueWriter<records::NonSecretConfig>;
template struct json::RecordTextReader<records::QaBudgetConfig>;
template struct json::RecordWriter<records::QaBudgetConfig>;
template struct json::RecordTextReader<records::RequestRecord>;
template struct json::RecordWriter<records::RequestRecord>;
template struct json::RecordTextReader<records::SessionEvent>;
template struct json::RecordWriter<records::SessionEvent>;
template struct json::RecordValueWriter<records::SessionEvent>;
template struct json::RecordTextReader<records::SessionMetadata>;
template struct json::RecordWriter<records::SessionMetadata>;
template struct json::RecordValueWriter<records::SessionMetadata>;
template struct json::RecordValueWriter<records::TurnMetrics>;
template struct json::RecordTextReader<records::InstallProvenance>;
template struct json::RecordWriter<records::InstallProvenance>;
template struct json::RecordValueWriter<records::InstallProvenance>;
template struct json::RecordTextReader<records::PersistedSkillState>;
template struct json::RecordWriter<records::PersistedSkillState>;
template struct json::RecordTextReader<records::SkillManagementState>;
template struct json::RecordWriter<records::SkillManagementState>;
template struct json::RecordValueWriter<records::SkillManifest>;
template struct json::RecordValueWriter<records::SkillVersion>;
template struct json::RecordValueWriter<records::SkillSource::GitHub>;
template struct json::RecordValueWriter<records::SkillSource::BuiltIn>;
template struct json::RecordWriter<records::InstallResult::AlreadyInstalled>;
template struct json::RecordValueWriter<records::InstallResult::AlreadyInstalled>;
template struct json::RecordWriter<records::UpdateResult::Updated>;
template struct json::RecordValueWriter<records::UpdateResult::Updated>;
template struct json::RecordTextReader<records::SseFunction>;
template struct json::RecordTextReader<records::SseToolCall>;
template struct json::RecordTextReader<records::SseDelta>;
template struct json::RecordTextReader<records::SseChoice>;
template struct json::RecordTextReader<records::SsePromptDetails>;
template struct json::RecordTextReader<records::SseCompletionDetails>;
template struct json::RecordTextReader<records::SseUsage>;
template struct json::RecordTextReader<records::SseChunk>;
template struct json::RecordWriter<records::ToolDefinition>;
template struct json::RecordValueReader<records::ReadFileInput>;
template struct json::RecordValueReader<records::ReadFilesInput>;
template struct json::RecordValueReader<records::WriteFileInput>;
template struct json::RecordValueReader<records::TextReplacement>;
template struct json::RecordValueReader<records::FileEditRequest>;
template struct json::RecordValueReader<records::ApplyEditsRequest>;
template struct json::RecordValueReader<records::ListFilesInput>;
template struct json::RecordValueReader<records::SearchTextInput>;
template struct json::RecordValueReader<records::RunCommandInput>;
template struct json::RecordValueReader<records::GitStatusInput>;
template struct json::RecordValueReader<records::GitDiffInput>;
