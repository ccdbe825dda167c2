#pragma once
// The operations the turn loop and session recovery use to grow a context.
// The records themselves (and their JSON forms, which are persisted in
// compacted-context checkpoints) live in records/context_records.hpp; these
// are free functions so that the records stay plain data.

#include <string>
#include <string_view>
#include <vector>

#include "records/context_records.hpp"

namespace context {

using records::AgentContext;
using records::AssistantToolCall;
using records::ContextBlock;
using records::ProjectInstructions;
using records::SingleToolObservation;
using records::UserMessagePart;

// Each appends exactly one block at the end.
void push_user_message(AgentContext& context, std::string text);
// The parts' image bytes are shared with the caller, never copied.
void push_user_message_with_parts(AgentContext& context, std::string text, std::vector<UserMessagePart> parts);
void push_assistant_response(AgentContext& context, std::string text);
void push_system_instruction(AgentContext& context, std::string text);
// High priority when any observation failed, so that compaction keeps
// failures in view longer; Normal otherwise (also for no observations).
void push_tool_exchange(AgentContext& context, std::vector<AssistantToolCall> calls,
                        std::vector<SingleToolObservation> observations);

// Removes every ProjectInstruction block whose path equals `path` byte for
// byte; every other block keeps its place.
void remove_project_instruction_blocks(std::vector<ContextBlock>& blocks, std::string_view path);

}  // namespace context
