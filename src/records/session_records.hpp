#pragma once
// The session journal's line, the session's metadata file, and the
// statistics of one finished turn.
//
// What each form is for decides its layout: a journal line is compact text
// in declaration order, the metadata file is pretty text in declaration
// order, and anything placed inside a protocol result (and the turn metrics,
// which only ever go into a notification) is a generic value, keys sorted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"

namespace records {

// One line of a session's "events.jsonl". Read straight from the line's text
// with json::parse<SessionEvent>.
struct SessionEvent {
    std::uint64_t seq_num = 0;
    // The mapping takes any value; the session store decides what it supports.
    std::uint32_t format_version = 0;
    std::string event_kind;
    std::string session_id;
    std::optional<std::string> turn_id;  // left out of the line when absent
    std::uint64_t timestamp = 0;         // Unix milliseconds
    json::Value payload;                 // null is a valid payload

    // The journal line without its line end: compact, declaration order.
    [[nodiscard]] std::string serialize() const;
    // The same line, written into `buffer` (emptied first, capacity kept).
    [[nodiscard]] std::string serialize(std::string buffer) const;
    // The same line with `write_payload` writing the payload's value in place
    // of the `payload` member, which is not read.
    [[nodiscard]] std::string serialize(std::string buffer,
                                        const std::function<void(json::Writer&)>& write_payload) const;
    // For event lists in protocol results.
    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// The content of a session's "metadata.json". Read straight from the file's
// text with json::parse<SessionMetadata>.
struct SessionMetadata {
    std::uint32_t format_version = 0;
    std::string session_id;
    std::string title;
    std::uint64_t created_at = 0;  // Unix milliseconds
    std::uint64_t updated_at = 0;  // Unix milliseconds
    SessionStatus status = SessionStatus::Active;
    std::optional<std::uint64_t> max_context_tokens;  // left out when absent, in both forms

    // The file's text: two-space indentation, no line end after the brace.
    [[nodiscard]] std::string serialize_pretty() const;
    // For session descriptions in protocol results.
    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// The statistics of one finished turn, sent as the `metrics` of the
// turn-completed notification. Only ever turned into a generic value; the
// system never reads it back.
struct TurnMetrics {
    std::uint32_t model_calls = 0;
    std::uint32_t agent_steps = 0;
    std::uint32_t tool_calls_requested = 0;
    std::uint32_t tool_calls_executed = 0;
    std::uint32_t tool_errors = 0;
    std::uint32_t read_only_calls = 0;
    std::uint32_t mutating_calls = 0;
    std::uint32_t repeated_identical_tool_calls = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t total_turn_duration_ms = 0;
    std::optional<std::uint64_t> time_to_first_provider_event_ms;
    std::optional<std::uint64_t> time_to_first_text_ms;
    std::uint64_t cumulative_provider_wait_ms = 0;
    std::uint64_t context_compile_duration_ms = 0;
    // The compaction statistics exactly as the context engine writes them;
    // embedded unchanged, so this record does not depend on their fields.
    json::Value context_compaction;
    std::uint64_t cumulative_tool_duration_ms = 0;
    std::uint64_t approval_wait_duration_ms = 0;
    std::uint64_t tool_scheduling_duration_ms = 0;
    std::uint64_t full_estimated_tokens = 0;
    std::uint64_t compiled_estimated_tokens = 0;
    std::optional<double> context_reduction_ratio;  // a non-finite ratio is written as null
    DetailedUsage cumulative_usage;
    std::optional<double> cache_hit_token_ratio;
    std::optional<double> tool_error_ratio;

    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const TurnMetrics&, const TurnMetrics&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::SessionEvent> {
    using T = records::SessionEvent;
    static constexpr std::string_view name = "SessionEvent";
    static constexpr auto fields = std::make_tuple(
        json::required("seq_num", &T::seq_num),
        json::required("format_version", &T::format_version),
        json::required("event_kind", &T::event_kind),
        json::required("session_id", &T::session_id),
        json::optional("turn_id", &T::turn_id).omit_if_absent(),
        json::required("timestamp", &T::timestamp),
        json::required("payload", &T::payload));
};

template <>
struct json::Schema<records::SessionMetadata> {
    using T = records::SessionMetadata;
    static constexpr std::string_view name = "SessionMetadata";
    static constexpr auto fields = std::make_tuple(
        json::required("format_version", &T::format_version),
        json::required("session_id", &T::session_id),
        json::required("title", &T::title),
        json::required("created_at", &T::created_at),
        json::required("updated_at", &T::updated_at),
        json::required("status", &T::status),
        json::optional("max_context_tokens", &T::max_context_tokens).omit_if_absent());
};

template <>
struct json::Schema<records::TurnMetrics> {
    using T = records::TurnMetrics;
    static constexpr std::string_view name = "TurnMetrics";
    static constexpr auto fields = std::make_tuple(
        json::required("model_calls", &T::model_calls),
        json::required("agent_steps", &T::agent_steps),
        json::required("tool_calls_requested", &T::tool_calls_requested),
        json::required("tool_calls_executed", &T::tool_calls_executed),
        json::required("tool_errors", &T::tool_errors),
        json::required("read_only_calls", &T::read_only_calls),
        json::required("mutating_calls", &T::mutating_calls),
        json::required("repeated_identical_tool_calls", &T::repeated_identical_tool_calls),
        json::required("elapsed_ms", &T::elapsed_ms),
        json::required("total_turn_duration_ms", &T::total_turn_duration_ms),
        json::optional("time_to_first_provider_event_ms", &T::time_to_first_provider_event_ms).omit_if_absent(),
        json::optional("time_to_first_text_ms", &T::time_to_first_text_ms).omit_if_absent(),
        json::required("cumulative_provider_wait_ms", &T::cumulative_provider_wait_ms),
        json::required("context_compile_duration_ms", &T::context_compile_duration_ms),
        json::required("context_compaction", &T::context_compaction),
        json::required("cumulative_tool_duration_ms", &T::cumulative_tool_duration_ms),
        json::required("approval_wait_duration_ms", &T::approval_wait_duration_ms),
        json::required("tool_scheduling_duration_ms", &T::tool_scheduling_duration_ms),
        json::required("full_estimated_tokens", &T::full_estimated_tokens),
        json::required("compiled_estimated_tokens", &T::compiled_estimated_tokens),
        json::optional("context_reduction_ratio", &T::context_reduction_ratio).omit_if_absent(),
        json::required("cumulative_usage", &T::cumulative_usage),
        json::optional("cache_hit_token_ratio", &T::cache_hit_token_ratio).omit_if_absent(),
        json::optional("tool_error_ratio", &T::tool_error_ratio).omit_if_absent());
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_SESSION_RECORDS_ROADS(mode)      \
    VEZ_TEXT_READER(mode, records::SessionEvent)     \
    VEZ_WRITER(mode, records::SessionEvent)          \
    VEZ_VALUE_WRITER(mode, records::SessionEvent)    \
    VEZ_TEXT_READER(mode, records::SessionMetadata)  \
    VEZ_WRITER(mode, records::SessionMetadata)       \
    VEZ_VALUE_WRITER(mode, records::SessionMetadata) \
    VEZ_VALUE_WRITER(mode, records::TurnMetrics)
VEZ_RECORDS_SESSION_RECORDS_ROADS(VEZ_ROADS_EXTERN)
