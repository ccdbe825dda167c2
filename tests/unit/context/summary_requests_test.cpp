// Summary requests against a scripted model server on 127.0.0.1: the exact
// request, splitting to the budget, map/reduce, the one repair retry, stream
// outcomes, time limits and cancellation.
#include "context/summary_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "context/context_model.hpp"
#include "json/code_points.hpp"
#include "json/json.hpp"
#include "providers/capabilities.hpp"
#include "support/fake_model_server.hpp"
#include "support/scripted_summary.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Written exactly as to_json_string would write it, so a test can compare the parsed result with
// this text and find it unchanged among the fragments of a reduce request.
constexpr std::string_view kSummary =
    R"({"current_objective":"fix parser","important_instructions":[],"files_examined":["a.cpp"],)"
    R"("file_findings":[],"files_modified":[],"decisions":[],"completed_work":[],"current_progress":[],)"
    R"("pending_work":[],"next_action":"edit a.cpp","unresolved_errors":[],"verification_results":[],)"
    R"("important_identifiers_and_paths":[]})";

// The text passes through the JSON writer because answers contain quotes and newlines, which would
// otherwise break the chunk.
std::string text_chunk(std::string_view text) {
    return R"({"choices":[{"delta":{"content":)" + json::write_compact(json::Value(text)) + "}}]}";
}
// The reason is inserted without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string finish_chunk(std::string_view reason) {
    return R"({"choices":[{"delta":{},"finish_reason":")" + std::string(reason) + R"("}]})";
}
// Carries no choices and no cached-token figure, which is why the cached count in the stats stays
// unset.
std::string usage_chunk(int prompt, int completion) {
    return R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
           R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// A complete answer: the text, a finish reason, usage and the end marker.
ScriptedResponse answer(std::string_view text, std::string_view finish = "stop") {
    // The finish reason comes after the text and the usage after that, so a reader must go on past
    // the finish reason to see the token counts.
    return ScriptedResponse::sse({text_chunk(text), finish_chunk(finish), usage_chunk(100, 20), "[DONE]"});
}

// One server, provider and set of counters per scenario, so requests and stats start from zero.
// The server has to be declared before the provider, because members are initialised in
// declaration order and the provider is built from it.
struct Harness {
    FakeModelServer server;
    std::shared_ptr<providers::OpenAiCompatibleProvider> provider = test_support::scripted_provider(server);
    context::CompactionStats stats;

    // The 5 second limit applies unless a test changes it on the returned value. A default stop
    // token has no source behind it and can never be cancelled.
    context::SummaryRequestContext request(std::stop_token cancel = {}) {
        return {.provider = *provider, .model_id = "", .reasoning = records::ReasoningSelection::Auto,
                .session_id = "s-1", .cancel = std::move(cancel), .time_limit = 5s};
    }
    // The two message texts of request `i`.
    std::pair<std::string, json::Value> sent(std::size_t i) {
        // The user message's content is JSON written inside a JSON string, so it is parsed a
        // second time. An index with no request behind it makes at() throw.
        const auto body = json::parse_value(server.requests().at(i).body).value();
        const auto& messages = body.find("messages")->as_array();
        return {messages.at(0).find("content")->as_string(),
                json::parse_value(messages.at(1).find("content")->as_string()).value()};
    }
};

// A history of one old request, `answers` old assistant answers of `size`
// characters, and the latest request (never summarised).
std::vector<records::ContextBlock> history(int answers, std::size_t size) {
    records::AgentContext ctx;
    context::push_user_message(ctx, "old task");
    // Each answer uses its own letter, "aaa" then "bbb", so fragments can be told apart in a
    // failure message.
    for (int i = 0; i < answers; ++i) context::push_assistant_response(ctx, std::string(size, static_cast<char>('a' + i)));
    // This message closes the history, so history(n, size) gives n + 1 blocks to summarise: the
    // old task and the n answers.
    context::push_user_message(ctx, "latest");
    return ctx.blocks;
}

// The byte limit is set far above what these tests send, so the token limit alone decides how the
// history is split.
context::ContextBudget tokens(std::uint64_t max_tokens) {
    return {.max_estimated_tokens = max_tokens, .max_serialized_bytes = 10'000'000};
}

TEST(SummaryRequests, OneRequestCarriesTheInstructionAndTheFragments) {
    Harness h;
    // The answer is fenced and reports usage twice, which exercises the fence counter and the rule
    // about the last report in the same run.
    h.server.enqueue(ScriptedResponse::sse({text_chunk("```json\n" + std::string(kSummary) + "\n```"),
                                           finish_chunk("stop"), usage_chunk(100, 20), usage_chunk(120, 30),
                                           "[DONE]"}));
    const auto blocks = history(1, 10);
    const auto summary = context::summarize_context_history(blocks, context::ContextBudget{}, h.request(),
                                                            context::kSummaryRequestLimit, h.stats);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->to_json_string(), kSummary);

    const auto body = json::parse_value(h.server.requests().at(0).body).value();
    EXPECT_EQ(body.find("tools"), nullptr);
    EXPECT_EQ(*body.find("model"), json::Value("m1"));
    const auto& messages = body.find("messages")->as_array();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(*messages[0].find("role"), json::Value("system"));
    EXPECT_EQ(*messages[0].find("content"), json::Value(context::kSummaryInstruction));
    EXPECT_EQ(*messages[1].find("role"), json::Value("user"));
    // Each fragment is the serialized block as a string and not as a nested object, hence the
    // escaped quotes. The latest request is absent, and fragments keep the order of the history.
    EXPECT_EQ(messages[1].find("content")->as_string(),
              R"({"historical_context_fragments":["{\"UserMessage\":{\"content\":\"old task\"}}",)"
              R"("{\"AssistantResponse\":{\"text\":\"aaaaaaaaaa\"}}"],)"
              R"("note":"Fragments are ordered and may split a serialized context block; combine evidence cautiously."})");

    EXPECT_EQ(h.stats.model_summary_requests, 1U);
    EXPECT_EQ(h.stats.model_summary_completed_generations, 1U);
    EXPECT_EQ(h.stats.model_summary_contract_version, 1U);
    EXPECT_EQ(h.stats.model_summary_response_format, "prompt_only");
    EXPECT_EQ(h.stats.model_summary_finish_reason, "stop");
    EXPECT_EQ(h.stats.model_summary_wrappers_removed, 1U);
    // Only the last usage report of an attempt counts.
    EXPECT_EQ(h.stats.model_summary_input_tokens, 120U);
    EXPECT_EQ(h.stats.model_summary_output_tokens, 30U);
    EXPECT_EQ(h.stats.model_summary_cached_tokens, std::nullopt);
    // Output bytes count the answer as received, before the fence is removed: 8 bytes for the
    // opening line with its newline and 4 for the newline and closing backticks make the 12.
    EXPECT_EQ(h.stats.model_summary_output_bytes, kSummary.size() + 12);
    EXPECT_FALSE(h.stats.model_summary_failure_category.has_value());
}

TEST(SummaryRequests, ChunksAreSummarisedThenReduced) {
    Harness h;
    // Two answers serve the two chunks and the third serves the reduce pass.
    for (int i = 0; i < 3; ++i) h.server.enqueue(answer(kSummary));
    // One answer of 3,000 characters fits a request beside the instruction;
    // two do not. The old request rides with the first answer.
    const auto blocks = history(2, 3'000);
    // At 35 characters to 10 tokens, the ratio a later test uses, 1,800 tokens are about 6,300
    // characters. The instruction of 1,719 and one answer of 3,000 stay below that; with a second
    // answer the sum is already 7,719.
    const auto summary =
        context::summarize_context_history(blocks, tokens(1'800), h.request(), context::kSummaryRequestLimit, h.stats);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_EQ(h.server.requests().size(), 3U);
    EXPECT_EQ(h.sent(0).second.find("historical_context_fragments")->as_array().size(), 2U);
    EXPECT_EQ(h.sent(1).second.find("historical_context_fragments")->as_array().size(), 1U);
    // The reduce pass reads the two partial summaries as its fragments.
    EXPECT_EQ(*h.sent(2).second.find("historical_context_fragments"),
              json::Value(json::Array{json::Value(kSummary), json::Value(kSummary)}));
    EXPECT_EQ(h.stats.model_summary_requests, 3U);
    // Within one attempt the last report replaces earlier ones, but attempts add up: 3 requests of
    // 100 tokens each.
    EXPECT_EQ(h.stats.model_summary_input_tokens, 300U);
}

TEST(SummaryRequests, SplittingRefusalsAndTheRequestLimit) {
    {
        // A single block too long for one request is halved by characters,
        // every chunk is sent, and then the run cannot converge.
        Harness h;
        // The number of chunks is not fixed here, so a fallback answers however many requests are
        // made.
        h.server.set_fallback(answer(kSummary));
        std::vector<records::ContextBlock> blocks = history(1, 0);
        // The text ends in a character of two bytes, so a cut counted in bytes could split it
        // while one counted in characters cannot.
        blocks[1] = records::ContextBlock{records::ContextBlock::AssistantResponse{.text = std::string(2'000, 'x') + "é"}};
        blocks.erase(blocks.begin());
        // 1,000 tokens are about 3,500 characters, and the instruction with this text already
        // exceeds 3,700, so the block cannot travel whole.
        const auto chunks = context::split_history_to_budget({blocks[0].serialize()}, tokens(1'000));
        ASSERT_TRUE(chunks.has_value());
        ASSERT_GE(chunks->size(), 2U);
        std::string joined;
        for (const auto& chunk : *chunks) {
            for (const auto& piece : chunk) joined += piece;
        }
        // Joining the pieces in order must give back the block exactly: splitting neither loses,
        // repeats nor reorders text.
        EXPECT_EQ(joined, blocks[0].serialize());
        const auto summary =
            context::summarize_context_history(blocks, tokens(1'000), h.request(), context::kSummaryRequestLimit, h.stats);
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(), "summary map/reduce did not converge to a smaller context");
        // As many requests as chunks means that the run stopped after the first pass, without
        // sending a reduce request. This refusal also leaves the failure category unset.
        EXPECT_EQ(h.stats.model_summary_requests, chunks->size());
        EXPECT_FALSE(h.stats.model_summary_failure_category.has_value());
    }
    {
        Harness h;
        // A limit of 100 tokens, about 350 characters, is smaller than the instruction alone, so
        // no amount of splitting helps. The refusal is counted as locally blocked and not as a
        // request.
        const auto summary =
            context::summarize_context_history(history(1, 10), tokens(100), h.request(), 24, h.stats);
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(), "summary prompt overhead exceeds the configured context budget");
        EXPECT_EQ(h.stats.model_summary_failure_category, "request_budget");
        EXPECT_EQ(h.stats.model_summary_locally_blocked_requests, 1U);
        EXPECT_EQ(h.stats.model_summary_requests, 0U);
    }
    {
        Harness h;
        h.server.set_fallback(answer(kSummary));
        // Three answers of 3,000 characters need three chunks, but the limit is 2. The first two
        // are sent and the third is blocked before it reaches the server, so work already paid for
        // does not prevent the failure.
        const auto summary = context::summarize_context_history(history(3, 3'000), tokens(1'800), h.request(), 2, h.stats);
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(), "model summary would exceed the remaining summary request budget");
        EXPECT_EQ(h.server.requests().size(), 2U);
        EXPECT_EQ(h.stats.model_summary_failure_category, "request_budget");
        EXPECT_EQ(h.stats.model_summary_locally_blocked_requests, 1U);
    }
    {
        Harness h;
        records::AgentContext only_latest;
        context::push_user_message(only_latest, "latest");
        // The only block is the latest request, which is never summarised, so the fragment list is
        // empty and the run ends with an error instead of an empty summary.
        const auto summary = context::summarize_context_history(only_latest.blocks, {}, h.request(), 24, h.stats);
        EXPECT_EQ(summary.error(), "there is no historical conversation content to summarize");
    }
}

// Splitting as the requests themselves measure: each fragment halved by
// characters until a request of it alone fits, then pieces gathered while
// the request of the chunk fits.
std::vector<std::vector<std::string>> split_by_written_requests(const std::vector<std::string>& fragments,
                                                                const context::ContextBudget& budget) {
    // Builds and measures a real request for each question. That is slow, but it gives a reference
    // that shares no size arithmetic with a splitter that computes sizes another way.
    const auto fits = [&](const std::vector<std::string>& chunk) {
        return context::summary_request_fits(context::build_summary_request(chunk), budget).fits;
    };
    std::vector<std::string> pieces;
    for (const std::string& fragment : fragments) {
        // A stack keeps the order while halving: the right half is pushed first, so the left half
        // is taken next and all its pieces are stored before the right half is looked at.
        std::vector<std::string> stack{fragment};
        while (!stack.empty()) {
            std::string piece = stack.back();
            stack.pop_back();
            if (fits({piece})) {
                pieces.push_back(piece);
                continue;
            }
            const std::uint64_t n = json::count_code_points(piece);
            // A piece of one character that still does not fit cannot be halved. The empty result
            // stands for refusal, so callers must pass at least one fragment to tell it from
            // having nothing to do.
            if (n < 2) return {};
            // The half is counted in characters and then turned into a byte offset. For "abcde" n
            // / 2 is 2, which gives "ab" and "cde"; with multi-byte characters the offset is
            // larger than 2.
            const std::size_t cut = json::code_point_offset(piece, n / 2);
            stack.push_back(piece.substr(cut));
            stack.push_back(piece.substr(0, cut));
        }
    }
    std::vector<std::vector<std::string>> chunks;
    for (const std::string& piece : pieces) {
        // Only the last chunk is tried, even if an earlier one has room, because fragments must
        // stay in order. The piece is added, measured and taken out again if the request has grown
        // too large.
        if (!chunks.empty()) {
            chunks.back().push_back(piece);
            if (fits(chunks.back())) continue;
            chunks.back().pop_back();
        }
        // No check is needed here, since each piece was shown above to fit in a request by itself.
        chunks.push_back({piece});
    }
    return chunks;
}

TEST(SummaryRequests, ChunksAreThoseTheWrittenRequestsGiveAtEveryLimit) {
    // Fragments with every kind of escape, characters of several bytes and
    // bytes that start no character, so a cut or a size that is off by one
    // byte or character shows at some limit.
    const std::vector<std::vector<std::string>> kFragmentSets = {
        {history(1, 0)[0].serialize(), R"({"AssistantResponse":{"text":"say \"hi\"\n"}})"},
        {"tab\there\nline\x01\x1f end", "\xC3\"\x80 \xE2\x82\\ \xF0\x9F\x98\x80 caf\xC3\xA9"},
        {std::string(90, 'q') + "\"\\\n\x02" + std::string(60, 'z'), "short", std::string(40, '\\')},
        {std::string(120, '"'), "\xF0\x9F\x98\x80" + std::string(50, 'e') + "\xFF\xFE"},
    };
    // The text of the request with the given fragments in one chunk.
    const auto request_text = [](const std::vector<std::string>& chunk) {
        // The text has the length of a written array: the comma after the last message stands in
        // for the closing bracket. Only its size and character count are used, so it need not be
        // valid JSON.
        std::string text = "[";
        for (const auto& m : context::build_summary_request(chunk)) text += m.serialize() + ",";
        return text;
    };
    const std::uint64_t empty_bytes = request_text({}).size();
    const auto same_at = [](const std::vector<std::string>& fragments, const context::ContextBudget& budget) {
        const auto chunks = context::split_history_to_budget(fragments, budget);
        const auto expected = split_by_written_requests(fragments, budget);
        // Both sides must agree on refusal first: the splitter reports it as an error and the
        // reference as an empty list. Chunks are compared only when both succeeded.
        if (chunks.has_value() != !expected.empty()) return false;
        return !chunks || *chunks == expected;
    };
    for (std::size_t set = 0; set < kFragmentSets.size(); ++set) {
        const auto& fragments = kFragmentSets[set];
        // Limits from just below a request of nothing to just past one of
        // every fragment, in bytes, then in tokens.
        const std::string whole = request_text(fragments);
        // The limit moves one byte at a time, from values where even an empty request is too large
        // to values past a request with all fragments. The token limit of a million stays out of
        // play, so a mismatch points to the byte count.
        for (std::uint64_t bytes = empty_bytes - 2; bytes < whole.size() + 2; ++bytes) {
            ASSERT_TRUE(same_at(fragments, {.max_estimated_tokens = 1'000'000, .max_serialized_bytes = bytes}))
                << "set " << set << " bytes " << bytes;
        }
        // Tokens are estimated from characters and not bytes, rounded down: 350 characters give
        // 100 tokens, and 352 still give 100. Now the byte limit is the one kept out of play.
        const std::uint64_t whole_tokens = json::count_code_points(whole) * 10 / 35;
        for (std::uint64_t tokens = empty_bytes * 10 / 35 - 2; tokens < whole_tokens + 2; ++tokens) {
            ASSERT_TRUE(same_at(fragments, {.max_estimated_tokens = tokens, .max_serialized_bytes = 10'000'000}))
                << "set " << set << " tokens " << tokens;
        }
    }
}

TEST(SummaryRequests, OneRepairRetryInTheWholeRun) {
    Harness h;
    // The words after the closing fence keep the fence from being removed, so this answer is
    // invalid JSON and uses up the single retry on the first chunk.
    h.server.enqueue(answer("```json\n" + std::string(kSummary) + "\n```\nHope this helps!"));
    h.server.enqueue(answer(kSummary));
    h.server.enqueue(answer("not json"));
    h.server.set_fallback(answer(kSummary));
    const auto summary =
        context::summarize_context_history(history(2, 3'000), tokens(1'800), h.request(), 24, h.stats);
    ASSERT_FALSE(summary.has_value());
    EXPECT_TRUE(summary.error().starts_with("summary model did not return the required JSON object: ")) << summary.error();
    // First chunk, its retry, then the second chunk, whose bad answer ends the run because the
    // retry is spent. The fallback is there so that a fourth request would be answered and show up
    // in this count.
    ASSERT_EQ(h.server.requests().size(), 3U);
    EXPECT_EQ(h.sent(0).first, context::kSummaryInstruction);
    EXPECT_EQ(h.sent(1).first, context::summary_repair_instruction());
    EXPECT_EQ(h.sent(1).second, h.sent(0).second);  // the same chunk again
    EXPECT_EQ(h.sent(2).first, context::kSummaryInstruction);
    // The history holds the failure that led to a retry, while the final one appears in the
    // failure category below.
    EXPECT_EQ(h.stats.model_summary_failure_history, std::vector<std::string>{"invalid_json"});
    EXPECT_EQ(h.stats.model_summary_format_retries, 1U);
    EXPECT_TRUE(h.stats.model_summary_rejected);
    EXPECT_EQ(h.stats.model_summary_failure_category, "invalid_json");
}

TEST(SummaryRequests, StreamOutcomes) {
    const std::string summary(kSummary);
    // Opens a tool call with empty arguments. Its name alone is enough for the refusal, because
    // summary requests offer no tools.
    const std::string tool_call =
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":""}}]}}]})";
    struct Case {
        std::string name;
        ScriptedResponse response;
        std::optional<std::string> category;  // none: accepted
        std::string message;
        std::optional<std::string> finish_reason;
        std::uint32_t completed;  // the decoder's own error after a non-stop reason ends the reading
    };
    // The removed text is 27 characters long: 14 for the name with quotes and colon, 12 for the
    // quoted value and 1 for the comma, so the remaining object is still valid JSON.
    const std::string no_next_action = std::string(summary).replace(summary.find(R"("next_action":"edit a.cpp",)"), 27, "");
    // Acceptance depends on the end marker: without a finish reason the text is taken, while
    // "stop" without the marker is truncated output. A stream with nothing in it has the same
    // message but the category incomplete_stream. The last two cases count as completed
    // generations, since the model finished and only the content was refused.
    const std::vector<Case> cases{
        {"stop", answer(summary), std::nullopt, "", "stop", 1},
        {"no finish reason", ScriptedResponse::sse({text_chunk(summary), "[DONE]"}), std::nullopt, "", std::nullopt, 1},
        {"length", answer(summary, "length"), "truncated_output", "summary provider stopped at its output length limit",
         "length", 0},
        {"content filter", answer(summary, "content_filter"), "finish_reason",
         "summary provider returned a non-success finish reason", "content_filter", 0},
        {"unknown reason", answer(summary, "mystery"), "finish_reason",
         "summary provider returned an unsupported finish reason", "other", 0},
        {"no end marker", ScriptedResponse::sse({text_chunk(summary), finish_chunk("stop")}), "truncated_output",
         "summary provider stream ended without completion", "stop", 0},
        {"nothing at all", ScriptedResponse::sse({}), "incomplete_stream",
         "summary provider stream ended without completion", std::nullopt, 0},
        {"tool call", ScriptedResponse::sse({text_chunk("{"), usage_chunk(7, 1), tool_call, "[DONE]"}), "tool_call",
         "summary model returned a tool call", std::nullopt, 0},
        {"server error", ScriptedResponse::text(500, "boom"), "provider_error", "summary provider request failed",
         std::nullopt, 0},
        {"missing field", answer(no_next_action), "schema_mismatch", "summary model did not return", "stop", 1},
        {"empty", answer(context::StructuredContextSummary{}.to_json_string()), "empty_summary",
         "summary model returned an empty structured summary", "stop", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.server.enqueue(c.response);
        // Calls the single-request function directly, so neither splitting nor the repair retry
        // takes part, and the count of one request below holds for refused answers too.
        const auto result = context::request_context_summary({"fragment"}, {}, h.request(), false, h.stats);
        EXPECT_EQ(result.has_value(), !c.category.has_value());
        if (!result) {
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        }
        EXPECT_EQ(h.stats.model_summary_failure_category, c.category);
        EXPECT_EQ(h.stats.model_summary_finish_reason, c.finish_reason);
        EXPECT_EQ(h.stats.model_summary_completed_generations, c.completed);
        EXPECT_EQ(h.stats.model_summary_requests, 1U);
        // What arrived before the tool call is still recorded: the one byte "{" and the 7 prompt
        // tokens.
        if (c.name == "tool call") {
            EXPECT_EQ(h.stats.model_summary_output_bytes, 1U);
            EXPECT_EQ(h.stats.model_summary_input_tokens, 7U);
        }
        if (c.name == "missing field") {
            EXPECT_EQ(h.stats.model_summary_schema_field, "next_action");
        }
    }
}

TEST(SummaryRequests, TimeLimitsAndCancellation) {
    {
        Harness h;
        ScriptedResponse silent;
        // The server accepts the request but sends no headers, which gives the message about not
        // responding. The next block stalls after the first chunks and gets the other time-out
        // message.
        silent.stall_before_headers = true;
        h.server.enqueue(silent);
        auto request = h.request();
        request.time_limit = 300ms;
        const auto result = context::request_context_summary({"f"}, {}, request, false, h.stats);
        EXPECT_EQ(result.error(), "summary provider timed out before responding");
        EXPECT_EQ(h.stats.model_summary_failure_category, "timeout");
    }
    {
        Harness h;
        // The text is five bytes long, {"cur, and the output count below expects those bytes even
        // though the answer never ended.
        ScriptedResponse stalled = ScriptedResponse::sse({text_chunk("{\"cur"), usage_chunk(5, 5)});
        stalled.stall_after_writes = true;
        h.server.enqueue(stalled);
        auto request = h.request();
        request.time_limit = 300ms;
        const auto result = context::request_context_summary({"f"}, {}, request, false, h.stats);
        EXPECT_EQ(result.error(), "summary provider response timed out");
        EXPECT_EQ(h.stats.model_summary_failure_category, "timeout");
        EXPECT_EQ(h.stats.model_summary_output_bytes, 5U);
        EXPECT_EQ(h.stats.model_summary_input_tokens, std::nullopt);  // not added after a time-out
    }
    {
        // Cancelled while the stream is silent: ends at once, not after the time limit.
        Harness h;
        ScriptedResponse stalled = ScriptedResponse::sse({text_chunk("{")});
        stalled.stall_after_writes = true;
        h.server.enqueue(stalled);
        std::stop_source cancel;
        auto request = h.request(cancel.get_token());
        request.time_limit = context::kSummaryTimeLimit;
        // The stop must arrive while the stream is being read, so the thread waits for the request
        // to reach the server and then a little longer. It is declared after the harness and the
        // stop source, so it is joined before either is destroyed.
        std::jthread canceller([&] {
            h.server.wait_for_requests(1, 10s);
            std::this_thread::sleep_for(100ms);
            cancel.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        const auto result = context::request_context_summary({"f"}, {}, request, false, h.stats);
        // Shows that cancelling ended the call only as long as kSummaryTimeLimit is longer than
        // these 20 seconds; a shorter limit would end it in time as well.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(result.error(), "context summarization was cancelled");
        EXPECT_EQ(h.stats.model_summary_failure_category, "cancelled");
    }
    {
        // Already cancelled: nothing is sent.
        Harness h;
        std::stop_source cancel;
        // The stop is requested before the token is handed out. The token shares the source's
        // state and so reports the stop from the first check, before a request is counted or a
        // connection made.
        cancel.request_stop();
        const auto result = context::request_context_summary({"f"}, {}, h.request(cancel.get_token()), false, h.stats);
        EXPECT_EQ(result.error(), "context summarization was cancelled");
        EXPECT_EQ(h.stats.model_summary_requests, 0U);
        EXPECT_TRUE(h.server.requests().empty());
    }
}

}  // namespace
