// The readers and writers of this folder's records that the program uses,
// compiled once here. The headers declare them extern, so a file that
// reads or writes a record calls this copy instead of compiling its own.

#include "protocol/initialize_params.hpp"
#include "protocol/message.hpp"
#include "protocol/provider_params.hpp"
#include "protocol/qa_budget_params.hpp"
#include "protocol/session_params.hpp"
#include "protocol/skill_params.hpp"
#include "protocol/turn_params.hpp"

template struct json::RecordValueReader<protocol::InitializeParams>;
template struct json::RecordValueReader<protocol::ProtocolError>;
template struct json::RecordWriter<protocol::ProtocolError>;
template struct json::RecordValueReader<protocol::ProtocolRequest>;
template struct json::RecordValueReader<protocol::ProtocolResponse>;
template struct json::RecordValueReader<protocol::ProtocolEvent>;
template struct json::RecordValueReader<protocol::ProviderModelsParams>;
template struct json::RecordValueReader<protocol::ProviderConfigureParams>;
template struct json::RecordValueReader<protocol::QaBudgetEnableParams>;
template struct json::RecordValueReader<protocol::QaBudgetScopeParams>;
template struct json::RecordValueReader<protocol::QaBudgetAuthorizationParams>;
template struct json::RecordValueReader<protocol::SessionCreateParams>;
template struct json::RecordValueReader<protocol::SessionOpenParams>;
template struct json::RecordValueReader<protocol::SessionRenameParams>;
template struct json::RecordValueReader<protocol::SessionDeleteParams>;
template struct json::RecordValueReader<protocol::SessionContextBudgetParams>;
template struct json::RecordValueReader<protocol::SessionCompactParams>;
template struct json::RecordValueReader<protocol::QueueListParams>;
template struct json::RecordValueReader<protocol::QueueEditParams>;
template struct json::RecordValueReader<protocol::QueueReorderParams>;
template struct json::RecordValueReader<protocol::QueueRemoveParams>;
template struct json::RecordValueReader<protocol::QueueRetryParams>;
template struct json::RecordValueReader<protocol::QueueSteerParams>;
template struct json::RecordValueReader<protocol::TurnSteerParams>;
template struct json::RecordValueReader<protocol::ApprovalRespondParams>;
template struct json::RecordValueReader<protocol::UserInputRespondParams>;
template struct json::RecordValueReader<protocol::SkillManagementTarget>;
template struct json::RecordValueReader<protocol::SkillManagementParams>;
template struct json::RecordValueReader<protocol::SkillListParams>;
template struct json::RecordValueReader<protocol::GitHubSkillSourceParams>;
template struct json::RecordValueReader<protocol::SkillUpdateParams>;
template struct json::RecordValueReader<protocol::SkillInstallParams>;
template struct json::RecordValueReader<protocol::SkillInspectParams>;
template struct json::RecordValueReader<protocol::SkillCancelParams>;
template struct json::RecordValueReader<protocol::AttachmentReference>;
template struct json::RecordWriter<protocol::AttachmentReference>;
template struct json::RecordValueWriter<protocol::AttachmentReference>;
template struct json::RecordValueReader<protocol::TurnContinuation>;
template struct json::RecordWriter<protocol::TurnContinuation>;
template struct json::RecordValueWriter<protocol::TurnContinuation>;
template struct json::RecordValueReader<protocol::TurnSettings>;
template struct json::RecordWriter<protocol::TurnSettings>;
template struct json::RecordValueWriter<protocol::TurnSettings>;
template struct json::RecordValueReader<protocol::TurnStartParams>;
template struct json::RecordValueWriter<protocol::TurnStartParams>;
template struct json::RecordValueWriter<protocol::ToolCallStatePayload>;
template struct json::RecordValueWriter<protocol::ProcessCleanupData>;
