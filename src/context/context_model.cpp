/*
 * Builds up a context's history block by block and drops project instructions that match a path.
 * Texts, calls and observations arrive by value and are moved into the new block. Call order
 * becomes block order, and compaction depends on it: the last UserMessage marks where the request
 * in progress starts, and the exchanges after it count as active.
 */
#include "context/context_model.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace context {

void push_user_message(AgentContext& context, std::string text) {
    context.blocks.push_back(ContextBlock{ContextBlock::UserMessage{.content = std::move(text), .parts = {}}});
}

void push_user_message_with_parts(AgentContext& context, std::string text, std::vector<UserMessagePart> parts) {
    context.blocks.push_back(
        ContextBlock{ContextBlock::UserMessage{.content = std::move(text), .parts = std::move(parts)}});
}

void push_assistant_response(AgentContext& context, std::string text) {
    context.blocks.push_back(ContextBlock{ContextBlock::AssistantResponse{.text = std::move(text)}});
}

void push_system_instruction(AgentContext& context, std::string text) {
    context.blocks.push_back(ContextBlock{ContextBlock::System{.instruction = std::move(text)}});
}

void push_tool_exchange(AgentContext& context, std::vector<AssistantToolCall> calls,
                        std::vector<SingleToolObservation> observations) {
    // Has to be read before the observations are moved into the block, as the moved-from vector is
    // empty and a failed call would then get Normal priority.
    const bool any_failed =
        std::ranges::any_of(observations, [](const SingleToolObservation& o) { return o.is_error; });
    context.blocks.push_back(ContextBlock{ContextBlock::ToolExchange{
        .assistant_calls = std::move(calls),
        .observations = std::move(observations),
        .priority = any_failed ? records::ContextPriority::High : records::ContextPriority::Normal,
    }});
}

void remove_project_instruction_blocks(std::vector<ContextBlock>& blocks, std::string_view path) {
    std::erase_if(blocks, [path](const ContextBlock& block) {
        // Null for a block of another kind, so such a block is kept without its path being looked
        // at.
        const auto* instruction = std::get_if<ContextBlock::ProjectInstruction>(&block.kind);
        return instruction != nullptr && instruction->instructions.path == path;
    });
}

}  // namespace context
