/*
 * Tests the pass that makes a context smaller by editing tool results: repeated file reads become
 * notes, then long outputs are shortened in two rounds until the measure is within headroom, 85 %
 * of the budget. Helpers build contexts of tool exchanges; the tests run compact_tool_observations
 * on them and compare blocks, stats and estimate with values worked out by hand or by a full
 * measure. Others call the shortening and measuring functions directly. Order matters in the
 * expectations: round one starts at the oldest exchange and spares the newest three, which round
 * two may reach.
 */
#include "context/deterministic_compaction.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "context/context_model.hpp"
#include "json/json.hpp"
#include "json/utf8.hpp"
#include "providers/chat_messages.hpp"

namespace {

using records::ContextBlock;

// "…[N characters omitted from earlier context; full content remains in session history]…" between line feeds.
std::string omission(std::uint64_t n) {
    return "\n\u2026[" + std::to_string(n) +
           " characters omitted from earlier context; full content remains in session history]\u2026\n";
}

records::SingleToolObservation output(std::string call_id, json::Value content, bool is_error = false,
                                      std::string tool = "run_command") {
    return {.call_id = std::move(call_id), .tool_name = std::move(tool), .content = std::move(content),
            .is_error = is_error, .content_hash = std::nullopt};
}

// The hash appears twice, inside the content object and on the observation, and a missing one
// becomes null in the content. Initialisers run in the order written, so content copies the hash
// before the last member moves it away.
records::SingleToolObservation read(std::string call_id, std::string path, std::string text,
                                    std::optional<std::string> hash, int start_line = 1) {
    return {.call_id = std::move(call_id), .tool_name = "read_file",
            .content = json::Value(json::Object{{"path", std::move(path)},
                                                {"content", std::move(text)},
                                                {"start_line", start_line},
                                                {"content_hash", hash ? json::Value(*hash) : json::Value()}}),
            .is_error = false, .content_hash = std::move(hash)};
}

// The user message takes index 0, so the first exchange is block 1 and the tests below can use an
// exchange's position as its block index. These exchanges have observations but no assistant
// calls.
records::AgentContext context_with(std::vector<std::vector<records::SingleToolObservation>> exchanges) {
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "task");
    for (auto& observations : exchanges) context::push_tool_exchange(ctx, {}, std::move(observations));
    return ctx;
}

json::Value content_of(const std::vector<ContextBlock>& blocks, std::size_t block, std::size_t obs = 0) {
    return std::get<ContextBlock::ToolExchange>(blocks[block].kind).observations[obs].content.value();
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Only the marker key is looked for. Content that is a plain string has no keys, so it counts as
// not shortened.
bool shortened(const json::Value& content) { return content.find(context::kCompactionMarkerKey) != nullptr; }

// A budget that no amount of shortening can reach: both rounds run to the end.
context::ContextBudget unreachable(std::uint64_t threshold = 4'096) {
    return {.max_estimated_tokens = 1, .max_serialized_bytes = 1, .max_project_instructions_bytes = 65'536,
            .tool_output_compaction_threshold = threshold};
}

TEST(DeterministicCompaction, RepeatedReadsOfOneFileVersionBecomeNotes) {
    auto ctx = context_with({{read("a", "src/x.cpp", "body", "h1")},
                             {read("b", "src/x.cpp", "body", "h1")},
                             {read("c", "src/x.cpp", "body", "h1"), read("d", "src/x.cpp", "body", "h1", 5)},
                             {read("e", "src/x.cpp", "body", "h2")},
                             {read("f", "src/x.cpp", "body", std::nullopt)},
                             {[] {
                                 auto failed = read("g", "src/x.cpp", "body", "h1");
                                 failed.is_error = true;
                                 return failed;
                             }()}});
    const auto result = context::compact_tool_observations(ctx, context::ContextBudget{}, {});
    const json::Value note(json::Object{{"content_hash", "h1"},
                                        {"note", std::string(context::kUnchangedReadNote)},
                                        {"path", "src/x.cpp"}});
    EXPECT_FALSE(shortened(content_of(result.blocks, 1)));
    EXPECT_NE(content_of(result.blocks, 1), note);  // the first read stays whole
    EXPECT_EQ(content_of(result.blocks, 2), note);
    EXPECT_EQ(content_of(result.blocks, 3, 0), note);
    EXPECT_NE(content_of(result.blocks, 3, 1), note);  // another range of the same version
    EXPECT_NE(content_of(result.blocks, 4), note);     // another version
    EXPECT_NE(content_of(result.blocks, 5), note);     // no hash
    EXPECT_NE(content_of(result.blocks, 6), note);     // failed read
    EXPECT_EQ(result.stats.duplicate_observations_eliminated, 2U);
    EXPECT_EQ(result.stats.tool_outputs_compacted, 0U);
    // Only b and c are replaced, one in block 2 and one in block 3, which gives 2 for both
    // counters. Retained is 7, the user message and six exchanges: a note replaces an
    // observation's content, and no block is removed.
    EXPECT_EQ(result.stats.blocks_compacted, 2U);
    EXPECT_EQ(result.stats.blocks_retained, ctx.blocks.size());
    // Pins the length of both notes. They are written into the compacted content, so a change of
    // length changes the measures and can move the point where the pass stops.
    EXPECT_EQ(context::kUnchangedReadNote.size(), 61U);
    EXPECT_EQ(context::kShortenedOutputNote.size(), 143U);
}

// Reads of two files with the same bytes, interleaved: each read is
// compared with the earlier reads of its own file only, and the measure
// after deduplication is that of the blocks it leaves.
TEST(DeterministicCompaction, InterleavedReadsAreComparedWithEarlierReadsOfTheirOwnFile) {
    auto ctx = context_with({{read("a", "x", "body", "h1")},
                             {read("b", "y", "body", "h1")},
                             {read("c", "x", "body", "h1", 5), read("d", "x", "body", "h1")},
                             {read("e", "y", "body", "h1", 5)},
                             {read("f", "y", "body", "h1"), read("g", "x", "body", "h1", 5)},
                             {read("h", "y", "body", "h1", 5)}});
    // Four reads repeat an earlier one: d repeats a, f repeats b, g repeats c and h repeats e.
    // Both files share the hash h1, so the path has to be part of the comparison: without it b
    // would count as a repeat of a, and e of c.
    const auto result = context::compact_tool_observations(ctx, context::ContextBudget{}, {});
    const auto is_note = [&](std::size_t block, std::size_t obs = 0) {
        const json::Value content = content_of(result.blocks, block, obs);
        return content.find("note") != nullptr && content.find("content") == nullptr;
    };
    EXPECT_FALSE(is_note(1));
    EXPECT_FALSE(is_note(2));
    EXPECT_FALSE(is_note(3, 0));
    EXPECT_TRUE(is_note(3, 1));
    EXPECT_FALSE(is_note(4));
    EXPECT_TRUE(is_note(5, 0));
    EXPECT_TRUE(is_note(5, 1));
    EXPECT_TRUE(is_note(6));
    EXPECT_EQ(result.stats.duplicate_observations_eliminated, 4U);
    EXPECT_EQ(result.estimate, context::estimate_context_usage(ctx, result.blocks, {}));
}

TEST(DeterministicCompaction, RoundThresholdsAndProtectedExchanges) {
    // Compact JSON of a string of n characters is n + 2 bytes.
    struct Case {
        // The setting taken from the budget. With 4,096 the rounds work at 4,096 and 2,048 bytes;
        // with 100 they work at 512 and 256, higher than the setting itself.
        std::uint64_t threshold;
        std::size_t round_one_length;  // exactly at round one's threshold
        std::size_t round_two_length;  // exactly at round two's threshold
        // Expected count for 4,096: b in round one, then a, d, f and g in round two, 5 in all. b
        // is not counted again, since its 1,600 kept characters plus omission text and note stay
        // below 2,048 bytes.
        std::uint64_t shortenings;
        // Outputs this short only grow when marked (no text reaches a
        // round's limit), so they stay whole.
        bool grow;
    };
    // An output shortened in round one is shortened again in round two only
    // when it is still above round two's threshold.
    for (const Case c : {Case{4'096, 4'096, 2'048, 5, false}, Case{100, 512, 256, 0, true}}) {
        SCOPED_TRACE(c.threshold);
        const auto text = [](std::size_t bytes) { return json::Value(std::string(bytes - 2, 'x')); };
        auto ctx = context_with({{output("a", text(c.round_one_length)), output("b", text(c.round_one_length + 1))},
                                 {output("c", text(c.round_two_length)), output("d", text(c.round_two_length + 1))},
                                 {output("e", text(c.round_one_length + 1), /*is_error=*/true)},
                                 {output("f", text(c.round_one_length + 1))},
                                 {output("g", text(c.round_one_length + 1))}});
        // With five exchanges, blocks 3 to 5 are out of round one's reach, which is why f and g,
        // though above its threshold, wait for round two. Output e failed and is skipped by both.
        const auto result = context::compact_tool_observations(ctx, unreachable(c.threshold), {});
        // Round one: only "b"; round two: "a", "d", "f", "g" (and "b" again when still too long).
        // Never a failed output, never one at the threshold.
        EXPECT_EQ(shortened(content_of(result.blocks, 1, 0)), !c.grow);
        EXPECT_EQ(shortened(content_of(result.blocks, 1, 1)), !c.grow);
        EXPECT_FALSE(shortened(content_of(result.blocks, 2, 0)));
        EXPECT_EQ(shortened(content_of(result.blocks, 2, 1)), !c.grow);
        EXPECT_FALSE(shortened(content_of(result.blocks, 3)));
        EXPECT_EQ(shortened(content_of(result.blocks, 4)), !c.grow);
        EXPECT_EQ(shortened(content_of(result.blocks, 5)), !c.grow);
        if (c.grow) {
            EXPECT_EQ(result.blocks, ctx.blocks);
        }
        EXPECT_EQ(result.stats.tool_outputs_compacted, c.shortenings);
        // Counts outputs, not distinct blocks: a and b share block 1 yet add two, so five changes
        // in four blocks give 5.
        EXPECT_EQ(result.stats.blocks_compacted, c.shortenings);
    }
}

// The same context with every tool result held as its compact text, as a
// restored conversation holds them.
records::AgentContext held_as_text(records::AgentContext ctx) {
    for (ContextBlock& block : ctx.blocks) {
        auto* exchange = std::get_if<ContextBlock::ToolExchange>(&block.kind);
        if (exchange == nullptr) continue;
        for (records::SingleToolObservation& observation : exchange->observations) {
            // The shared_ptr<const char> points at the characters but shares ownership of the
            // whole string, so the text stays alive as long as a content refers to it. text is
            // copied into it, not moved, because its size is read in the same call.
            auto text = std::make_shared<const std::string>(observation.content.compact());
            observation.content = records::ToolContent::compact_text(std::shared_ptr<const char>(text, text->data()),
                                                                     text->size());
        }
    }
    return ctx;
}

// Deduplication and both shortening rounds give the same blocks, stats and
// measure whether the results are held as values or as text; the marked
// outputs that round two skips are recognised in text too.
TEST(DeterministicCompaction, ResultsHeldAsTextCompactAsValuesDo) {
    const auto text = [](std::size_t bytes) { return json::Value(std::string(bytes, 'x')); };
    const auto marked = context::shorten_tool_output(json::Value(json::Object{{"out", std::string(9'000, 'y')}}), 1'600);
    const auto ctx = context_with({{read("a", "src/x.cpp", "body", "h1")},
                                   {read("b", "src/x.cpp", "body", "h1"), read("c", "src/x.cpp", "body", "h1", 5)},
                                   {output("d", text(5'000)), output("e", marked)},
                                   {output("f", text(3'000)), output("g", text(500), /*is_error=*/true)},
                                   {read("h", "src/y.cpp", std::string(6'000, 'z'), "h2")},
                                   {output("i", text(300))},
                                   {output("j", text(7'000))}});
    const auto as_text = held_as_text(ctx);
    // The two unreachable budgets drive both rounds to the end, at settings 4,096 and 100. Output
    // f, at 3,002 bytes, is below round one's threshold with the first setting and is left to
    // round two, but is above the 512 bytes that apply with the second.
    for (const context::ContextBudget& budget : {context::ContextBudget{}, unreachable(), unreachable(100)}) {
        SCOPED_TRACE(budget.tool_output_compaction_threshold);
        const auto from_values = context::compact_tool_observations(ctx, budget, {});
        const auto from_text = context::compact_tool_observations(as_text, budget, {});
        ASSERT_EQ(from_text.blocks.size(), from_values.blocks.size());
        for (std::size_t i = 0; i < from_values.blocks.size(); ++i) {
            EXPECT_EQ(from_text.blocks[i].serialize(), from_values.blocks[i].serialize()) << "block " << i;
        }
        EXPECT_TRUE(from_text.stats == from_values.stats);
        EXPECT_EQ(from_text.estimate, from_values.estimate);
    }
}

TEST(DeterministicCompaction, RoundOneSparesTheThreeNewestExchanges) {
    const json::Value big(std::string(5'000, 'y'));
    auto ctx = context_with({{output("a", big)}, {output("b", big)}, {output("c", big)}, {output("d", big)}});
    context::push_assistant_response(ctx, "done");
    // Headroom is reached as soon as one output is shortened in round one.
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    // The budget is the full measure itself, so the context fits but stands at 100 %, above the
    // headroom mark, and the pass has to start. The assistant block at the end is no exchange and
    // does not use up one of the three spared places.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens,
                                        .max_serialized_bytes = full.serialized_bytes};
    const auto result = context::compact_tool_observations(ctx, budget, {});
    EXPECT_TRUE(shortened(content_of(result.blocks, 1)));
    EXPECT_FALSE(shortened(content_of(result.blocks, 2)));
    EXPECT_FALSE(shortened(content_of(result.blocks, 3)));
    EXPECT_FALSE(shortened(content_of(result.blocks, 4)));
    EXPECT_EQ(result.stats.tool_outputs_compacted, 1U);
    EXPECT_TRUE(context::within_headroom(context::estimate_context_usage(ctx, result.blocks, {}), budget));

    // With only three exchanges round one has nothing to do; round two takes them all.
    auto three = context_with({{output("a", big)}, {output("b", big)}, {output("c", big)}});
    const auto all = context::compact_tool_observations(three, unreachable(), {});
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(shortened(content_of(all.blocks, i)));
    EXPECT_EQ(all.stats.tool_outputs_compacted, 3U);
}

TEST(DeterministicCompaction, StopsAtTheFirstBlockThatReachesHeadroomWithExactFigures) {
    // Six exchanges put blocks 1 to 3 within round one's reach. The pass must leave block 3 alone
    // after the second shortening, so the test shows a stop for headroom, not for lack of outputs.
    const json::Value big(std::string(6'000, 'z'));
    auto ctx = context_with({{output("a", big)}, {output("b", big)}, {output("c", big)}, {output("d", big)},
                             {output("e", big)}, {output("f", big)}});
    // Find the measure after the first two shortenings, and make it exactly 85 %.
    auto expected = ctx.blocks;
    for (std::size_t i : {1, 2}) {
        auto& obs = std::get<ContextBlock::ToolExchange>(expected[i].kind).observations[0];
        obs.content = context::shorten_tool_output(obs.content.value(), 1'600);
    }
    const auto target = context::estimate_context_usage(ctx, expected, {});
    // The smallest budget of which the target is within 85 %.
    const auto scale = [](std::uint64_t v) { return (v * 100 + 84) / 85; };
    // Rounds v * 100 / 85 up. For 851 this is 85,184 / 85 = 1,002 in whole numbers, and 85 % of
    // 1,002 is 851.7, which covers it; 1,001 would give 850.85 and miss. After only one shortening
    // the measure is still larger than the target, so the pass may not stop there.
    const context::ContextBudget budget{.max_estimated_tokens = scale(target.estimated_tokens),
                                        .max_serialized_bytes = scale(target.serialized_bytes)};
    const auto result = context::compact_tool_observations(ctx, budget, {});
    EXPECT_EQ(result.blocks, expected);
    EXPECT_EQ(result.stats.tool_outputs_compacted, 2U);
}

TEST(DeterministicCompaction, HeadroomIsInclusiveAtEightyFivePercent) {
    // 85 % of these limits is 85 tokens and 850 bytes. The second and third checks each go one
    // over in a single measure, so room under one limit does not make up for missing the other.
    const context::ContextBudget budget{.max_estimated_tokens = 100, .max_serialized_bytes = 1'000};
    EXPECT_TRUE(context::within_headroom({.estimated_tokens = 85, .serialized_bytes = 850}, budget));
    EXPECT_FALSE(context::within_headroom({.estimated_tokens = 86, .serialized_bytes = 850}, budget));
    EXPECT_FALSE(context::within_headroom({.estimated_tokens = 85, .serialized_bytes = 851}, budget));
    // Saturated products compare as the largest value instead of wrapping.
    const context::ContextBudget huge{.max_estimated_tokens = UINT64_MAX, .max_serialized_bytes = UINT64_MAX};
    EXPECT_TRUE(context::within_headroom({.estimated_tokens = UINT64_MAX, .serialized_bytes = 1}, huge));
}

TEST(DeterministicCompaction, TruncationMarkersAtTheirExactLimits) {
    struct Case {
        std::size_t length;
        std::uint64_t limit;
        std::size_t head;
        std::size_t tail;
    };
    // A limit is split three to one between head and tail: 1,600 keeps 1,200 and 400, and 400
    // keeps 300 and 100. It bounds the kept characters, not the result, since the omission text
    // comes on top. A tail of 0 marks the case at the limit, which is returned unchanged.
    for (const Case c : {Case{1'600, 1'600, 1'600, 0}, Case{1'601, 1'600, 1'200, 400}, Case{401, 400, 300, 100}}) {
        SCOPED_TRACE(c.length);
        // Built as code points so that substr cuts the expected head and tail by characters, the
        // unit of the limit; é takes two bytes in UTF-8, so counting bytes would give other cuts.
        std::u32string chars;
        // Multi-byte characters: cuts must fall between characters.
        for (std::size_t i = 0; i < c.length; ++i) chars += static_cast<char32_t>(i % 2 == 0 ? U'é' : U'a' + i % 26);
        const std::string text = json::from_code_points(chars);
        const json::Value out = context::truncate_json_value(json::Value(text), c.limit);
        if (c.tail == 0) {
            EXPECT_EQ(out, json::Value(text));
            continue;
        }
        const std::string expected = json::from_code_points(chars.substr(0, c.head)) + omission(c.length - c.head - c.tail) +
                                     json::from_code_points(chars.substr(c.length - c.tail));
        EXPECT_EQ(out, json::Value(expected));
    }

    const auto items = [](std::size_t n) {
        json::Array a;
        for (std::size_t i = 0; i < n; ++i) a.emplace_back(static_cast<std::uint64_t>(i));
        return a;
    };
    EXPECT_EQ(context::truncate_json_value(json::Value(items(48)), 1'600), json::Value(items(48)));
    // Of 49 items the first 32 (0 to 31) and the last 8 (41 to 48) stay, and one marker object
    // stands for the 9 between, giving 41 entries. The character limit plays no part, as no item
    // is a string.
    const json::Value cut = context::truncate_json_value(json::Value(items(49)), 1'600);
    ASSERT_EQ(cut.as_array().size(), 41U);
    EXPECT_EQ(cut.as_array()[31], json::Value(31U));
    EXPECT_EQ(cut.as_array()[32],
              json::Value(json::Object{{"context_compaction", "items omitted"}, {"omitted_count", 9U}}));
    EXPECT_EQ(cut.as_array()[33], json::Value(41U));
    EXPECT_EQ(cut.as_array()[40], json::Value(48U));
}

TEST(DeterministicCompaction, ShorteningMarksObjectsAndWrapsEverythingElse) {
    const json::Value note(std::string(context::kShortenedOutputNote));
    // A string has no place for a marker, so it becomes the summary member of a new object; 1,601
    // characters keep 1,200 and 400 with 1 omitted.
    const json::Value wrapped = context::shorten_tool_output(json::Value(std::string(1'601, 'q')), 1'600);
    ASSERT_TRUE(wrapped.is_object());
    EXPECT_EQ(wrapped.as_object().size(), 2U);
    EXPECT_EQ(*wrapped.find("_context_compaction"), note);
    EXPECT_EQ(*wrapped.find("summary"),
              json::Value(std::string(1'200, 'q') + omission(1) + std::string(400, 'q')));

    // An object gets the marker beside its own members. The string in it is shortened in place,
    // 500 characters to 300 and 100 with 100 omitted, and the number stays as it is.
    const json::Value object = context::shorten_tool_output(
        json::Value(json::Object{{"stdout", std::string(500, 'o')}, {"exit_code", 0}}), 400);
    EXPECT_EQ(*object.find("_context_compaction"), note);
    EXPECT_EQ(*object.find("exit_code"), json::Value(0));
    EXPECT_EQ(*object.find("stdout"), json::Value(std::string(300, 'o') + omission(100) + std::string(100, 'o')));
}

TEST(DeterministicCompaction, ACompactedContextMeasuresLikeAFullMeasure) {
    // The pass keeps running totals; its stopping point must match full measures.
    auto ctx = context_with({});
    // The content mixes two-byte characters, a 60-item list that is long enough to be cut, and
    // lengths that grow with i; assistant replies after exchanges 0, 5 and 10 put other blocks
    // between. An error in the running totals can then show as a different stopping point or
    // estimate.
    for (int i = 0; i < 12; ++i) {
        context::push_tool_exchange(
            ctx, {{.id = "c" + std::to_string(i), .name = "run_command", .arguments = R"({"cmd":"ls"})"}},
            {output("c" + std::to_string(i), json::Value(json::Object{{"out", repeat("é", 6'000 + static_cast<std::size_t>(i))},
                                                                      {"lines", json::Array(60, json::Value(i))}}))});
        if (i % 5 == 0) context::push_assistant_response(ctx, "step \u2713");
    }
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    for (std::uint64_t percent : {90, 70}) {
        // Only the token limit is lowered. Headroom is 85 % of it, so tokens must come down to
        // about 76.5 % of the full estimate in one run and 59.5 % in the other, which asks for
        // different amounts of shortening.
        const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens * percent / 100,
                                            .max_serialized_bytes = full.serialized_bytes};
        const auto result = context::compact_tool_observations(ctx, budget, {});
        // Recompute by hand: the pass must stop exactly when a full measure says so.
        auto blocks = ctx.blocks;
        std::uint64_t shortened_count = 0;
        bool done = context::within_headroom(context::estimate_context_usage(ctx, blocks, {}), budget);
        // Follows round one by hand: oldest first, other blocks skipped, one output shortened at a
        // time, with a full measure after each to decide whether to go on.
        for (std::size_t i = 0; i + 3 < blocks.size() && !done; ++i) {
            auto* exchange = std::get_if<ContextBlock::ToolExchange>(&blocks[i].kind);
            if (exchange == nullptr) continue;
            auto& obs = exchange->observations[0];
            obs.content = context::shorten_tool_output(obs.content.value(), 1'600);
            ++shortened_count;
            done = context::within_headroom(context::estimate_context_usage(ctx, blocks, {}), budget);
        }
        ASSERT_TRUE(done) << percent;  // round one suffices for these budgets
        EXPECT_EQ(result.stats.tool_outputs_compacted, shortened_count) << percent;
        EXPECT_EQ(result.blocks, blocks) << percent;
        EXPECT_EQ(result.estimate, context::estimate_context_usage(ctx, result.blocks, {})) << percent;
    }
}

TEST(DeterministicCompaction, AChangedBlockIsNeverMeasuredByWhatItWasBefore) {
    // One memory of measures across calls; each variant differs from the
    // base in one place and must measure like a full measure, base first.
    const auto exchange = [](std::string id, json::Value content) {
        auto ctx = context_with({});
        context::push_tool_exchange(ctx, {{.id = id, .name = "read_file", .arguments = R"({"path":"a"})"}},
                                    {output(id, std::move(content), false, "read_file")});
        return ctx;
    };
    // The text member has four characters and the same compact length in the base, string and
    // escapes variants, so comparing sizes alone would not tell them apart.
    const json::Value base_content(json::Object{{"text", "abc\n"}, {"n", 1}});
    auto other_arguments = exchange("c1", base_content);
    std::get<ContextBlock::ToolExchange>(other_arguments.blocks[1].kind).assistant_calls[0].arguments = "{}";
    auto with_image = context_with({});
    context::push_user_message_with_parts(
        with_image, "look", {{.media_type = "image/png",
                              .bytes = std::make_shared<const std::vector<std::uint8_t>>(300, 1)}});
    auto bigger_image = context_with({});
    context::push_user_message_with_parts(
        bigger_image, "look", {{.media_type = "image/png",
                                .bytes = std::make_shared<const std::vector<std::uint8_t>>(301, 1)}});
    const std::pair<const char*, records::AgentContext> variants[] = {
        {"base", exchange("c1", base_content)},
        {"call id", exchange("c22", base_content)},
        {"arguments", other_arguments},
        {"string", exchange("c1", json::Value(json::Object{{"text", "abc\\"}, {"n", 1}}))},
        {"escapes", exchange("c1", json::Value(json::Object{{"text", "abc\t"}, {"n", 1}}))},
        {"number", exchange("c1", json::Value(json::Object{{"text", "abc\n"}, {"n", 100}}))},
        {"kind", exchange("c1", json::Value(json::Object{{"text", "abc\n"}, {"n", "1"}}))},
        {"key", exchange("c1", json::Value(json::Object{{"txt", "abc\n"}, {"n", 1}}))},
        {"image", with_image},
        {"image size", bigger_image},
    };
    // Declared outside the loop because a fresh memory for each variant would hold nothing from
    // earlier ones. A block wrongly taken for a known one would return an earlier variant's
    // figures, which the direct measure can expose.
    context::BlockMeasures remembered;
    for (const auto& [name, ctx] : variants) {
        const auto direct = context::measure_provider_input(providers::to_provider_messages(ctx), {});
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(context::estimate_context_usage(ctx, ctx.blocks, {}, &remembered), *direct) << name;
    }
}

TEST(DeterministicCompaction, HistoryUtilities) {
    records::AgentContext ctx;
    EXPECT_FALSE(context::has_summarizable_history(ctx.blocks));
    context::push_system_instruction(ctx, "mode");
    context::push_tool_exchange(ctx, {}, {});
    EXPECT_TRUE(context::has_summarizable_history(ctx.blocks));  // no user message: every exchange counts
    // Active exchanges are those after the last user message; with no user message the count is 0,
    // although the same exchange counts as history for the check above.
    EXPECT_EQ(context::count_active_tool_exchanges(ctx.blocks), 0U);
    context::push_user_message(ctx, "go");
    context::push_tool_exchange(ctx, {}, {});
    context::push_tool_exchange(ctx, {}, {});
    EXPECT_EQ(context::count_active_tool_exchanges(ctx.blocks), 2U);
    context::push_user_message(ctx, "again");
    EXPECT_EQ(context::count_active_tool_exchanges(ctx.blocks), 0U);

    // The texts follow the order of the index list, not of the blocks, and index 99 is skipped
    // since there are only six blocks.
    const auto texts = context::context_block_json_texts({5, 0, 99}, ctx.blocks);
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0], R"({"UserMessage":{"content":"again"}})");
    EXPECT_EQ(texts[1], R"({"System":{"instruction":"mode"}})");
}

}  // namespace
