// The input token estimate: characters not bytes, images at a fixed cost,
// what is measured of each message part and tool.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "providers/chat_messages.hpp"
#include "providers/input_estimate.hpp"

namespace {

using namespace providers;

// The body must be valid JSON, because the parse result is dereferenced directly. Rows with odd
// shapes are therefore well-formed text holding values of unexpected types.
std::uint64_t estimate(std::string_view body) { return estimate_input_tokens(*json::parse_value(body)); }

// The rows work best read in pairs. A message with empty content still gives 1 while an empty list
// gives 0, so a message costs something beyond its content. Adding max_tokens and session_id to
// the "hello" body leaves it at 2, so those fields are not measured. A null tool description gives
// the same 1 as a missing one. Two images give 8208, exactly twice the 4104 of the row with a
// single one.
TEST(InputEstimate, Table) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {R"({})", 0},
        {R"({"messages":[],"tools":[]})", 0},
        {R"({"messages":[{"role":"user","content":"hello"}]})", 2},
        {R"({"messages":[{"role":"user","content":"hi"}]})", 2},
        {R"({"messages":[{"role":"user","content":""}]})", 1},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:x"}}]}]})",
         4104},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url"},{"type":"image_url"}]}]})", 8192 + 16},
        // 35 characters of two bytes each: 35 characters, not 70 bytes.
        {R"({"messages":[{"content":"ééééééééééééééééééééééééééééééééééé"}]})", 10},
        {R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","function":{"name":"read","arguments":"{}"}}]}]})",
         5},
        {R"({"tools":[{"function":{"name":"t","description":null}}]})", 1},
        {R"({"tools":[{"function":{"name":"t"}}]})", 1},
        {R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":99999999,"session_id":"long text here"})", 2},
        {R"({"messages":[1,{"role":5,"content":{"a":1},"name":null}]})", 2},
        {R"({"messages":[{"content":[{"type":"other","x":1},"bare",{"type":"text","text":7}]}]})", 8},
    };
    // The body is printed on a mismatch because the rows have no names of their own.
    for (const auto& [body, tokens] : cases) EXPECT_EQ(estimate(body), tokens) << body;
}

TEST(InputEstimate, FromMessagesAndTools) {
    EXPECT_EQ(estimate_provider_input({}, {}), 0U);
    ProviderMessage m;
    m.content = "hello";
    EXPECT_EQ(estimate_provider_input({m}, {}), 2U);
    // The image data is never measured: a large image costs what a small one does.
    ProviderMessage with_image;
    // In base64 these 100000 bytes would take 133336 characters, so any counting of the data would
    // push the result far beyond the 4104 that the table expects for a tiny image.
    with_image.parts.push_back(make_image_input("image/png", std::vector<std::uint8_t>(100000, 7)));
    EXPECT_EQ(estimate_provider_input({with_image}, {}), 4104U);
    const records::ToolDefinition tool{"t", "d", json::Value()};
    // Fragments "t", "d", "null": 8 characters, 2 tokens.
    EXPECT_EQ(estimate_provider_input({}, {tool}), 2U);
}

// Characters, eight bytes at a time where they are ASCII: long texts with
// characters of every length, and bytes that start no character, at every
// offset of those blocks.
TEST(InputEstimate, CharactersOfLongTexts) {
    // The pieces are characters of one, two, three and four bytes, a byte that can never occur in
    // UTF-8, the first two bytes of a three-byte character cut short by the digit after it, and a
    // run of ASCII. The digits and the "a" of the next round make eleven ASCII bytes in a row,
    // enough to fill a whole block at some offsets.
    const std::string pieces[] = {"a", "\u00e9", "\u20ac", "\U0001F600", "\xFF", "\xE2\x82", "0123456789"};
    // Each added 'x' moves all the pieces by one byte, so shifts 0 to 7 put every piece at every
    // position within an eight-byte block. One round is 23 bytes, not a multiple of eight, so the
    // rounds also differ in alignment among themselves.
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::string text(shift, 'x');
        for (int round = 0; round < 3; ++round) {
            for (const std::string& piece : pieces) text += piece;
        }
        // Built as a value rather than parsed from text, so the malformed bytes reach the tally
        // without having to pass the parser. The message has content and no role, which leaves
        // this text as the only one to count.
        const json::Value body(json::Object{
            {"messages", json::Array{json::Value(json::Object{{"content", json::Value(text)}})}}});
        // Decoding to code points is the slow reference count. The two must agree on malformed
        // bytes too, not just on valid characters.
        EXPECT_EQ(tally_input(body).text_characters, json::to_code_points(text).size()) << shift;
    }
}

// Read straight from the messages and tools, the tally is the one their
// request body gives.
TEST(InputEstimate, TallyOfMessagesIsTheTallyOfTheirBody) {
    const auto message = [](records::MessageRole role, std::string content) {
        ProviderMessage m;
        m.role = role;
        m.content = std::move(content);
        return m;
    };
    // Three characters in five bytes, so a tally that mixed up the two units would differ here.
    auto named = message(records::MessageRole::User, "\u00e9t\u00e9");
    named.name = "who";
    // The content is itself JSON text with a backslash in it, so its quotes and backslash need
    // escaping once more when the body is written.
    auto answer = message(records::MessageRole::Tool, R"({"a":"\n"})");
    answer.tool_call_id = "c1";
    auto calls = message(records::MessageRole::Assistant, "");
    // The second call has an empty name and empty arguments, to check that both ways of tallying
    // treat empty texts alike.
    calls.tool_calls = std::vector<records::AssistantToolCall>{{"c1", "read", R"({"p":1})"}, {"c2", "", ""}};
    auto calls_with_text = calls;
    calls_with_text.content = "let me look";
    auto images = message(records::MessageRole::User, "see");
    images.parts = {make_image_input("image/png", {1}), make_image_input("image/jpeg", {2, 3})};
    auto stray_parts = images;
    stray_parts.role = records::MessageRole::Assistant;  // parts of other roles are not sent
    const std::vector<std::pair<const char*, std::vector<ProviderMessage>>> message_cases = {
        {"none", {}},
        {"plain", {message(records::MessageRole::System, "sys"), message(records::MessageRole::User, "")}},
        {"named", {named}},
        {"tool answer", {answer}},
        {"calls, no text", {calls}},
        {"calls with text", {calls_with_text}},
        {"images", {images}},
        {"stray parts", {stray_parts}},
    };
    // The tools cover parameters that are null, a plain string and an object.
    const std::vector<std::pair<const char*, std::vector<records::ToolDefinition>>> tool_cases = {
        {"no tools", {}},
        {"tools", {{"t", "d", json::Value()}, {"u", "", json::Value("text")},
                   {"v", "x", json::Value(json::Object{{"type", "object"}})}}},
    };
    for (const auto& [name, messages] : message_cases) {
        for (const auto& [tools_name, tools] : tool_cases) {
            const json::Value body(json::Object{{"messages", provider_messages_to_json(messages)},
                                                {"tools", tool_definitions_to_json(tools)}});
            // Whole tallies are compared rather than token estimates, since rounding hides small
            // differences: "hi" and "hello" both come to 2 tokens in the table above.
            EXPECT_EQ(tally_provider_input(messages, tools), tally_input(body)) << name << ", " << tools_name;
        }
    }
}

// A message is measured without its content written out: the sizes must be
// those of the texts that are written, whatever the content holds.
TEST(InputEstimate, AMessageMeasuredWithoutItsContentWrittenHasTheSizeOfItsTexts) {
    std::string mixed;
    // Each round is 27 bytes but 21 characters, 1080 bytes in all. It mixes quotes, a backslash, a
    // tab and a newline, a control character with no short escape in JSON, and characters of two
    // to four bytes, so escaped size, byte count and character count all differ.
    for (int i = 0; i < 40; ++i) mixed += "line \"q\" back\\ \x01\t\u00e9\u20ac\U0001F600\n";
    const auto message = [](records::MessageRole role, std::string content) {
        ProviderMessage m;
        m.role = role;
        m.content = std::move(content);
        return m;
    };
    // Escaping happens twice here: a newline becomes \n in the inner text, and that backslash is
    // escaped again when the message is written.
    auto answer = message(records::MessageRole::Tool, json::write_compact(json::Value(json::Object{{"content", mixed}})));
    answer.tool_call_id = "c1";
    auto calls = message(records::MessageRole::Assistant, mixed);
    calls.tool_calls = std::vector<records::AssistantToolCall>{{"c1", "read", R"({"p":"\n"})"}};
    auto no_text_calls = calls;
    no_text_calls.content.clear();
    auto images = message(records::MessageRole::User, mixed);
    images.parts = {make_image_input("image/png", {1})};
    // Long content with nothing to escape, the counterpart to the mixed text.
    auto named = message(records::MessageRole::System, std::string(300, 'a'));
    named.name = "who";
    const std::vector<std::pair<const char*, ProviderMessage>> cases = {
        {"short", message(records::MessageRole::User, "hi \"there\"")},
        {"empty", message(records::MessageRole::User, "")},
        {"plain, long", named},
        {"escapes and non-ASCII, long", message(records::MessageRole::Assistant, mixed)},
        {"tool answer", answer},
        {"calls with text", calls},
        {"calls without text", no_text_calls},
        {"image parts", images},
    };
    // One buffer serves all the cases and is not cleared between them here, so a size that
    // depended on what an earlier message left behind would show up as a mismatch.
    std::string scratch;
    for (const auto& [name, m] : cases) {
        const MessageSize size = message_size(m, scratch);
        json::Writer body(json::Layout::Compact);
        write_provider_message(body, m);
        // The expected size is that of the message really written out, in bytes and with its
        // escapes.
        EXPECT_EQ(size.body_bytes, body.text().size()) << name;
        PartSize direct;
        // The second size is checked against the text of serialize(), not against the body written
        // above, so the two expectations are independent of each other.
        direct.count(m.serialize());
        EXPECT_EQ(size.direct, direct) << name;
    }
}

}  // namespace
