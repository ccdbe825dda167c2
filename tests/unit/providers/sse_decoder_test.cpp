// The stream decoder: events from each kind of chunk, tool-call assembly by
// index, finish reasons, the end marker, SSE line handling, payload errors
// with positions, and bodies cut into network chunks anywhere, including
// inside a multi-byte character.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "providers/reported_error.hpp"
#include "providers/sse_decoder.hpp"

namespace {

using namespace providers;
namespace ev = providers::stream_event;

std::vector<StreamItem> decode(std::string_view body) {
    SseDecoder decoder;
    return decoder.feed(body);
}

std::vector<StreamItem> decode_in_pieces(std::string_view body, std::size_t piece) {
    SseDecoder decoder;
    std::vector<StreamItem> out;
    for (std::size_t i = 0; i < body.size(); i += piece) decoder.feed(body.substr(i, piece), out);
    return out;
}

// Fed in pieces, then the end of the body.
std::vector<StreamItem> decode_to_end(std::string_view body, std::size_t piece) {
    SseDecoder decoder;
    std::vector<StreamItem> out;
    for (std::size_t i = 0; i < body.size(); i += piece) decoder.feed(body.substr(i, piece), out);
    decoder.feed_end(out);
    return out;
}

std::string event_line(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// Readable failure output: gtest cannot print the items themselves.
std::string describe(const StreamItem& item) {
    if (!item) return "error " + item.error().to_string();
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::TextDelta>) return "text " + e.text;
            if constexpr (std::is_same_v<E, ev::ReasoningDelta>) return "reasoning " + e.text;
            if constexpr (std::is_same_v<E, ev::ToolCallStarted>) return "started " + e.id + " " + e.name;
            if constexpr (std::is_same_v<E, ev::ToolCallNameDelta>) return "name " + e.id + " " + e.name;
            if constexpr (std::is_same_v<E, ev::ToolCallArgumentsDelta>) return "arguments " + e.id + " " + e.arguments;
            if constexpr (std::is_same_v<E, ev::ToolCallCompleted>) return "completed " + e.id;
            if constexpr (std::is_same_v<E, ev::ProviderRequestId>) return "request id " + e.id;
            if constexpr (std::is_same_v<E, ev::FinishReason>) return "finish " + e.reason;
            if constexpr (std::is_same_v<E, ev::Usage>) return "usage " + json::write_compact(e.usage);
            if constexpr (std::is_same_v<E, ev::Done>) return "done";
        },
        *item);
}

std::vector<std::string> describe(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(describe(item));
    return out;
}

StreamItem error_item(ProviderError e) { return std::unexpected(std::move(e)); }
StreamItem incomplete(std::string text) { return error_item(ProviderError::incomplete_response(std::move(text))); }

TEST(SseDecoder, TextReasoningUsageAndDone) {
    const std::string body = event_line(R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})") +
                             event_line(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") +
                             event_line(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"ignored","content":"lo"}}]})") +
                             event_line(R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r2"}}]})") +
                             event_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                             event_line(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":1},"completion_tokens_details":null}})") +
                             event_line("[DONE]");
    records::DetailedUsage usage{5, 2, 1, std::nullopt, 7};
    const std::vector<StreamItem> want = {
        ev::TextDelta{"Hel"}, ev::ReasoningDelta{"think"}, ev::TextDelta{"lo"}, ev::ReasoningDelta{"r2"},
        ev::FinishReason{"stop"}, ev::Usage{usage}, ev::Done{},
    };
    EXPECT_EQ(describe(decode(body)), describe(want));
}

TEST(SseDecoder, UsageForms) {
    EXPECT_EQ(decode(event_line(R"({"usage":{}})")), (std::vector<StreamItem>{ev::Usage{}}));
    EXPECT_EQ(decode(event_line(R"({"usage":null})")), std::vector<StreamItem>{});
    EXPECT_EQ(decode(event_line(R"({})")), std::vector<StreamItem>{});
    // Usage comes before the choices of the same chunk.
    EXPECT_EQ(decode(event_line(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":1}})")),
              (std::vector<StreamItem>{ev::Usage{{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1}},
                                       ev::TextDelta{"a"}}));
}

TEST(SseDecoder, OneChoiceInOrder) {
    const std::string body = event_line(
        R"({"choices":[{"delta":{"reasoning":"r","content":"c","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
    const std::vector<StreamItem> want = {
        ev::ReasoningDelta{"r"}, ev::TextDelta{"c"}, ev::ToolCallStarted{"call_1", "read"},
        ev::ToolCallArgumentsDelta{"call_1", "{}"}, ev::FinishReason{"tool_calls"}, ev::ToolCallCompleted{"call_1"},
    };
    EXPECT_EQ(describe(decode(body)), describe(want));
}

std::string tool(std::string_view fragment) {
    return event_line(std::string(R"({"choices":[{"delta":{"tool_calls":[)") + std::string(fragment) + "]}}]}");
}
std::string finish(std::string_view reason) {
    return event_line(std::string(R"({"choices":[{"delta":{},"finish_reason":")") + std::string(reason) + "\"}]}");
}

TEST(SseDecoder, ToolCallFragmentsByIndex) {
    const std::string body = tool(R"({"index":0,"id":"a","function":{"name":"read","arguments":""}})") +
                             tool(R"({"index":0,"function":{"arguments":"{\"p\":"}})") +
                             tool(R"({"index":0,"id":"other","function":{"name":"_file","arguments":"1}"}})") +
                             tool(R"({"index":0,"function":{"name":""}})") +
                             tool(R"({"index":2})") + tool(R"({"index":2,"id":"named","function":{"arguments":"[]"}})") +
                             tool(R"({"function":{"arguments":""}})") + finish("tool_calls") + event_line("[DONE]");
    const std::vector<StreamItem> want = {
        ev::ToolCallStarted{"a", "read"},
        ev::ToolCallArgumentsDelta{"a", "{\"p\":"},
        ev::ToolCallNameDelta{"a", "_file"},
        ev::ToolCallArgumentsDelta{"a", "1}"},
        ev::ToolCallStarted{"call_idx_2", ""},
        ev::ToolCallArgumentsDelta{"call_idx_2", "[]"},
        ev::FinishReason{"tool_calls"},
        ev::ToolCallCompleted{"a"},
        ev::ToolCallCompleted{"call_idx_2"},
        ev::Done{},
    };
    EXPECT_EQ(describe(decode(body)), describe(want));
}

TEST(SseDecoder, FinishReasonTable) {
    struct Case {
        const char* label;
        std::string body;
        std::vector<StreamItem> want;
    };
    const std::string open_call = tool(R"({"index":0,"id":"c","function":{"name":"f"}})");
    const std::string cut_call = tool(R"({"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":"}})");
    const std::string good_call = tool(R"({"index":1,"id":"d","function":{"name":"g","arguments":" 5 "}})");
    const std::vector<Case> cases = {
        {"stop", finish("stop") + event_line("[DONE]"), {ev::FinishReason{"stop"}, ev::Done{}}},
        {"stop with open call",
         open_call + finish("stop") + event_line("[DONE]"),
         {ev::ToolCallStarted{"c", "f"}, ev::FinishReason{"stop"},
          incomplete("provider stopped while a tool call was incomplete"),
          incomplete("stream ended before tool calls completed")}},
        {"length",
         finish("length") + event_line("[DONE]"),
         {ev::FinishReason{"length"}, incomplete("provider stopped generation at its output length limit"),
          incomplete("stream ended before tool calls completed")}},
        {"tool_calls without data",
         finish("tool_calls"),
         {ev::FinishReason{"tool_calls"},
          incomplete("provider reported tool-call completion without tool-call data")}},
        {"tool_calls with cut arguments",
         cut_call + good_call + finish("tool_calls") + event_line("[DONE]"),
         {ev::ToolCallStarted{"c", "f"}, ev::ToolCallArgumentsDelta{"c", "{\"a\":"}, ev::ToolCallStarted{"d", "g"},
          ev::ToolCallArgumentsDelta{"d", " 5 "}, ev::FinishReason{"tool_calls"},
          incomplete("tool call c has incomplete or invalid JSON arguments"),
          incomplete("stream ended before tool calls completed")}},
        {"tool_calls without arguments",
         open_call + finish("tool_calls"),
         {ev::ToolCallStarted{"c", "f"}, ev::FinishReason{"tool_calls"},
          incomplete("tool call c has incomplete or invalid JSON arguments")}},
        {"function_call completes without arguments",
         open_call + finish("function_call") + event_line("[DONE]"),
         {ev::ToolCallStarted{"c", "f"}, ev::FinishReason{"function_call"}, ev::ToolCallCompleted{"c"}, ev::Done{}}},
        {"function_call without call",
         finish("function_call"),
         {ev::FinishReason{"function_call"},
          incomplete("provider reported a function call without complete tool-call data")}},
        {"tool_calls twice",
         good_call + finish("tool_calls") + finish("tool_calls"),
         {ev::ToolCallStarted{"d", "g"}, ev::ToolCallArgumentsDelta{"d", " 5 "}, ev::FinishReason{"tool_calls"},
          ev::ToolCallCompleted{"d"}, ev::FinishReason{"tool_calls"}}},
        {"restart after completion",
         good_call + finish("tool_calls") + tool(R"({"index":1,"function":{"arguments":"6"}})") + finish("tool_calls"),
         {ev::ToolCallStarted{"d", "g"}, ev::ToolCallArgumentsDelta{"d", " 5 "}, ev::FinishReason{"tool_calls"},
          ev::ToolCallCompleted{"d"}, ev::ToolCallStarted{"d", ""}, ev::ToolCallArgumentsDelta{"d", "6"},
          ev::FinishReason{"tool_calls"},
          // " 5 6" is not one JSON value: the pieces are appended.
          incomplete("tool call d has incomplete or invalid JSON arguments")}},
        {"content_filter",
         finish("content_filter"),
         {ev::FinishReason{"content_filter"},
          incomplete("provider ended with unsupported finish reason 'content_filter'")}},
        {"two done", event_line("[DONE]") + event_line("[DONE]"), {ev::Done{}, ev::Done{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(decode(c.body)), describe(c.want));
    }
}

TEST(SseDecoder, LinesAndFields) {
    const std::string payload = R"({"choices":[{"delta":{"content":"x"}}]})";
    const std::vector<StreamItem> one = {ev::TextDelta{"x"}};
    for (const std::string& line : std::vector<std::string>{"data: " + payload + "\n", "data:" + payload + "\n",
                                    "  \tdata:  " + payload + " \r\n", "data: " + payload + "\r\n\r\n"}) {
        EXPECT_EQ(decode(line), one) << line;
    }
    for (const std::string& line : std::vector<std::string>{"DATA: " + payload + "\n", "data : " + payload + "\n", "event: message\n", "id: 7\n", "retry: 10\n",
          ": data: " + payload + "\n", "dat\n", "\n\n\n"}) {
        EXPECT_EQ(decode(line), std::vector<StreamItem>{}) << line;
    }
    // Without a final line feed the last line is never decoded.
    EXPECT_EQ(decode("data: [DONE]"), std::vector<StreamItem>{});
    // A lone carriage return does not end a line.
    EXPECT_EQ(decode("data: [DONE]\rdata: [DONE]\n").size(), 1U);
}

TEST(SseDecoder, PayloadErrorsCarryTheirPositions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data:\n", "Failed to parse SSE payload: EOF while parsing a value at line 1 column 0. Payload: "},
        {"data: {\"choices\":null}\n",
         "Failed to parse SSE payload: invalid type: null, expected a sequence at line 1 column 15. Payload: "
         "{\"choices\":null}"},
    };
    for (const auto& [body, text] : cases) {
        const auto items = decode(body);
        ASSERT_EQ(items.size(), 1U) << body;
        ASSERT_FALSE(items[0].has_value());
        EXPECT_EQ(items[0].error().kind, ProviderErrorKind::InvalidResponse);
        EXPECT_EQ(items[0].error().message, text);
    }
    // Every fault rejects the whole payload with one item; the next line is
    // still decoded.
    for (const std::string& payload : std::vector<std::string>{R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", R"({"usage":{"prompt_tokens":"5"}})",
          R"({"choices":[{"delta":null}]})", R"({"choices":[{"delta":{"content":"a"}}]} x)", R"({"choices":)"}) {
        const auto items = decode(event_line(payload) + event_line("[DONE]"));
        ASSERT_EQ(items.size(), 2U) << payload;
        ASSERT_FALSE(items[0].has_value()) << payload;
        EXPECT_TRUE(items[0].error().message.starts_with("Failed to parse SSE payload: ")) << payload;
        EXPECT_TRUE(items[0].error().message.ends_with(". Payload: " + std::string(payload)));
        EXPECT_EQ(items[1], StreamItem(ev::Done{}));
    }
    // One JSON value spread over two data lines is two failures.
    const auto split = decode("data: {\"choices\":\ndata: []}\n");
    ASSERT_EQ(split.size(), 2U);
    EXPECT_FALSE(split[0].has_value());
    EXPECT_FALSE(split[1].has_value());
}

TEST(SseDecoder, AnySplitGivesTheSameItems) {
    // Multi-byte characters (2, 3 and 4 bytes) inside content, a CRLF body.
    std::string body;
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}}]}\r\n\r\n";
    body += ": keep-alive\r\n";
    body += tool(R"({"index":0,"id":"c","function":{"name":"f","arguments":"{\"\u00e9\":1}"}})");
    body += finish("tool_calls");
    body += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\r\n";
    body += "data: [DONE]\r\n";
    const auto whole = decode(body);
    ASSERT_EQ(whole.size(), 7U);
    EXPECT_EQ(whole[0], StreamItem(ev::TextDelta{"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"}));
    EXPECT_EQ(whole.back(), StreamItem(ev::Done{}));

    // Two chunks, split at every byte position (inside characters too).
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SseDecoder decoder;
        std::vector<StreamItem> out;
        decoder.feed(std::string_view(body).substr(0, cut), out);
        decoder.feed(std::string_view(body).substr(cut), out);
        ASSERT_EQ(describe(out), describe(whole)) << "cut at " << cut;
    }
    // One byte per network write.
    EXPECT_EQ(describe(decode_in_pieces(body, 1)), describe(whole));
    EXPECT_EQ(describe(decode_in_pieces(body, 3)), describe(whole));
}

TEST(SseDecoder, InvalidUtf8IsOnlyWhatNoContinuationMends) {
    const std::string good = event_line(R"({"choices":[{"delta":{"content":"ok"}}]})");
    struct Case {
        std::string chunk;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"ab\xFF" "cd", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
    };
    for (const auto& c : cases) {
        SseDecoder decoder;
        const auto bad = decoder.feed(c.chunk);
        ASSERT_EQ(bad.size(), 1U);
        ASSERT_FALSE(bad[0].has_value());
        EXPECT_EQ(bad[0].error(), ProviderError::invalid_response("Invalid UTF-8 chunk: " + c.description));
        // Nothing of the bad chunk reached the buffer.
        EXPECT_EQ(describe(decoder.feed(good)), std::vector<std::string>{"text ok"});
    }
    // A started character that the next chunk does not complete is bad then.
    SseDecoder decoder;
    EXPECT_TRUE(decoder.feed("\xE2\x82").empty());
    const auto bad = decoder.feed("A\n");
    ASSERT_EQ(bad.size(), 1U);
    EXPECT_FALSE(bad[0].has_value());
    EXPECT_EQ(describe(decoder.feed(good)), std::vector<std::string>{"text ok"});
}

// An endpoint that fails after it has answered 200 sends its error as an
// event of the stream; it fails the answer as the same error would have as
// an HTTP status, with the endpoint's own message in place of the body.
TEST(SseDecoder, AnErrorEventIsTheProviderErrorOfItsStatus) {
    const std::string rate_limited = "Rate limit hit (429 Too Many Requests): ";
    struct Case {
        std::string error;  // the value of the payload's "error" member
        ProviderError want;
    };
    const std::vector<Case> cases = {
        {R"({"message":"slow down","type":"requests","code":429})", ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"slow down","code":"429"})", ProviderError::rate_limited(rate_limited + "slow down")},
        // A code is a number in any JSON form, or digits in a text.
        {R"({"message":"slow down","code":4.29e2})", ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"slow down","code":429.0})", ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"slow down","code":"0429"})", ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"overloaded","code":5.03E+2})", ProviderError::server(503, "overloaded")},
        {R"({"message":"slow down","type":"tokens","code":"rate_limit_exceeded"})",
         ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"slow down","type":"rate_limit_error"})", ProviderError::rate_limited(rate_limited + "slow down")},
        // A name of a rate limit wins over another status.
        {R"({"message":"slow down","type":"Rate_Limit","code":503})", ProviderError::rate_limited(rate_limited + "slow down")},
        {R"({"message":"overloaded","type":"server_error","code":503})", ProviderError::server(503, "overloaded")},
        {R"({"message":"boom","code":"500"})", ProviderError::server(500, "boom")},
        {R"({"message":"gone","code":404})", ProviderError::server(404, "gone")},
        {R"({"message":"bad key","code":401})", ProviderError::authentication("Auth failed (401 Unauthorized): bad key")},
        {R"({"message":"too long","code":400})",
         ProviderError::invalid_request("Bad request (400 Bad Request): too long")},
        // Anything that names no status of an error.
        {R"({"message":"odd","type":"server_error","code":"internal"})",
         ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":200})", ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":600})", ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":"42x"})", ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":429.5})", ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":-429})", ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"({"message":"odd","code":"4290000000000000000000429"})",
         ProviderError::invalid_response("provider stream reported an error: odd")},
        {R"("plain text")", ProviderError::invalid_response("provider stream reported an error: plain text")},
        // Without a message of its own, the error is shown whole.
        {R"({"code":502})", ProviderError::server(502, R"({"code":502})")},
        {R"({"message":"","type":"x"})", ProviderError::invalid_response(R"(provider stream reported an error: {"message":"","type":"x"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string payload = R"({"error":)" + c.error + "}";
        // Ended by "[DONE]" or not, the answer fails with the error.
        for (const std::string& body : {event_line(payload), event_line(payload) + event_line("[DONE]")}) {
            const auto items = decode(body);
            ASSERT_FALSE(items.empty());
            ASSERT_FALSE(items[0].has_value()) << describe(items[0]);
            EXPECT_EQ(items[0].error(), c.want) << items[0].error().to_string();
        }
    }

    // The gateway's status texts name it, as its HTTP errors do.
    SseDecoder gateway(EndpointKind::Gateway);
    const auto items = gateway.feed(event_line(R"({"error":{"message":"slow down","code":429}})"));
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].error().to_string(),
              "Rate limit exceeded: Moradel Rate limit hit (429 Too Many Requests): slow down");

    // A null error is no error; what streamed before an error stays.
    EXPECT_EQ(describe(decode(event_line(R"({"error":null,"choices":[{"delta":{"content":"a"}}]})"))),
              std::vector<std::string>{"text a"});
    EXPECT_EQ(describe(decode(event_line(R"({"choices":[{"delta":{"content":"a"}}]})") +
                              event_line(R"({"error":{"message":"overloaded","code":503}})"))),
              (std::vector<std::string>{"text a", "error Server error (503): overloaded"}));
}

// Endpoints that send the error as the payload itself, without choices and
// without an "error" member: the same error as that member would give with
// the same message, type and code.
TEST(SseDecoder, AnErrorPayloadWithoutChoicesIsTheProviderErrorOfItsStatus) {
    const std::string rate_limited = "Rate limit exceeded: Rate limit hit (429 Too Many Requests): ";
    struct Case {
        std::string payload;
        std::string want;  // the error's display text
    };
    const std::vector<Case> cases = {
        {R"({"object":"error","message":"too long","type":"BadRequestError","param":null,"code":400})",
         "Invalid request parameters: Bad request (400 Bad Request): too long"},
        {R"({"object":"error","message":"slow down","type":"RateLimitError","param":null,"code":4.29e2})",
         rate_limited + "slow down"},
        {R"({"object":"error","message":"down","type":"InternalServerError","code":"500"})", "Server error (500): down"},
        {R"({"object":"error","message":"odd"})", "Invalid provider response: provider stream reported an error: odd"},
        {R"({"type":"error","message":"overloaded"})",
         "Invalid provider response: provider stream reported an error: overloaded"},
        {R"({"type":"error","message":"slow down","code":"rate_limit_exceeded"})", rate_limited + "slow down"},
        {R"({"detail":"Not Found"})", "Invalid provider response: provider stream reported an error: Not Found"},
        {R"({"detail":"busy","code":503})", "Server error (503): busy"},
        {R"({"message":"slow down","code":429})", rate_limited + "slow down"},
        {R"({"message":"bad key","code":401.0})", "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {R"({"message":"odd","code":"internal"})", "Invalid provider response: provider stream reported an error: odd"},
        // Without words of its own, the payload is shown whole.
        {R"({"object":"error","code":502})", R"(Server error (502): {"code":502,"object":"error"})"},
        {R"({"type":"error","message":"","detail":"gone"})",
         "Invalid provider response: provider stream reported an error: gone"},
    };
    const std::string delta = event_line(R"({"choices":[{"delta":{"content":"par"}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Before or after deltas, ended by "[DONE]" or not, the answer fails
        // with the error.
        for (const std::string& before : {std::string(), delta}) {
            for (const std::string& after : {std::string(), event_line("[DONE]")}) {
                const auto items = decode(before + event_line(c.payload) + after);
                const std::size_t at = before.empty() ? 0 : 1;
                ASSERT_GT(items.size(), at);
                ASSERT_FALSE(items[at].has_value()) << describe(items[at]);
                EXPECT_EQ(items[at].error().to_string(), c.want);
            }
        }
    }

    // Payloads that are no error: a chunk with choices is read as always,
    // and a message without a code, a detail or an error type is no report.
    const std::vector<std::pair<std::string, std::vector<std::string>>> not_errors = {
        {R"({"object":"error","choices":[{"delta":{"content":"a"}}]})", {"text a"}},
        {R"({"message":"hi","code":400,"choices":[]})", {}},
        {R"({"message":"hi"})", {}},
        {R"({"message":"hi","code":null})", {}},
        {R"({"detail":{"reason":"x"}})", {}},
        {R"({"type":"ping","object":"chat.completion.chunk"})", {}},
        {R"({"error":null})", {}},
        {R"({"object":"chat.completion.chunk","choices":[],"usage":{"total_tokens":3}})",
         {R"(usage {"prompt_tokens":null,"completion_tokens":null,"total_tokens":3})"}},
        {R"({"object":"chat.completion.chunk","usage":{"total_tokens":3}})",
         {R"(usage {"prompt_tokens":null,"completion_tokens":null,"total_tokens":3})"}},
    };
    for (const auto& [payload, want] : not_errors) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(describe(decode(event_line(payload))), want);
    }

    SseDecoder gateway(EndpointKind::Gateway);
    const auto items = gateway.feed(event_line(R"({"object":"error","message":"slow down","code":429})"));
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].error().to_string(),
              "Rate limit exceeded: Moradel Rate limit hit (429 Too Many Requests): slow down");
}

// An endpoint that names its event "error", or marks a chunk with an empty
// choice list as an error, reports a failure: the answer fails with the
// endpoint's message, through the same mapping as an "error" member, before
// or after text and whether "[DONE]" follows or not.
TEST(SseDecoder, AnErrorEventOrErrorChunkFailsTheAnswerWithItsMessage) {
    const std::string reported = "Invalid provider response: provider stream reported an error: ";
    struct Case {
        std::string event;  // the whole event, ended by its blank line
        std::string want;   // the display text of the error it gives
    };
    const std::vector<Case> cases = {
        {"event: error\ndata: {\"message\":\"quota exhausted\"}\n\n", reported + "quota exhausted"},
        {"event: error\ndata: {\"message\":\"overloaded\",\"code\":503}\n\n", "Server error (503): overloaded"},
        {"event: error\ndata: {\"error\":{\"message\":\"slow down\",\"type\":\"rate_limit_error\"}}\n\n",
         "Rate limit exceeded: Rate limit hit (429 Too Many Requests): slow down"},
        {"event: error\ndata: {\"error\":{\"message\":\"no such model\",\"code\":404}}\n\n",
         "Server error (404): no such model"},
        {"event:error\r\ndata:upstream connection reset\r\n\r\n", reported + "upstream connection reset"},
        {"event: error\ndata: {\"detail\":\"busy\"}\n\n", reported + "busy"},
        // A field line between the event's lines leaves it an error event.
        {"event: error\nid: 7\ndata: {\"message\":\"gone\"}\n\n", reported + "gone"},
        {event_line(R"({"object":"error","message":"too long","type":"BadRequestError","param":null,"code":400,"choices":[]})"),
         "Invalid request parameters: Bad request (400 Bad Request): too long"},
        {event_line(R"({"type":"error","message":"overloaded","choices":[]})"), reported + "overloaded"},
    };
    const std::string delta = event_line(R"({"choices":[{"delta":{"content":"par"}}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        for (const std::string& before : {std::string(), delta}) {
            for (const std::string& after : {std::string(), event_line("[DONE]"), delta + event_line("[DONE]")}) {
                const std::string body = before + c.event + after;
                const auto items = decode(body);
                // What streamed before stays; the error comes before any "Done".
                const auto end = std::find_if(items.begin(), items.end(), [](const StreamItem& item) {
                    return !item.has_value() || std::holds_alternative<ev::Done>(*item);
                });
                ASSERT_NE(end, items.end()) << body;
                ASSERT_FALSE(end->has_value()) << describe(*end);
                EXPECT_EQ(end->error().to_string(), c.want);
                EXPECT_EQ(end - items.begin(), before.empty() ? 0 : 1);
                // The event's name holds across network chunks.
                for (const std::size_t piece : {1U, 3U, 7U}) EXPECT_EQ(describe(decode_in_pieces(body, piece)), describe(items));
            }
        }
    }

    // An error event ends at its blank line: the next event is read as always.
    EXPECT_EQ(describe(decode("event: error\ndata: first\ndata: second\n\n" + delta + event_line("[DONE]"))),
              (std::vector<std::string>{"error " + reported + "first\nsecond", "text par", "done"}));
    // Another event name, or one in capitals, is skipped as before.
    for (const std::string name : {"message", "Error", "errors"}) {
        EXPECT_EQ(describe(decode("event: " + name + "\n" + delta + event_line("[DONE]"))),
                  (std::vector<std::string>{"text par", "done"}))
            << name;
    }
    // An ordinary chunk's message without a code is no error.
    EXPECT_EQ(describe(decode(event_line(R"({"message":"hi","choices":[{"delta":{"content":"a"}}]})") +
                              event_line(R"({"message":"hi","choices":[]})") + event_line("[DONE]"))),
              (std::vector<std::string>{"text a", "done"}));

    SseDecoder gateway(EndpointKind::Gateway);
    const auto items = gateway.feed("event: error\ndata: {\"message\":\"slow down\",\"code\":429}\n\n");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].error().to_string(),
              "Rate limit exceeded: Moradel Rate limit hit (429 Too Many Requests): slow down");
}

// The event-stream format joins the data lines of one event with line
// feeds: an endpoint that spreads its error report over several lines is
// read once, whole, when the event ends at its blank line or with the body,
// in network chunks of any size. Data lines outside an error event stay one
// payload each, even with no blank line between them.
TEST(SseDecoder, AnErrorEventsDataLinesAreOneReport) {
    const std::string reported = "error Invalid provider response: provider stream reported an error: ";
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n";
    const std::string two_lines = "event: error\ndata: {\"message\":\ndata: \"quota exhausted\"}\n";
    struct Case {
        const char* label;
        std::string body;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"one data line", "event: error\ndata: {\"message\":\"quota exhausted\"}\n\n", {reported + "quota exhausted"}},
        {"two data lines", two_lines + "\n", {reported + "quota exhausted"}},
        {"three data lines with a code",
         "event: error\ndata: {\"error\":\ndata: {\"message\":\"slow down\",\ndata: \"code\":429}}\n\n",
         {"error Rate limit exceeded: Rate limit hit (429 Too Many Requests): slow down"}},
        {"lines of text", "event:error\r\ndata:upstream failed\r\ndata: retry later\r\n\r\n",
         {reported + "upstream failed\nretry later"}},
        {"one data line ended by the body", "event: error\ndata: {\"message\":\"gone\"}\n", {reported + "gone"}},
        {"two data lines ended by the body", two_lines, {reported + "quota exhausted"}},
        {"three data lines ended by the body", "event: error\ndata: a\ndata: b\ndata: c\n", {reported + "a\nb\nc"}},
        // The body may end without a final line feed: the event's last data
        // line is its report's end, not text of no line.
        {"one data line the body ends inside", "event: error\ndata: {\"message\":\"gone\"}", {reported + "gone"}},
        {"two data lines the body ends inside", "event: error\ndata: {\"message\":\ndata: \"quota exhausted\"}",
         {reported + "quota exhausted"}},
        {"another field line the body ends inside", "event: error\ndata: a\nid: 7", {reported + "a"}},
        // Outside an error event the text after the last line feed is read
        // as no line: an end marker without its line feed ends nothing.
        {"an end marker the body ends inside", delta + "data: [DONE]", {"text par"}},
        {"a payload the body ends inside", "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}", {}},
        {"after text, then more text and the end marker", delta + "\n" + two_lines + "\n" + delta + "data: [DONE]\n",
         {"text par", reported + "quota exhausted", "text par", "done"}},
        {"a field line inside the event", "event: error\ndata: {\"message\":\nid: 7\ndata: \"gone\"}\n\n",
         {reported + "gone"}},
        {"no data at all", "event: error\n\n" + delta, {"text par"}},
        // Renamed part-way: the report so far comes before what follows.
        {"renamed part-way", "event: error\ndata: first\nevent: message\n" + delta + "\n",
         {reported + "first", "text par"}},
        {"ordinary data lines without blank lines", delta + delta + "data: [DONE]\n", {"text par", "text par", "done"}},
        {"an ordinary payload spread over two lines is two bad payloads",
         "data: {\"choices\":\ndata: []}\n",
         {"error Invalid provider response: Failed to parse SSE payload: EOF while parsing a value at line 1 column "
          "11. Payload: {\"choices\":",
          "error Invalid provider response: Failed to parse SSE payload: trailing characters at line 1 column 3. "
          "Payload: []}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            EXPECT_EQ(describe(decode_to_end(c.body, piece)), c.want) << "in pieces of " << piece;
        }
    }

    // However long the event, what is held of it stays within the limit of
    // an endpoint's report, cut at a whole character.
    const std::string line = "data: " + std::string(999, 'x') + "\xC3\xA9\n";
    std::string body = "event: error\n";
    while (body.size() < 3 * kReportLimit) body += line;
    const auto items = decode_to_end(body, 65'536);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0].has_value());
    const std::string& message = items[0].error().message;
    EXPECT_TRUE(message.starts_with("provider stream reported an error: xxx")) << message.substr(0, 80);
    EXPECT_LE(message.size(), kReportLimit + 64);
    EXPECT_GE(message.size(), kReportLimit - 64);
    EXPECT_TRUE(json::is_valid_utf8(message));
}

// A line is held only up to the limit: past it, in whatever pieces it came
// (or whole, line feed and all), the answer fails once and nothing more is
// read.
TEST(SseDecoder, ALinePastTheLimitStopsTheDecoder) {
    const std::string too_long =
        "error Invalid provider response: a line of the answer passed 16 MiB (16777216 bytes) without a line feed; "
        "the rest was not read";
    const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n";
    const std::string junk(kStreamLineLimit, 'z');
    for (const std::size_t piece : {std::size_t{65'536}, 3 * kStreamLineLimit}) {
        SCOPED_TRACE(piece);
        for (const std::string& body : {delta + "data: " + junk, delta + "data: " + junk + "\n" + delta}) {
            SseDecoder decoder;
            std::vector<StreamItem> out;
            for (std::size_t at = 0; at < body.size(); at += piece) decoder.feed(std::string_view(body).substr(at, piece), out);
            EXPECT_TRUE(decoder.stopped());
            decoder.feed(delta, out);
            decoder.feed_end(out);
            EXPECT_EQ(describe(out), (std::vector<std::string>{"text par", too_long}));
        }
    }
    // A line of just the limit is read as any other.
    const std::string longest = "data: " + std::string(kStreamLineLimit - 6, 'z') + "\n";
    SseDecoder decoder;
    const auto items = decoder.feed(longest);
    EXPECT_FALSE(decoder.stopped());
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_LE(items[0].error().message.size(), kReportLimit + 128);
}

TEST(SseDecoder, ReadErrorLeavesStateAlone) {
    SseDecoder decoder;
    std::vector<StreamItem> out;
    decoder.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", out);
    decoder.feed_read_error("connection reset", out);
    decoder.feed("\n", out);
    const std::vector<StreamItem> want = {error_item(ProviderError::network("Stream read error: connection reset")),
                                          ev::TextDelta{"a"}};
    EXPECT_EQ(describe(out), describe(want));
}

}  // namespace
