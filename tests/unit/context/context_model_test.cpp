/*
 * Checks the functions that append blocks to an AgentContext and remove them, reading each result
 * back through the variant in a block's kind. The tests cover the priority given to tool
 * exchanges, the order of appended blocks, image parts under copying and JSON, and removal by
 * path.
 */
#include "context/context_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace {

using records::ContextPriority;

records::SingleToolObservation observation(bool is_error) {
    return {.call_id = "c", .tool_name = "read_file", .content = json::Value(), .is_error = is_error,
            .content_hash = std::nullopt};
}

// Pushes one exchange onto an empty context and reads back the priority the push chose, since
// callers pass none.
ContextPriority pushed_priority(std::vector<records::SingleToolObservation> observations) {
    context::AgentContext ctx;
    context::push_tool_exchange(ctx, {}, std::move(observations));
    return std::get<context::ContextBlock::ToolExchange>(ctx.blocks.back().kind).priority;
}

TEST(ContextModel, ToolExchangePriorityFollowsFailures) {
    EXPECT_EQ(pushed_priority({}), ContextPriority::Normal);
    EXPECT_EQ(pushed_priority({observation(false), observation(false)}), ContextPriority::Normal);
    // One failure between two successes is enough for High; an empty list has no failure and stays
    // Normal.
    EXPECT_EQ(pushed_priority({observation(false), observation(true), observation(false)}), ContextPriority::High);
}

TEST(ContextModel, PushesAppendInOrder) {
    context::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "hi");
    context::push_system_instruction(ctx, "mode");
    context::push_assistant_response(ctx, "done");
    ASSERT_EQ(ctx.blocks.size(), 3U);
    EXPECT_EQ(std::get<context::ContextBlock::UserMessage>(ctx.blocks[0].kind).content, "hi");
    EXPECT_EQ(std::get<context::ContextBlock::System>(ctx.blocks[1].kind).instruction, "mode");
    EXPECT_EQ(std::get<context::ContextBlock::AssistantResponse>(ctx.blocks[2].kind).text, "done");
}

TEST(ContextModel, ImagePartsAreSharedByCopiesAndDroppedByJson) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    context::AgentContext ctx;
    context::push_user_message_with_parts(ctx, "look", {{"image/png", bytes}, {"image/jpeg", bytes}});
    const context::AgentContext copy = ctx;
    const auto& parts = std::get<context::ContextBlock::UserMessage>(copy.blocks[0].kind).parts;
    ASSERT_EQ(parts.size(), 2U);
    // Equal pointers show that neither the push nor the copy of the context duplicated the image
    // bytes.
    EXPECT_EQ(parts[0].bytes.get(), bytes.get());

    // JSON keeps the text but not the images, so a block read back has lost them while the copy in
    // memory still has both.
    auto back = json::read<context::ContextBlock>(json::to_value(copy.blocks[0]));
    ASSERT_TRUE(back.has_value());
    const auto& message = std::get<context::ContextBlock::UserMessage>(back->kind);
    EXPECT_EQ(message.content, "look");
    EXPECT_TRUE(message.parts.empty());
}

context::ContextBlock instruction_block(std::string path) {
    return context::ContextBlock{context::ContextBlock::ProjectInstruction{
        .instructions = {.content = "x", .content_hash = "h", .path = std::move(path), .truncated = false,
                         .original_size = 1}}};
}

TEST(ContextModel, RemoveProjectInstructionBlocksMatchesPathExactly) {
    context::AgentContext ctx;
    ctx.blocks.push_back(instruction_block("src/AGENTS.md"));
    context::push_system_instruction(ctx, "between");
    ctx.blocks.push_back(instruction_block("src/AGENTS.md"));
    ctx.blocks.push_back(instruction_block("lib/AGENTS.md"));

    // A trailing slash makes another path, so nothing is removed. The call works on a copy,
    // leaving ctx.blocks whole for the next one.
    auto untouched = ctx.blocks;
    context::remove_project_instruction_blocks(untouched, "src/AGENTS.md/");
    EXPECT_EQ(untouched, ctx.blocks);

    context::remove_project_instruction_blocks(ctx.blocks, "src/AGENTS.md");
    // Both blocks for the path go, although a system block stands between them, and the two left
    // keep their order.
    ASSERT_EQ(ctx.blocks.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<context::ContextBlock::System>(ctx.blocks[0].kind));
    EXPECT_EQ(ctx.blocks[1], instruction_block("lib/AGENTS.md"));
}

}  // namespace
