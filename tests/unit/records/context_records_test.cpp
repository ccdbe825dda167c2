// Context, history and usage records: the exact compact texts that the
// context fingerprint and the summary requests depend on, the generic-value
// forms that go into journal payloads, and how session recovery reads them
// back (tagged blocks, object and array forms, refusals).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/context_records.hpp"
#include "support/read_outcome.hpp"

namespace {

using namespace records;
using test_support::kOk;
using test_support::read_via_value;
using test_support::value_outcome;

// Pins the JSON form of the context records by comparing with literal texts. The write tests set
// serialize(), which follows declaration order, beside the generic value, whose keys come out
// sorted, and require write_in_key_order to match the sorted text. The ToolContent tests hold one
// result as a tree, as compact text or as both and expect the same reading from each, with copies
// sharing storage. The read tests start from JSON text and compare either the record or the exact
// refusal message. The sample builders serve both directions, so changing one alters expected
// texts in several tests.
const std::string kKinds = "one of `System`, `ProjectInstruction`, `UserMessage`, `AssistantResponse`, `ToolExchange`";

// The size of 10 is the byte length of the content, line feed included. The expected texts below
// rebuild the hash as 64 letters a and spell out the other fields, so they must be changed
// together with this record.
ProjectInstructions sample_instructions() {
    return ProjectInstructions{
        .content = "Use tabs.\n",
        .content_hash = std::string(64, 'a'),
        .path = "sub/AGENTS.md",
        .truncated = false,
        .original_size = 10,
    };
}

// One call and its observation, joined by the id c1. The content object is given with "text"
// before "Lines" and is expected back with "Lines" first, which shows that its keys are sorted
// even where the record around it keeps declaration order.
ContextBlock sample_exchange() {
    return ContextBlock{ContextBlock::ToolExchange{
        .assistant_calls = {{.id = "c1", .name = "read_file", .arguments = R"({"path":"a"})"}},
        .observations = {{.call_id = "c1",
                          .tool_name = "read_file",
                          .content = json::Value(json::Object{{"text", "hi"}, {"Lines", 1}}),
                          .is_error = false,
                          .content_hash = "h"}},
        .priority = ContextPriority::High,
    }};
}

// The two expected texts are owned strings, not views, because some rows join literals with a hash
// built at run time; a view of such a temporary would dangle once the row was made.
struct WriteRow {
    std::string_view what;
    ContextBlock block;
    std::string direct;  // serialize(): declaration order
    std::string sorted;  // the generic value written compactly
};

TEST(RecordsContextWrite, BlocksInBothForms) {
    // The two texts differ only where declaration order is not already sorted order: the project
    // instruction, where original_size moves ahead of path, and the filled exchange, where
    // arguments moves ahead of id and content ahead of tool_name. The other rows have the same
    // text twice.
    const WriteRow rows[] = {
        {"system", ContextBlock{ContextBlock::System{"x"}}, R"({"System":{"instruction":"x"}})",
         R"({"System":{"instruction":"x"}})"},
        {"project instruction", ContextBlock{ContextBlock::ProjectInstruction{sample_instructions()}},
         R"({"ProjectInstruction":{"instructions":{"content":"Use tabs.\n","content_hash":")" + std::string(64, 'a') +
             R"(","path":"sub/AGENTS.md","truncated":false,"original_size":10}}})",
         R"({"ProjectInstruction":{"instructions":{"content":"Use tabs.\n","content_hash":")" + std::string(64, 'a') +
             R"(","original_size":10,"path":"sub/AGENTS.md","truncated":false}}})"},
        {"user message", ContextBlock{ContextBlock::UserMessage{.content = "hi \"you\"", .parts = {}}},
         R"({"UserMessage":{"content":"hi \"you\""}})", R"({"UserMessage":{"content":"hi \"you\""}})"},
        {"assistant response", ContextBlock{ContextBlock::AssistantResponse{"done"}},
         R"({"AssistantResponse":{"text":"done"}})", R"({"AssistantResponse":{"text":"done"}})"},
        {"empty exchange",
         ContextBlock{ContextBlock::ToolExchange{.assistant_calls = {}, .observations = {}, .priority = ContextPriority::Pinned}},
         R"({"ToolExchange":{"assistant_calls":[],"observations":[],"priority":"Pinned"}})",
         R"({"ToolExchange":{"assistant_calls":[],"observations":[],"priority":"Pinned"}})"},
        // The observation's content is a generic value: its keys are sorted
        // in both forms.
        {"exchange", sample_exchange(),
         R"({"ToolExchange":{"assistant_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}"}],)"
         R"("observations":[{"call_id":"c1","tool_name":"read_file","content":{"Lines":1,"text":"hi"},"is_error":false,)"
         R"("content_hash":"h"}],"priority":"High"}})",
         R"({"ToolExchange":{"assistant_calls":[{"arguments":"{\"path\":\"a\"}","id":"c1","name":"read_file"}],)"
         R"("observations":[{"call_id":"c1","content":{"Lines":1,"text":"hi"},"content_hash":"h","is_error":false,)"
         R"("tool_name":"read_file"}],"priority":"High"}})"},
    };
    for (const WriteRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.block.serialize(), row.direct);
        EXPECT_EQ(json::write_compact(json::to_value(row.block)), row.sorted);
        // The third way to the text goes straight from the record to the writer. It has to land on
        // the sorted text, not on the one serialize() gives.
        json::Writer w;
        json::write_in_key_order(w, row.block);
        EXPECT_EQ(w.text(), row.sorted);
    }
}

// Journal records of the conversation are written in key order without
// building the generic value; every byte must be what writing that value
// gives, whatever the content holds and however it is held.
TEST(RecordsContextWrite, KeyOrderWritingIsTheGenericValueWritten) {
    // Values whose text is easily got wrong: a negative zero, an unsigned number too large for a
    // signed one, the lowest signed number, a large exponent, and text with a tab, a zero byte,
    // quotes and characters outside ASCII. The zero byte is appended as a char because a string
    // built from a literal would end there. The inner object lists b before a, so sorting must
    // also reach nested objects.
    json::Object odd{{"zero", -0.0},
                     {"big", std::numeric_limits<std::uint64_t>::max()},
                     {"low", std::numeric_limits<std::int64_t>::min()},
                     {"float", 1.5e300},
                     {"text", std::string("tab\t nul") + '\0' + " line\u2028 \"q\" caf\u00e9 \U0001F600"},
                     {"list", json::Array{json::Value(), true, json::Object{{"b", 1}, {"a", 2}}}}};
    const json::Value tree(std::move(odd));
    const std::string compact = json::write_compact(tree);
    // The buffer comes from an array new, so it needs the array deleter named here. It carries no
    // terminating zero; the length always travels beside the pointer. Casting the const away for
    // the copy is allowed because the array itself was created non-const.
    auto shared = std::shared_ptr<const char>(new char[compact.size()], std::default_delete<const char[]>());
    std::copy(compact.begin(), compact.end(), const_cast<char*>(shared.get()));
    const ToolContent as_text = ToolContent::compact_text(shared, compact.size());

    std::vector<ContextBlock> blocks{
        ContextBlock{ContextBlock::System{"plan \"only\"\n"}},
        ContextBlock{ContextBlock::ProjectInstruction{sample_instructions()}},
        ContextBlock{ContextBlock::UserMessage{.content = "caf\u00e9\x01", .parts = {}}},
        ContextBlock{ContextBlock::AssistantResponse{""}},
        sample_exchange(),
    };
    // Five ways of holding a result: a tree, compact text alone, null, a tree with its text, and
    // null with its text. Each is combined with an absent and a present hash, which adds ten
    // exchanges to the five blocks above. The null forms matter because a null result is held as
    // nothing and must still be written as null.
    for (const ToolContent& content : {ToolContent(tree), as_text, ToolContent(json::Value()),
                                       ToolContent::with_compact_text(tree),
                                       ToolContent::with_compact_text(json::Value())}) {
        for (const std::optional<std::string>& hash : {std::optional<std::string>(), std::optional<std::string>("h")}) {
            // The first call's arguments are cut-off JSON and the second's are empty, so a writer
            // that tried to parse them or paste them in unquoted would differ from the generic
            // value. Two observations also bring in the separator between list elements.
            blocks.push_back(ContextBlock{ContextBlock::ToolExchange{
                .assistant_calls = {{.id = "c", .name = "n", .arguments = "{\"a\":"}, {.id = "d", .name = "m", .arguments = ""}},
                .observations = {{.call_id = "c", .tool_name = "n", .content = content, .is_error = true, .content_hash = hash},
                                 {.call_id = "d", .tool_name = "m", .content = content, .is_error = false, .content_hash = hash}},
                .priority = ContextPriority::Low,
            }});
        }
    }
    // The pretty layout is the harder one for a result held as compact text: the stored bytes
    // cannot be copied through as they are, because the generic value is written with the layout's
    // own spacing.
    for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        json::Writer direct(layout);
        json::Writer generic(layout);
        json::write_in_key_order(direct, blocks);
        generic.value(json::to_value(blocks));
        EXPECT_EQ(direct.text(), generic.text());
    }
}

// Copies of a result share what it holds; one taken apart for shortening
// must leave every other copy (the journal's event, a kept request text)
// holding the same bytes.
TEST(RecordsContextBlock, ResultCopiesShareTheirValueAndKeepIt) {
    const json::Value value(json::Object{{"content", std::string(100, 'x')}});
    ToolContent first(value);
    const ToolContent second = first;
    // Comparing what held() returns, not the contents, shows that the copy was made without
    // duplicating the value.
    EXPECT_EQ(first.held(), second.held());
    EXPECT_EQ(first, second);
    // The second holder still refers to the same value here, so into_value() has to hand out a
    // copy. Moving the contents out would leave the second holder with an emptied tree, which the
    // next check would catch.
    EXPECT_EQ(std::move(first).into_value(), value);
    EXPECT_EQ(*second.tree(), value);
    // The only holder gives its value up without a copy.
    ToolContent alone(value);
    // The address of the string inside the tree is noted before the value is taken. Finding the
    // string at the same address afterwards proves that the object's storage was passed on, since
    // a copy would have built a new string elsewhere.
    const std::string* inside = &alone.tree()->find("content")->as_string();
    const json::Value taken = std::move(alone).into_value();
    EXPECT_EQ(&taken.find("content")->as_string(), inside);
    // A null result is held as nothing and still reads as null.
    EXPECT_EQ(ToolContent().held(), nullptr);
    EXPECT_TRUE(ToolContent().tree()->is_null());
    // A default-made result and one made from an explicit null value must count as equal, although
    // only the second was given a value.
    EXPECT_EQ(ToolContent(), ToolContent(json::Value()));
}

// A result kept with its compact text beside its value gives every reader
// what either holding alone gives, and its copies share both.
TEST(RecordsContextBlock, AResultKeptWithItsTextReadsAsItsValue) {
    const json::Value value(json::Object{{"content", "a\n\"b\"\u0001"}, {"a", json::Array{1, -2, 0.5}}});
    const std::string compact = json::write_compact(value);
    const ToolContent kept = ToolContent::with_compact_text(value);
    const ToolContent copy = kept;
    // held_as_text() tells whether text is the only holding, not whether text is at hand: here it
    // is false even though text() returns the compact form, because the tree is kept as well.
    EXPECT_FALSE(kept.held_as_text());
    EXPECT_EQ(kept.text(), compact);
    EXPECT_EQ(kept.compact(), compact);
    EXPECT_EQ(kept.compact_size(), compact.size());
    ASSERT_NE(kept.tree(), nullptr);
    EXPECT_EQ(*kept.tree(), value);
    EXPECT_EQ(copy.held(), kept.held());
    // Equal data pointers mean that the copy shares the text buffer too; comparing the views
    // themselves would also pass for a duplicate with the same bytes.
    EXPECT_EQ(copy.text().data(), kept.text().data());
    // Equality goes by the value and not by the way it is held. The same result is compared with a
    // tree alone here and with text alone below, and both must be equal to it.
    EXPECT_EQ(kept, ToolContent(value));
    auto shared = std::shared_ptr<const char>(new char[compact.size()], std::default_delete<const char[]>());
    std::copy(compact.begin(), compact.end(), const_cast<char*>(shared.get()));
    EXPECT_EQ(kept, ToolContent::compact_text(shared, compact.size()));
    for (const json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        json::Writer from_kept(layout);
        json::Writer from_value(layout);
        kept.write(from_kept);
        from_value.value(value);
        EXPECT_EQ(from_kept.text(), from_value.text());
    }
    // Taken apart, the copy left behind still holds both.
    EXPECT_EQ(ToolContent(kept).into_value(), value);
    EXPECT_EQ(copy.text(), compact);
    EXPECT_EQ(*copy.tree(), value);
    // Here nobody else holds the value, so into_value() may give up the original, and the text
    // kept beside it must not get in the way.
    ToolContent alone = ToolContent::with_compact_text(value);
    EXPECT_EQ(std::move(alone).into_value(), value);
}

// An absent hash is written as null in both forms, unlike the optional token counts of
// DetailedUsage, which are left out when absent. Dropping the key would change the compact text
// that other code compares. The null content is likewise written and not skipped.
TEST(RecordsContextWrite, ObservationHashIsNullNotLeftOut) {
    const SingleToolObservation obs{.call_id = "c", .tool_name = "t", .content = json::Value(), .is_error = true,
                                    .content_hash = std::nullopt};
    EXPECT_EQ(obs.serialize(), R"({"call_id":"c","tool_name":"t","content":null,"is_error":true,"content_hash":null})");
    EXPECT_EQ(json::write_compact(json::to_value(obs)),
              R"({"call_id":"c","content":null,"content_hash":null,"is_error":true,"tool_name":"t"})");
}

TEST(RecordsContextWrite, RecordsOnTheirOwn) {
    // Arguments are carried as text, valid JSON or not.
    const AssistantToolCall call{.id = "i", .name = "n", .arguments = R"({"a":)"};
    EXPECT_EQ(call.serialize(), R"({"id":"i","name":"n","arguments":"{\"a\":"})");
    EXPECT_EQ(json::write_compact(json::to_value(call)), R"({"arguments":"{\"a\":","id":"i","name":"n"})");

    // The largest unsigned 64-bit number must come out digit for digit. Passing through a signed
    // integer would make it negative, and passing through a double would round it.
    ProjectInstructions big = sample_instructions();
    big.original_size = std::numeric_limits<std::uint64_t>::max();
    big.truncated = true;
    EXPECT_EQ(big.serialize(), R"({"content":"Use tabs.\n","content_hash":")" + std::string(64, 'a') +
                                   R"(","path":"sub/AGENTS.md","truncated":true,"original_size":18446744073709551615})");
}

TEST(RecordsContextWrite, UsageWritesPromptAndCompletionAlways) {
    struct Row {
        DetailedUsage usage;
        std::string_view direct;
        std::string_view sorted;
    };
    // An empty record still writes two of its five counts, as null. The other three appear only
    // when set: with a total of 7 alone, the text has the two nulls and the total, and no key for
    // cached or reasoning tokens. The full row sets the numbers 1 to 5 in declaration order, so
    // swapped fields would show.
    const Row rows[] = {
        {DetailedUsage{}, R"({"prompt_tokens":null,"completion_tokens":null})",
         R"({"completion_tokens":null,"prompt_tokens":null})"},
        {DetailedUsage{.prompt_tokens = {}, .completion_tokens = {}, .cached_prompt_tokens = {}, .reasoning_tokens = {},
                       .total_tokens = 7}, R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":7})",
         R"({"completion_tokens":null,"prompt_tokens":null,"total_tokens":7})"},
        {DetailedUsage{.prompt_tokens = 1, .completion_tokens = 2, .cached_prompt_tokens = 3, .reasoning_tokens = 4,
                       .total_tokens = 5},
         R"({"prompt_tokens":1,"completion_tokens":2,"cached_prompt_tokens":3,"reasoning_tokens":4,"total_tokens":5})",
         R"({"cached_prompt_tokens":3,"completion_tokens":2,"prompt_tokens":1,"reasoning_tokens":4,"total_tokens":5})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.direct);
        EXPECT_EQ(json::write_compact(row.usage), row.direct);
        EXPECT_EQ(json::write_compact(json::to_value(row.usage)), row.sorted);
    }
}

TEST(RecordsContextWrite, AgentContext) {
    // Absent instructions are written as null and an empty list of blocks as [], so all three keys
    // are there even in the smallest context.
    AgentContext context{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    EXPECT_EQ(context.serialize(), R"({"system_instruction":"sys","project_instructions":null,"blocks":[]})");

    context.project_instructions = sample_instructions();
    context.blocks.push_back(ContextBlock{ContextBlock::UserMessage{.content = "q", .parts = {}}});
    context.blocks.push_back(ContextBlock{ContextBlock::AssistantResponse{"a"}});
    EXPECT_EQ(context.serialize(),
              R"({"system_instruction":"sys","project_instructions":{"content":"Use tabs.\n","content_hash":")" +
                  std::string(64, 'a') +
                  R"(","path":"sub/AGENTS.md","truncated":false,"original_size":10},)"
                  R"("blocks":[{"UserMessage":{"content":"q"}},{"AssistantResponse":{"text":"a"}}]})");
}

// Image inputs live only in memory: the text is written, the parts are not,
// and a message read back has none.
TEST(RecordsContextBlock, UserMessagePartsHaveNoJsonForm) {
    // Both parts point to one shared buffer, since a part holds its bytes through a shared
    // pointer.
    const auto png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
    const ContextBlock with_parts{ContextBlock::UserMessage{
        .content = "look", .parts = {{.media_type = "image/png", .bytes = png}, {.media_type = "image/jpeg", .bytes = png}}}};
    EXPECT_EQ(with_parts.serialize(), R"({"UserMessage":{"content":"look"}})");
    EXPECT_EQ(json::write_compact(json::to_value(with_parts)), R"({"UserMessage":{"content":"look"}})");

    // The round trip loses the parts for good: whoever reads a message back gets its text and an
    // empty list, and has to obtain the images some other way.
    const auto back = json::read<ContextBlock>(json::to_value(with_parts));
    ASSERT_TRUE(back) << back.error().to_string();
    const auto* message = std::get_if<ContextBlock::UserMessage>(&back->kind);
    // This stops the test if another kind was read, before the pointer is used below.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->content, "look");
    EXPECT_TRUE(message->parts.empty());

    // A "parts" key in stored JSON is just an unknown key.
    const auto stored = read_via_value<ContextBlock>(R"({"UserMessage":{"content":"x","parts":[1,2]}})");
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_TRUE(std::get<ContextBlock::UserMessage>(stored->kind).parts.empty());
}

TEST(RecordsContextBlock, PartsCompareByContentNotByBuffer) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const UserMessagePart a{.media_type = "image/png", .bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes)};
    const UserMessagePart b{.media_type = "image/png", .bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes)};
    // This part borrows the first one's buffer, so the media type is the only difference and a
    // shared pointer alone must not make two parts equal.
    const UserMessagePart other_type{.media_type = "image/gif", .bytes = a.bytes};
    // A part may have no buffer at all. Comparing it with a filled one must give false, and with
    // itself true, without reading through the null pointer.
    const UserMessagePart no_bytes{.media_type = "image/png", .bytes = nullptr};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == other_type);
    EXPECT_FALSE(a == no_bytes);
    EXPECT_TRUE(no_bytes == no_bytes);
}

TEST(RecordsContextBlock, ReadsEachKind) {
    // The input is deliberately unlike what the writers produce. It has an unknown key in the
    // System body, instructions and an observation given as arrays in declaration order, a
    // priority given as an object with a null body, and keys in another order. All of these must
    // read to the same records as the usual form.
    const auto read = read_via_value<std::vector<ContextBlock>>(
        R"([{"System":{"instruction":"s","extra":[1]}},)"
        R"({"ProjectInstruction":{"instructions":["Use tabs.\n",")" +
        std::string(64, 'a') + R"(","sub/AGENTS.md",false,10]}},)"
        R"({"UserMessage":{"content":"q"}},)"
        R"({"AssistantResponse":{"text":"a"}},)"
        R"({"ToolExchange":{"priority":{"High":null},"observations":[["c1","read_file",{"text":"hi","Lines":1},false,"h"]],)"
        R"("assistant_calls":[{"name":"read_file","id":"c1","arguments":"{\"path\":\"a\"}"}]}}])");
    ASSERT_TRUE(read) << read.error().to_string();
    const std::vector<ContextBlock> expected{
        ContextBlock{ContextBlock::System{"s"}},
        ContextBlock{ContextBlock::ProjectInstruction{sample_instructions()}},
        ContextBlock{ContextBlock::UserMessage{.content = "q", .parts = {}}},
        ContextBlock{ContextBlock::AssistantResponse{"a"}},
        sample_exchange(),
    };
    // The records are compared inside EXPECT_TRUE so that a failure prints what was read as JSON.
    EXPECT_TRUE(*read == expected) << json::write_compact(json::to_value(*read));
}

// Each row carries its own reader as a plain function pointer, so one table can mix record types.
// The reader returns either the refusal message or the success text, which lets rows that must be
// accepted sit among the refusals.
struct RefusalRow {
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string expected;
};

TEST(RecordsContextBlock, Refusals) {
    const auto block = &value_outcome<ContextBlock>;
    const auto blocks = &value_outcome<std::vector<ContextBlock>>;
    const std::string single_key = "invalid value: map, expected map with a single key";
    const std::string ok(kOk);
    // The order of checks shows in the messages. A known tag given as a bare string is refused for
    // its shape, an unknown one for its name. An object with two tags is refused even when both
    // are valid. Within a body, the first missing field in declaration order is the one reported:
    // an exchange holding only a priority is told that assistant_calls is missing. Bodies must be
    // objects here, although the records nested inside them may be arrays.
    const RefusalRow rows[] = {
        // the tag
        {block, R"("System")", "invalid type: unit variant, expected struct variant"},
        {block, R"("Bogus")", "unknown variant `Bogus`, expected " + kKinds},
        {block, "{}", single_key},
        {block, R"({"System":{"instruction":"a"},"UserMessage":{"content":"b"}})", single_key},
        {block, R"({"system":{"instruction":"a"}})", "unknown variant `system`, expected " + kKinds},
        {block, R"({"Tool":{}})", "unknown variant `Tool`, expected " + kKinds},
        {block, "5", "invalid type: integer `5`, expected string or map"},
        {block, "null", "invalid type: null, expected string or map"},
        {block, R"(["System"])", "invalid type: sequence, expected string or map"},
        // the body: an object only
        {block, R"({"System":["x"]})", "invalid type: sequence, expected struct variant"},
        {block, R"({"AssistantResponse":"x"})", R"(invalid type: string "x", expected struct variant)"},
        {block, R"({"UserMessage":null})", "invalid type: null, expected struct variant"},
        {block, R"({"ToolExchange":[[],[],"Low"]})", "invalid type: sequence, expected struct variant"},
        // the body's fields
        {block, R"({"System":{}})", "missing field `instruction`"},
        {block, R"({"System":{"instruction":null}})", "invalid type: null, expected a string"},
        {block, R"({"UserMessage":{"parts":[]}})", "missing field `content`"},
        {block, R"({"AssistantResponse":{"text":1}})", "invalid type: integer `1`, expected a string"},
        {block, R"({"ToolExchange":{}})", "missing field `assistant_calls`"},
        {block, R"({"ToolExchange":{"priority":"Low"}})", "missing field `assistant_calls`"},
        {block, R"({"ToolExchange":{"assistant_calls":[]}})", "missing field `observations`"},
        {block, R"({"ToolExchange":{"assistant_calls":[],"observations":[]}})", "missing field `priority`"},
        {block, R"({"ToolExchange":{"assistant_calls":[],"observations":[],"priority":"Pinned"}})", ok},
        {block, R"({"ToolExchange":{"assistant_calls":[],"observations":[],"priority":"high"}})",
         "unknown variant `high`, expected one of `Low`, `Normal`, `High`, `Pinned`"},
        {block, R"({"ToolExchange":{"assistant_calls":null,"observations":[],"priority":"Low"}})",
         "invalid type: null, expected a sequence"},
        {block, R"({"ToolExchange":{"assistant_calls":[{"id":"i","name":"n"}],"observations":[],"priority":"Low"}})",
         "missing field `arguments`"},
        {block, R"({"ToolExchange":{"assistant_calls":[],"observations":[{"call_id":"c","tool_name":"t","is_error":false}],"priority":"Low"}})",
         "missing field `content`"},
        {block, R"({"ProjectInstruction":{"instructions":{"content":"c","content_hash":"h","path":"p","truncated":false}}})",
         "missing field `original_size`"},
        {block, R"({"ProjectInstruction":{"instructions":null}})", "invalid type: null, expected struct ProjectInstructions"},
        // a list fails as a whole at its first bad block
        {blocks, R"([{"System":{"instruction":"a"}},{"Bogus":{}}])", "unknown variant `Bogus`, expected " + kKinds},
        {blocks, R"({"System":{"instruction":"a"}})", "invalid type: map, expected a sequence"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

TEST(RecordsContextRecords, Refusals) {
    const auto instructions = &value_outcome<ProjectInstructions>;
    const auto call = &value_outcome<AssistantToolCall>;
    const auto observation = &value_outcome<SingleToolObservation>;
    const auto usage = &value_outcome<DetailedUsage>;
    const std::string ok(kOk);
    // Arrays must have exactly one element per field, even for optional ones: usage accepts {} but
    // refuses [], and an observation without its hash is accepted as an object but not as four
    // elements. Extra elements get a message of their own. For unsigned fields, -1 is a wrong
    // value while 1.0 is a wrong type, though its fraction is zero. A null content counts as
    // present; only a missing key is refused.
    const RefusalRow rows[] = {
        {instructions, "{}", "missing field `content`"},
        {instructions, R"({"content":"c"})", "missing field `content_hash`"},
        {instructions, R"({"content":"c","content_hash":"h"})", "missing field `path`"},
        {instructions, R"({"content":"c","content_hash":"h","path":"p"})", "missing field `truncated`"},
        {instructions, R"({"content":"c","content_hash":"h","path":"p","truncated":false})", "missing field `original_size`"},
        {instructions, R"({"content":"c","content_hash":"h","path":"p","truncated":0,"original_size":1})",
         "invalid type: integer `0`, expected a boolean"},
        {instructions, R"(["c","h","p",false,-1])", "invalid value: integer `-1`, expected u64"},
        {instructions, R"(["c","h","p",false,1.0])", "invalid type: floating point `1.0`, expected u64"},
        {instructions, R"(["c","h","p",false,18446744073709551615])", ok},
        {instructions, "[]", "invalid length 0, expected struct ProjectInstructions with 5 elements"},
        {instructions, R"(["c","h","p",false])", "invalid length 4, expected struct ProjectInstructions with 5 elements"},
        {instructions, R"(["c","h","p",false,1,2])", "invalid length 6, expected fewer elements in array"},
        {call, "{}", "missing field `id`"},
        {call, R"({"id":"i","arguments":"a"})", "missing field `name`"},
        {call, R"({"id":"i","name":"n","arguments":{}})", "invalid type: map, expected a string"},
        {call, R"(["i","n"])", "invalid length 2, expected struct AssistantToolCall with 3 elements"},
        {call, R"("i")", R"(invalid type: string "i", expected struct AssistantToolCall)"},
        {observation, R"({"call_id":"c","tool_name":"t","content":null,"is_error":false})", ok},
        {observation, R"({"call_id":"c","tool_name":"t","is_error":false})", "missing field `content`"},
        {observation, R"({"tool_name":"t","content":1})", "missing field `call_id`"},
        {observation, R"({"call_id":"c","tool_name":"t","content":1})", "missing field `is_error`"},
        {observation, R"({"call_id":"c","tool_name":"t","content":1,"is_error":null})", "invalid type: null, expected a boolean"},
        {observation, R"({"call_id":"c","tool_name":"t","content":1,"is_error":true,"content_hash":5})",
         "invalid type: integer `5`, expected a string"},
        {observation, R"(["c","t",null,false])", "invalid length 4, expected struct SingleToolObservation with 5 elements"},
        {observation, R"(["c","t",null,false,null])", ok},
        {usage, "{}", ok},
        {usage, "[null,null,null,null,null]", ok},
        {usage, "[1,2,3,4]", "invalid length 4, expected struct DetailedUsage with 5 elements"},
        {usage, "[]", "invalid length 0, expected struct DetailedUsage with 5 elements"},
        {usage, "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
        {usage, R"({"total_tokens":-5})", "invalid value: integer `-5`, expected u64"},
        {usage, R"({"prompt_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {usage, R"({"reasoning_tokens":"3"})", R"(invalid type: string "3", expected u64)"},
        {usage, "null", "invalid type: null, expected struct DetailedUsage"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

TEST(RecordsContextRecords, AbsentAndNullReadAsAbsent) {
    // Null has two meanings in this one record: for the hash it reads as no hash, while for the
    // content it is a value in its own right and is kept as a null.
    const auto obs = read_via_value<SingleToolObservation>(R"({"call_id":"c","tool_name":"t","content":null,"is_error":false,"content_hash":null})");
    ASSERT_TRUE(obs) << obs.error().to_string();
    EXPECT_FALSE(obs->content_hash.has_value());
    EXPECT_TRUE(obs->content.value().is_null());

    // Array elements go to fields by position, so the 2 lands in completion_tokens and the 4 in
    // reasoning_tokens, while each null leaves its field absent and still takes up a place.
    const auto usage = read_via_value<DetailedUsage>(R"([null,2,null,4,null])");
    ASSERT_TRUE(usage) << usage.error().to_string();
    // The extra parentheses around the expected record are needed because the macro would
    // otherwise split its argument at the commas between the braces.
    EXPECT_TRUE(*usage == (DetailedUsage{.prompt_tokens = {}, .completion_tokens = 2, .cached_prompt_tokens = {},
                                          .reasoning_tokens = 4, .total_tokens = {}}));
}

}  // namespace
