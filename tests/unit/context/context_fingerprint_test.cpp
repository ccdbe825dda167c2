/*
 * Checks that a context's fingerprint is SipHash13 over one JSON text holding the context and its
 * tools, and that a change to either alters it.
 */
#include "context/context_fingerprint.hpp"

#include <gtest/gtest.h>

#include <highwayhash/sip_hash.h>

#include "context/context_model.hpp"

namespace {

TEST(ContextFingerprint, IsSipHash13OfTheContextAndToolsText) {
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "hi");
    const context::ToolDefinitions tools{{.name = "t", .description = "d", .parameters = json::Value()}};
    // The context comes first and the tool list second in a two-element array without spaces. The
    // literal below pins that text, because the hash depends on its exact bytes and their order.
    const std::string text = "[" + ctx.serialize() + "," + json::write_compact(tools) + "]";
    EXPECT_EQ(text, R"([{"system_instruction":"sys","project_instructions":null,"blocks":[{"UserMessage":{"content":"hi"}}]},)"
                    R"([{"name":"t","description":"d","parameters":null}]])");
    HH_ALIGNAS(16) const highwayhash::HH_U64 key[2] = {0, 0};
    EXPECT_EQ(context::context_fingerprint(ctx, tools), highwayhash::SipHash13(key, text.data(), text.size()));

    const auto before = context::context_fingerprint(ctx, tools);
    EXPECT_NE(context::context_fingerprint(ctx, {}), before);
    context::push_assistant_response(ctx, "x");
    EXPECT_NE(context::context_fingerprint(ctx, tools), before);
}

}  // namespace
