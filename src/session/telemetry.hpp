#pragma once
// The telemetry records the per-turn relay journals for every model call,
// tool call and skill event (their event kinds are in event_kinds.hpp).
//
// Every record reaches the journal and the front end only as a generic
// value (keys in byte order), never written directly: the task report and
// the start-up audit read these payloads back by key, so one form must hold
// everywhere. Which absent members are left out and which are written as
// null is fixed per member in the schemas below; readers rely on it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "records/provider_config.hpp"
#include "session/event_kinds.hpp"

namespace session {

// ---------------------------------------------------------------- enumerations

enum class ModelInvocationStatus : std::uint8_t { Started, Completed, ToolCalls, Incomplete, Failed, Cancelled };

// Why a model call was made.
enum class ModelContinuationReason : std::uint8_t { Initial, ToolResults, Steering, ToolResultsAndSteering };

// Token counts only ever come from the provider; the single value keeps the
// field honest should another source appear.
enum class UsageProvenance : std::uint8_t { ProviderReported };

// Written capitalised, unlike the other telemetry enumerations.
enum class ToolExecutionClass : std::uint8_t { ReadOnly, Mutating };

enum class ToolCallClassification : std::uint8_t { FirstCall, RepeatedIdenticalCall };

enum class ToolExecutionMode : std::uint8_t { Parallel, Sequential };

// ---------------------------------------------------------------- records

// One skill selection, activation, activation failure or use.
struct SkillEventRecord {
    std::string name;
    std::optional<records::SkillManagementScope> scope;
    std::optional<std::string> origin_kind;
    std::optional<std::string> origin_reference;
    std::string turn_id;
    std::optional<std::string> session_id;
    std::uint64_t at_unix_ms = 0;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const SkillEventRecord&, const SkillEventRecord&) = default;
};

// The measured size of one group of items.
struct SizeEstimate {
    std::uint64_t estimated_tokens = 0;
    std::uint64_t serialized_bytes = 0;  // of the group's compact JSON text
    std::uint64_t item_count = 0;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const SizeEstimate&, const SizeEstimate&) = default;
};

struct RequestSizeEstimates {
    std::uint64_t effective_input_tokens = 0;
    SizeEstimate system_messages;
    SizeEstimate user_messages;
    SizeEstimate assistant_messages;
    SizeEstimate tool_messages;
    SizeEstimate tool_definitions;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const RequestSizeEstimates&, const RequestSizeEstimates&) = default;
};

struct PrecedingToolCall {
    std::string tool_name;
    std::string status;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const PrecedingToolCall&, const PrecedingToolCall&) = default;
};

struct ModelInvocationStarted {
    std::string task_id;
    std::optional<std::string> session_id;  // null when absent
    std::string turn_id;
    std::string attempt_id;
    // Pairs this record with the usage and finish records of the same call.
    std::string invocation_id;
    std::string provider;
    std::string model;
    std::string requested_reasoning_effort;
    json::Value effective_reasoning_configuration;  // written unchanged, may be null
    std::optional<records::ModelCapabilityMetadata> capability_metadata;  // null when absent
    std::uint32_t sequence = 0;
    RequestSizeEstimates request_size_estimates;
    std::vector<PrecedingToolCall> preceding_tool_calls;
    ModelContinuationReason continuation_reason = ModelContinuationReason::Initial;
    std::uint64_t started_at_unix_ms = 0;

    [[nodiscard]] json::Value serialize() const;
    // Writes what serialize() gives, without building it first.
    void write(json::Writer& w) const;
    friend bool operator==(const ModelInvocationStarted&, const ModelInvocationStarted&) = default;
};

// One usage report of a call's stream.
struct ModelInvocationUsage {
    std::string invocation_id;
    records::DetailedUsage usage;
    UsageProvenance provenance = UsageProvenance::ProviderReported;
    // Derived from `usage` when the value is built, whatever is set here, so
    // a record can never claim counts it does not carry.
    bool available = false;

    [[nodiscard]] json::Value serialize() const;
    // Writes what serialize() gives, without building it first.
    void write(json::Writer& w) const;
    friend bool operator==(const ModelInvocationUsage&, const ModelInvocationUsage&) = default;
};

// The size of what the model produced.
struct GeneratedContentEstimates {
    SizeEstimate visible_text;
    SizeEstimate reasoning_text;
    SizeEstimate tool_call_content;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const GeneratedContentEstimates&, const GeneratedContentEstimates&) = default;
};

struct ModelInvocationFinished {
    std::string invocation_id;
    ModelInvocationStatus status = ModelInvocationStatus::Completed;
    std::optional<std::string> finish_reason;  // null when absent
    std::uint64_t ended_at_unix_ms = 0;
    std::optional<std::uint64_t> stream_setup_duration_ms;  // left out when absent
    std::optional<std::uint64_t> time_to_first_event_ms;    // left out when absent
    std::optional<std::uint64_t> time_to_first_text_ms;     // left out when absent
    std::uint64_t duration_ms = 0;
    std::optional<records::DetailedUsage> usage;     // null when absent
    std::optional<UsageProvenance> usage_provenance;  // null when absent
    std::optional<std::string> provider_request_id;  // null when absent
    std::optional<std::string> error_class;          // null when absent
    GeneratedContentEstimates generated_content_estimates;

    [[nodiscard]] json::Value serialize() const;
    // Writes what serialize() gives, without building it first.
    void write(json::Writer& w) const;
    friend bool operator==(const ModelInvocationFinished&, const ModelInvocationFinished&) = default;
};

struct ToolInvocationStarted {
    std::string task_id;
    std::optional<std::string> session_id;  // null when absent
    std::string turn_id;
    std::string invocation_id;  // the model call whose response asked for this tool call
    // Pairs this record with the finish record of the same tool call.
    std::string tool_invocation_id;
    std::string tool_name;
    std::optional<ToolExecutionClass> execution_class;  // left out when absent
    std::string argument_fingerprint;
    ToolCallClassification classification = ToolCallClassification::FirstCall;
    std::uint64_t started_at_unix_ms = 0;

    [[nodiscard]] json::Value serialize() const;
    // Writes what serialize() gives, without building it first.
    void write(json::Writer& w) const;
    friend bool operator==(const ToolInvocationStarted&, const ToolInvocationStarted&) = default;
};

struct ToolInvocationFinished {
    std::string tool_invocation_id;
    // How the call ended; the report counts "failed" as a failed call.
    std::string status;
    ToolExecutionMode mode = ToolExecutionMode::Parallel;
    std::uint64_t duration_ms = 0;
    std::uint64_t approval_wait_ms = 0;
    std::uint64_t ended_at_unix_ms = 0;

    [[nodiscard]] json::Value serialize() const;
    // Writes what serialize() gives, without building it first.
    void write(json::Writer& w) const;
    friend bool operator==(const ToolInvocationFinished&, const ToolInvocationFinished&) = default;
};

// The size of the model input before or after a compaction; not journaled
// on its own.
struct ContextSizeEstimate {
    std::uint64_t estimated_tokens = 0;
    std::uint64_t serialized_bytes = 0;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const ContextSizeEstimate&, const ContextSizeEstimate&) = default;
};

// The journal payload of the four skill event kinds: {"skill": record}.
json::Value skill_event_payload(const SkillEventRecord& record);

// The journal payload of a telemetry-persistence gap: {}.
json::Value telemetry_gap_payload();

}  // namespace session

// ---------------------------------------------------------------- JSON names

template <>
struct json::EnumSchema<session::ModelInvocationStatus> {
    using E = session::ModelInvocationStatus;
    static constexpr std::array<json::EnumName<E>, 6> names{{
        {"started", E::Started},
        {"completed", E::Completed},
        {"tool_calls", E::ToolCalls},
        {"incomplete", E::Incomplete},
        {"failed", E::Failed},
        {"cancelled", E::Cancelled},
    }};
};

template <>
struct json::EnumSchema<session::ModelContinuationReason> {
    using E = session::ModelContinuationReason;
    static constexpr std::array<json::EnumName<E>, 4> names{{
        {"initial", E::Initial},
        {"tool_results", E::ToolResults},
        {"steering", E::Steering},
        {"tool_results_and_steering", E::ToolResultsAndSteering},
    }};
};

template <>
struct json::EnumSchema<session::UsageProvenance> {
    using E = session::UsageProvenance;
    static constexpr std::array<json::EnumName<E>, 1> names{{
        {"provider_reported", E::ProviderReported},
    }};
};

template <>
struct json::EnumSchema<session::ToolExecutionClass> {
    using E = session::ToolExecutionClass;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"ReadOnly", E::ReadOnly},
        {"Mutating", E::Mutating},
    }};
};

template <>
struct json::EnumSchema<session::ToolCallClassification> {
    using E = session::ToolCallClassification;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"first_call", E::FirstCall},
        {"repeated_identical_call", E::RepeatedIdenticalCall},
    }};
};

template <>
struct json::EnumSchema<session::ToolExecutionMode> {
    using E = session::ToolExecutionMode;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"parallel", E::Parallel},
        {"sequential", E::Sequential},
    }};
};

// ---------------------------------------------------------------- schemas

template <>
struct json::Schema<session::SkillEventRecord> {
    using T = session::SkillEventRecord;
    static constexpr std::string_view name = "SkillEventRecord";
    static constexpr auto fields = std::make_tuple(
        json::required("name", &T::name),
        json::optional("scope", &T::scope).omit_if_absent(),
        json::optional("origin_kind", &T::origin_kind).omit_if_absent(),
        json::optional("origin_reference", &T::origin_reference).omit_if_absent(),
        json::required("turn_id", &T::turn_id),
        json::optional("session_id", &T::session_id).omit_if_absent(),
        json::required("at_unix_ms", &T::at_unix_ms));
};

template <>
struct json::Schema<session::SizeEstimate> {
    using T = session::SizeEstimate;
    static constexpr std::string_view name = "SizeEstimate";
    static constexpr auto fields = std::make_tuple(
        json::required("estimated_tokens", &T::estimated_tokens),
        json::required("serialized_bytes", &T::serialized_bytes),
        json::required("item_count", &T::item_count));
};

template <>
struct json::Schema<session::RequestSizeEstimates> {
    using T = session::RequestSizeEstimates;
    static constexpr std::string_view name = "RequestSizeEstimates";
    static constexpr auto fields = std::make_tuple(
        json::required("effective_input_tokens", &T::effective_input_tokens),
        json::required("system_messages", &T::system_messages),
        json::required("user_messages", &T::user_messages),
        json::required("assistant_messages", &T::assistant_messages),
        json::required("tool_messages", &T::tool_messages),
        json::required("tool_definitions", &T::tool_definitions));
};

template <>
struct json::Schema<session::PrecedingToolCall> {
    using T = session::PrecedingToolCall;
    static constexpr std::string_view name = "PrecedingToolCall";
    static constexpr auto fields = std::make_tuple(
        json::required("tool_name", &T::tool_name),
        json::required("status", &T::status));
};

template <>
struct json::Schema<session::ModelInvocationStarted> {
    using T = session::ModelInvocationStarted;
    static constexpr std::string_view name = "ModelInvocationStarted";
    static constexpr auto fields = std::make_tuple(
        json::required("task_id", &T::task_id),
        json::optional("session_id", &T::session_id),
        json::required("turn_id", &T::turn_id),
        json::required("attempt_id", &T::attempt_id),
        json::required("invocation_id", &T::invocation_id),
        json::required("provider", &T::provider),
        json::required("model", &T::model),
        json::required("requested_reasoning_effort", &T::requested_reasoning_effort),
        json::required("effective_reasoning_configuration", &T::effective_reasoning_configuration),
        json::optional("capability_metadata", &T::capability_metadata),
        json::required("sequence", &T::sequence),
        json::required("request_size_estimates", &T::request_size_estimates),
        json::required("preceding_tool_calls", &T::preceding_tool_calls),
        json::required("continuation_reason", &T::continuation_reason),
        json::required("started_at_unix_ms", &T::started_at_unix_ms));
};

template <>
struct json::Schema<session::ModelInvocationUsage> {
    using T = session::ModelInvocationUsage;
    static constexpr std::string_view name = "ModelInvocationUsage";
    static constexpr auto fields = std::make_tuple(
        json::required("invocation_id", &T::invocation_id),
        json::required("usage", &T::usage),
        json::required("provenance", &T::provenance),
        json::required("available", &T::available));
};

template <>
struct json::Schema<session::GeneratedContentEstimates> {
    using T = session::GeneratedContentEstimates;
    static constexpr std::string_view name = "GeneratedContentEstimates";
    static constexpr auto fields = std::make_tuple(
        json::required("visible_text", &T::visible_text),
        json::required("reasoning_text", &T::reasoning_text),
        json::required("tool_call_content", &T::tool_call_content));
};

template <>
struct json::Schema<session::ModelInvocationFinished> {
    using T = session::ModelInvocationFinished;
    static constexpr std::string_view name = "ModelInvocationFinished";
    static constexpr auto fields = std::make_tuple(
        json::required("invocation_id", &T::invocation_id),
        json::required("status", &T::status),
        json::optional("finish_reason", &T::finish_reason),
        json::required("ended_at_unix_ms", &T::ended_at_unix_ms),
        json::optional("stream_setup_duration_ms", &T::stream_setup_duration_ms).omit_if_absent(),
        json::optional("time_to_first_event_ms", &T::time_to_first_event_ms).omit_if_absent(),
        json::optional("time_to_first_text_ms", &T::time_to_first_text_ms).omit_if_absent(),
        json::required("duration_ms", &T::duration_ms),
        json::optional("usage", &T::usage),
        json::optional("usage_provenance", &T::usage_provenance),
        json::optional("provider_request_id", &T::provider_request_id),
        json::optional("error_class", &T::error_class),
        json::required("generated_content_estimates", &T::generated_content_estimates));
};

template <>
struct json::Schema<session::ToolInvocationStarted> {
    using T = session::ToolInvocationStarted;
    static constexpr std::string_view name = "ToolInvocationStarted";
    static constexpr auto fields = std::make_tuple(
        json::required("task_id", &T::task_id),
        json::optional("session_id", &T::session_id),
        json::required("turn_id", &T::turn_id),
        json::required("invocation_id", &T::invocation_id),
        json::required("tool_invocation_id", &T::tool_invocation_id),
        json::required("tool_name", &T::tool_name),
        json::optional("execution_class", &T::execution_class).omit_if_absent(),
        json::required("argument_fingerprint", &T::argument_fingerprint),
        json::required("classification", &T::classification),
        json::required("started_at_unix_ms", &T::started_at_unix_ms));
};

template <>
struct json::Schema<session::ToolInvocationFinished> {
    using T = session::ToolInvocationFinished;
    static constexpr std::string_view name = "ToolInvocationFinished";
    static constexpr auto fields = std::make_tuple(
        json::required("tool_invocation_id", &T::tool_invocation_id),
        json::required("status", &T::status),
        json::required("mode", &T::mode),
        json::required("duration_ms", &T::duration_ms),
        json::required("approval_wait_ms", &T::approval_wait_ms),
        json::required("ended_at_unix_ms", &T::ended_at_unix_ms));
};

template <>
struct json::Schema<session::ContextSizeEstimate> {
    using T = session::ContextSizeEstimate;
    static constexpr std::string_view name = "ContextSizeEstimate";
    static constexpr auto fields = std::make_tuple(
        json::required("estimated_tokens", &T::estimated_tokens),
        json::required("serialized_bytes", &T::serialized_bytes));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_SESSION_TELEMETRY_ROADS(mode)                      \
    VEZ_VALUE_WRITER(mode, session::SkillEventRecord)          \
    VEZ_VALUE_WRITER(mode, session::SizeEstimate)              \
    VEZ_VALUE_WRITER(mode, session::RequestSizeEstimates)      \
    VEZ_VALUE_WRITER(mode, session::PrecedingToolCall)         \
    VEZ_VALUE_WRITER(mode, session::ModelInvocationStarted)    \
    VEZ_VALUE_WRITER(mode, session::ModelInvocationUsage)      \
    VEZ_VALUE_WRITER(mode, session::GeneratedContentEstimates) \
    VEZ_VALUE_WRITER(mode, session::ModelInvocationFinished)   \
    VEZ_VALUE_WRITER(mode, session::ToolInvocationStarted)     \
    VEZ_VALUE_WRITER(mode, session::ToolInvocationFinished)    \
    VEZ_VALUE_WRITER(mode, session::ContextSizeEstimate)
VEZ_SESSION_TELEMETRY_ROADS(VEZ_ROADS_EXTERN)
