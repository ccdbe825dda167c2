// The blocks of a turn's checkpoints, written with the texts kept from the
// checkpoint before, against each block written afresh.
#include "server/turn/checkpoint_blocks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

using records::ContextBlock;
using Blocks = std::vector<ContextBlock>;

// The image bytes go into the block only when some are given, so user("look") has no parts while
// user("look", {1}) has one part. The two differ as blocks although their text is the same.
ContextBlock user(std::string text, std::vector<std::uint8_t> image = {}) {
    ContextBlock::UserMessage message{.content = std::move(text), .parts = {}};
    if (!image.empty()) {
        message.parts.push_back(records::UserMessagePart{
            .media_type = "image/png", .bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(image))});
    }
    return ContextBlock{std::move(message)};
}

ContextBlock answer(std::string text) { return ContextBlock{ContextBlock::AssistantResponse{std::move(text)}}; }

// One id serves both the call and its observation, so the two stay paired. Tool name and arguments
// are fixed, which leaves the id and the content as the ways two exchanges can differ.
ContextBlock exchange(const std::string& id, json::Value content) {
    return ContextBlock{ContextBlock::ToolExchange{
        .assistant_calls = {records::AssistantToolCall{.id = id, .name = "read_file", .arguments = R"({"path":"a"})"}},
        .observations = {records::SingleToolObservation{
            .call_id = id, .tool_name = "read_file", .content = std::move(content), .is_error = false,
            .content_hash = std::nullopt}},
        .priority = records::ContextPriority::Normal}};
}

json::Value output(std::string text) { return json::Value(json::Object{{"content", json::Value(std::move(text))}}); }

// The value stays a double, so the table can set 0.0 against -0.0, and 1.0 against the unsigned
// integer 1.
json::Value number(double n) { return json::Value(json::Object{{"n", json::Value(n)}}); }

// The reference text: each block is turned into a JSON value and written anew, with nothing
// carried over from an earlier call.
std::string afresh(const Blocks& blocks) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    for (const ContextBlock& block : blocks) w.value(json::to_value(block));
    w.end_array();
    return w.take();
}

// `kept` outlives the call and holds what the next checkpoint may reuse. Its write adds the
// elements alone, so the array is opened and closed here, just as in afresh; otherwise the two
// texts could not be compared.
std::string reusing(server::CheckpointBlocks& kept, Blocks blocks) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    kept.write(w, std::move(blocks));
    w.end_array();
    return w.take();
}

// Blocks of `bytes` text each, enough of them to pass the kept total.
Blocks many(std::size_t bytes, const std::string& mark) {
    Blocks out;
    // Runs until the texts exceed the limit by more than one block. Were the limit 100 and `bytes`
    // 30, blocks would be added at totals 0, 30, 60, 90 and 120, giving five blocks and 150 bytes.
    for (std::size_t total = 0; total <= server::CheckpointBlocks::kKeptTotalBytes + bytes; total += bytes) {
        // The index at the end makes each text different, so a text reused at the wrong place
        // shows up in the comparison.
        out.push_back(answer(mark + std::string(bytes, 'x') + std::to_string(out.size())));
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Blocks> checkpoints;  // in the order a turn writes them
};

TEST(CheckpointBlocks, EachCheckpointIsWrittenAsIfAfresh) {
    // One byte above the size limit of a single block, the smallest text that is past it.
    const std::string large(server::CheckpointBlocks::kKeptBlockBytes + 1, 'L');
    Blocks grown = many(15 * 1024, "a");
    // Shares all but its last block with `grown`, then gains one more, so going from one to the
    // other changes the end of a list that is already over the total.
    Blocks grown_changed = grown;
    grown_changed.back() = answer("changed");
    grown_changed.push_back(user("next"));
    // Each list is compared after the ones before it have been written, so the order within a case
    // matters. In the sign case 0.0 == -0.0 holds for doubles though their written forms can
    // differ; a reuse decided by numeric equality could repeat the old sign.
    const Case cases[] = {
        {"blocks appended at each step",
         {{user("task")},
          {user("task"), exchange("c1", output("one"))},
          {user("task"), exchange("c1", output("one")), exchange("c2", output("two"))}}},
        {"an earlier output replaced in place",
         {{user("task"), exchange("c1", output("same")), exchange("c2", output("same"))},
          {user("task"), exchange("c1", output("duplicate of c2")), exchange("c2", output("same")),
           exchange("c3", output("three"))}}},
        {"earlier blocks summarised, the rest moved forward",
         {{user("task"), exchange("c1", output("one")), exchange("c2", output("two")), answer("done")},
          {user("summary"), answer("done")},
          {user("task"), exchange("c1", output("one"))}}},
        {"a block of another kind at the same place", {{user("same text")}, {answer("same text")}, {user("same text")}}},
        {"a zero that changes sign",
         {{exchange("c1", number(0.0))}, {exchange("c1", number(-0.0))}, {exchange("c1", number(0.0))}}},
        {"a number that changes form", {{exchange("c1", number(1.0))}, {exchange("c1", json::Value(json::Object{{"n", json::Value(std::uint64_t{1})}}))}}},
        {"a block too large to keep",
         {{user("task"), answer(large)}, {user("task"), answer(large)}, {user("task"), answer(large + "!")}}},
        {"images that are not written",
         {{user("look", {1, 2, 3})}, {user("look", {4, 5})}, {user("look")}, {user("look", {1})}}},
        {"more than the kept total", {grown, grown, grown_changed, grown}},
        {"blocks removed from the end", {{user("a"), answer("b"), answer("c")}, {user("a")}, {user("a"), answer("b")}}},
    };
    for (const Case& c : cases) {
        // Made anew for each case but shared by its checkpoints: reuse happens between the steps
        // of one turn and cannot leak into the next case.
        server::CheckpointBlocks kept;
        for (std::size_t i = 0; i < c.checkpoints.size(); ++i) {
            // The blocks are passed by value, so the move inside `reusing` empties a copy and
            // afresh still sees the full checkpoint.
            EXPECT_EQ(reusing(kept, c.checkpoints[i]), afresh(c.checkpoints[i])) << c.name << ", checkpoint " << i;
        }
    }
}

}  // namespace
