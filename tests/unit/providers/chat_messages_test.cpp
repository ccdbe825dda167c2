// A conversation context as chat messages, and their request JSON.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "providers/chat_messages.hpp"

namespace {

using namespace providers;
using records::ContextBlock;
using records::MessageRole;

std::string request_json(const std::vector<ProviderMessage>& messages) {
    return json::write_compact(json::Value(provider_messages_to_json(messages)));
}

TEST(ChatMessages, EmptyContext) {
    const auto messages = to_provider_messages(records::AgentContext{});
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(request_json(messages), R"([{"content":"","role":"system"}])");
}

TEST(ChatMessages, ContextToMessages) {
    records::AgentContext context;
    context.system_instruction = "sys";
    context.project_instructions = records::ProjectInstructions{"root rules", std::string(64, 'a'), "AGENTS.md", false, 10};
    const auto png = make_image_input("image/png", {0x89, 'P', 'N', 'G'});
    context.blocks = {
        {ContextBlock::ProjectInstruction{{"sub rules", std::string(64, 'b'), "sub/AGENTS.md", false, 9}}},
        {ContextBlock::System{"extra"}},
        {ContextBlock::UserMessage{"", {png}}},
        {ContextBlock::AssistantResponse{"answer"}},
        {ContextBlock::ToolExchange{{{"A", "read", "{\"p\":1}"}, {"B", "list", "not json"}},
                                    {{"B", "list", json::Value("done"), false, std::nullopt},
                                     {"A", "read", json::Value(json::Object{{"z", 1}, {"a", 2}}), false, std::nullopt}},
                                    records::ContextPriority::Normal}},
        {ContextBlock::ToolExchange{{}, {{"C", "x", json::Value(), false, std::nullopt}}, records::ContextPriority::High}},
        {ContextBlock::UserMessage{"plain", {}}},
    };
    const auto messages = to_provider_messages(context);
    ASSERT_EQ(messages.size(), 12U);
    // The image bytes are shared, not copied.
    EXPECT_EQ(messages[4].parts.at(0).bytes.get(), png.bytes.get());
    EXPECT_EQ(messages[7].content, "\"done\"");
    EXPECT_EQ(messages[7].content.size(), 6U);
    EXPECT_EQ(request_json(messages),
              R"([{"content":"sys","role":"system"},)"
              R"({"content":"[Workspace Root AGENTS.md]\nroot rules","role":"system"},)"
              R"({"content":"[Project AGENTS.md: sub/AGENTS.md]\nsub rules","role":"system"},)"
              R"({"content":"extra","role":"system"},)"
              R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"}],"role":"user"},)"
              R"({"content":"answer","role":"assistant"},)"
              R"({"content":null,"role":"assistant","tool_calls":[)"
              R"({"function":{"arguments":"{\"p\":1}","name":"read"},"id":"A","type":"function"},)"
              R"({"function":{"arguments":"not json","name":"list"},"id":"B","type":"function"}]},)"
              R"({"content":"\"done\"","role":"tool","tool_call_id":"B"},)"
              R"({"content":"{\"a\":2,\"z\":1}","role":"tool","tool_call_id":"A"},)"
              R"({"content":null,"role":"assistant","tool_calls":[]},)"
              R"({"content":"null","role":"tool","tool_call_id":"C"},)"
              R"({"content":"plain","role":"user"}])");
}

TEST(ChatMessages, DirectFormAndTools) {
    ProviderMessage m;
    m.role = MessageRole::Assistant;
    m.content = "x";
    m.parts.push_back(make_image_input("image/png", {1}));
    m.tool_calls = std::vector<records::AssistantToolCall>{{"i", "n", "a"}};
    EXPECT_EQ(m.serialize(), R"({"role":"assistant","content":"x","tool_calls":[{"id":"i","name":"n","arguments":"a"}]})");
    // Parts of a message of another role are not written.
    m.tool_calls.reset();
    EXPECT_EQ(json::write_compact(provider_message_to_json(m)), R"({"content":"x","role":"assistant"})");
    m.name = "who";
    EXPECT_EQ(json::write_compact(provider_message_to_json(m)), R"({"content":"x","name":"who","role":"assistant"})");

    const records::ToolDefinition tool{"t", "d", json::Value(json::Object{{"type", "object"}})};
    EXPECT_EQ(tool.serialize(), R"({"name":"t","description":"d","parameters":{"type":"object"}})");
    EXPECT_EQ(json::write_compact(tool_definition_to_json(tool)),
              R"({"function":{"description":"d","name":"t","parameters":{"type":"object"}},"type":"function"})");
}

// The body written in one pass is the body a generic object of all its
// members would write, wherever the other members' keys fall around
// "messages" and "tools".
TEST(ChatMessages, RequestBodyKeepsTheKeysInByteOrder) {
    ProviderMessage m;
    m.content = "hi";
    const std::vector<ProviderMessage> messages = {m};
    const std::vector<records::ToolDefinition> tools = {{"t", "d", json::Value(json::Object{{"type", "object"}})}};
    const std::vector<std::vector<std::string>> key_sets = {
        {}, {"a"}, {"max_tokens", "model"}, {"messagez", "n", "toolz"}, {"tool", "z"}, {"a", "m", "t", "u"},
    };
    for (const auto& keys : key_sets) {
        for (const bool with_tools : {false, true}) {
            json::Object fields;
            for (const std::string& key : keys) fields.set(key, key.size());
            json::Object whole = fields;
            whole.set("messages", provider_messages_to_json(messages));
            if (with_tools) whole.set("tools", tool_definitions_to_json(tools));
            const auto* offered = with_tools ? &tools : nullptr;
            json::Writer w(json::Layout::Compact);
            write_chat_request_body(w, fields, messages, offered);
            EXPECT_EQ(w.text(), json::write_compact(json::Value(std::move(whole))))
                << keys.size() << " keys, tools " << with_tools;
            // Handed over, the messages are written alike and let go.
            auto handed = messages;
            json::Writer consumed(json::Layout::Compact);
            write_chat_request_body(consumed, fields, std::move(handed), offered);
            EXPECT_EQ(consumed.text(), w.text()) << keys.size() << " keys, tools " << with_tools;
            EXPECT_TRUE(handed.empty());
            // The tools' array written once stands for writing them again.
            if (with_tools) {
                json::Writer lent(json::Layout::Compact);
                write_chat_request_body(lent, fields, messages, offered, written_tools(tools).array);
                EXPECT_EQ(lent.text(), w.text()) << keys.size() << " keys";
            }
        }
    }
}

// A turn lends its requests the texts of the tool results it sent before.
// Step after step, as results come, are shortened and drop out, each body
// must be the one written afresh, and a result no longer sent must not be
// kept alive by those texts.
TEST(ChatMessages, ResultTextsKeptBetweenStepsGiveTheBodyWrittenAfresh) {
    const auto text_held = [](std::string_view text) {
        auto shared = std::shared_ptr<char[]>(new char[text.size()]);
        std::copy(text.begin(), text.end(), shared.get());
        return records::ToolContent::compact_text(std::shared_ptr<const char>(shared, shared.get()), text.size());
    };
    const auto exchange = [](std::string id, records::ToolContent content) {
        return ContextBlock{ContextBlock::ToolExchange{{{id, "read", "{}"}},
                                                       {{id, "read", std::move(content), false, std::nullopt}},
                                                       records::ContextPriority::Normal}};
    };
    records::AgentContext context;
    context.system_instruction = "sys";
    std::weak_ptr<const void> big_held;
    {
        const records::ToolContent big(json::Value(json::Object{{"content", std::string(5000, '\n') + "\"end\""}}));
        big_held = big.held();
        context.blocks = {{ContextBlock::UserMessage{"go", {}}}, exchange("A", big),
                          exchange("B", text_held(R"({"x":[1,-0.0]})")), exchange("C", records::ToolContent()),
                          exchange("D", big), {ContextBlock::AssistantResponse{"ok"}}};
    }
    // Two results held as texts that start at one address: "1" and "12".
    const auto digits = std::make_shared<const std::string>("12");
    const std::shared_ptr<const char> start(digits, digits->data());
    context.blocks.push_back(exchange("F", records::ToolContent::compact_text(start, 1)));
    context.blocks.push_back(exchange("G", records::ToolContent::compact_text(start, 2)));
    // Large results that hold their compact text, with and without the value.
    const json::Value large(json::Object{{"content", "\"\\\n" + std::string(20'000, 'q')}});
    context.blocks.push_back(exchange("H", records::ToolContent::with_compact_text(large)));
    context.blocks.push_back(exchange("I", text_held(json::write_compact(large))));
    const json::Object fields{{"model", "m"}, {"stream", true}};

    ToolResultTexts kept;
    const auto same_as_afresh = [&](std::string_view step) {
        json::Writer afresh(json::Layout::Compact);
        write_chat_request_body(afresh, fields, context, nullptr);
        json::Writer lent(json::Layout::Compact);
        write_chat_request_body(lent, fields, context, nullptr, {}, &kept);
        EXPECT_EQ(lent.text(), afresh.text()) << step;
    };
    same_as_afresh("first");
    same_as_afresh("again, all kept");

    // An exchange whose result stays while its call, its result's call id or
    // its number of results changes (a result alone, its call unchanged),
    // each sent again once kept; and a result held as text at the same
    // address but longer.
    const auto exchange_at = [&](std::size_t index) -> ContextBlock::ToolExchange& {
        return std::get<ContextBlock::ToolExchange>(context.blocks[index].kind);
    };
    exchange_at(2).assistant_calls[0].arguments = R"({"path":"b"})";
    same_as_afresh("arguments changed");
    same_as_afresh("arguments changed, kept");
    exchange_at(2).observations[0].call_id = "B2";
    same_as_afresh("result's call id changed");
    same_as_afresh("result's call id changed, kept");
    exchange_at(2).observations.push_back({"B3", "read", json::Value("second"), false, std::nullopt});
    same_as_afresh("a result added");
    same_as_afresh("a result added, kept");
    const auto other_digits = std::make_shared<const std::string>("34");
    const std::shared_ptr<const char> other_start(other_digits, other_digits->data());
    context.blocks.push_back(exchange("J", records::ToolContent::compact_text(other_start, 1)));
    same_as_afresh("a result held as text");
    exchange_at(context.blocks.size() - 1).observations[0].content =
        records::ToolContent::compact_text(other_start, 2);
    same_as_afresh("the same address, a longer text");
    context.blocks.pop_back();

    // A result shortened in place of the old one, a new one, one dropped.
    auto& shortened = std::get<ContextBlock::ToolExchange>(context.blocks[2].kind).observations[0].content;
    const std::weak_ptr<const void> replaced = shortened.held();
    shortened = json::Value(json::Object{{"note", "shortened"}});
    context.blocks.push_back(exchange("E", json::Value("tab\there")));
    context.blocks.erase(context.blocks.begin() + 1);
    same_as_afresh("changed");
    EXPECT_TRUE(replaced.expired());

    // The last block that sends the large result goes.
    EXPECT_FALSE(big_held.expired());
    context.blocks.erase(context.blocks.begin() + 3);
    same_as_afresh("large result gone");
    EXPECT_TRUE(big_held.expired());
    context.blocks.clear();
    same_as_afresh("no block left");
}

}  // namespace
