#pragma once
// One turn as the front end submits it ("turn/start"), the records nested in
// it, and the report of a tool call's process clean-up.
//
// The turn records are read from a generic value (request params, a queued
// prompt's `request`, saved settings in the journal) and written back in two
// forms whose bytes are fixed because they are hashed into a turn's
// identities: compact text in declaration order (the execution intent) and
// generic values with sorted keys (submission digest, journal, queue views).
// Reading checks JSON types only; limits, the settings version and the
// attachments themselves are checked by the request handler afterwards.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"
#include "records/enums.hpp"

namespace protocol {

// One managed file attached to a turn.
struct AttachmentReference {
    std::string id;
    std::string filename;
    std::string mime_type;
    std::string file_reference;   // the managed file holding the content
    std::uint64_t file_size = 0;  // bytes
    std::string checksum_sha256;  // lowercase hexadecimal

    // Compact text, declaration order.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const AttachmentReference&, const AttachmentReference&) = default;
};

// A turn's attachment list as one compact array, in list order.
[[nodiscard]] std::string serialize_attachments(std::span<const AttachmentReference> attachments);

// A request to continue an earlier turn of the same session.
struct TurnContinuation {
    std::string source_turn_id;
    records::ContinuationReason reason = records::ContinuationReason::RetryAfterFailure;
    bool use_current_settings = false;  // this request's settings instead of the source turn's
    std::optional<std::string> additional_direction;

    // Compact text, declaration order; an absent direction is left out.
    [[nodiscard]] std::string serialize() const;
    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const TurnContinuation&, const TurnContinuation&) = default;
};

// The versioned per-turn settings. Any version reads; the request handler
// refuses the ones it does not support. An absent optional setting means the
// front end gave none and the runtime default applies, never "unlimited".
struct TurnSettings {
    std::uint32_t version = 0;
    records::TurnProviderKind provider_kind = records::TurnProviderKind::MoradelGateway;
    std::string model_id;
    records::ReasoningSelection reasoning = records::ReasoningSelection::Auto;
    records::TaskMode task_mode = records::TaskMode::Agent;
    records::AccessMode approval_policy = records::AccessMode::AskForApproval;
    std::optional<std::uint32_t> max_steps;
    std::optional<std::uint32_t> max_total_tool_calls;
    std::optional<bool> automatic_compaction;
    std::optional<records::AttachmentProcessingMode> attachment_processing_mode;
    std::optional<records::SkillActivationPolicy> skill_activation_policy;

    // Compact text, `version` first; absent settings are left out, never null.
    [[nodiscard]] std::string serialize() const;
    // The same members with their keys in byte order (`approval_policy` first).
    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const TurnSettings&, const TurnSettings&) = default;
};

// The parameters of "turn/start", and the `request` of a queued prompt.
struct TurnStartParams {
    std::optional<std::string> turn_id;  // the handler makes one when absent
    std::optional<std::string> session_id;
    std::string user_message;
    std::vector<AttachmentReference> attachments;
    std::optional<std::string> workspace_root;
    records::AccessMode access_mode = records::AccessMode::AskForApproval;
    bool compact_context = false;
    bool plan_mode = false;
    std::vector<std::string> selected_skill_names;
    std::optional<json::usize> max_context_tokens;
    std::optional<TurnSettings> turn_settings;
    std::optional<TurnContinuation> continuation;

    // The generic form (queue records and views, re-submission of a queued
    // prompt): empty lists and absent nested records are left out, the other
    // absent members are null.
    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const TurnStartParams&, const TurnStartParams&) = default;
};

template <>
struct ParamsInfo<TurnStartParams> {
    static constexpr std::string_view invalid = "Invalid turn start params: {}";
};

// How one tool call's processes were cleaned up. Published as the payload
// of the "command_cleanup" journal event and as the `report` of the
// "process/cleanup" notification; only ever written.
struct ToolCallStatePayload {
    std::string turn_id;
    std::string call_id;
    records::ProcessCleanupState state = records::ProcessCleanupState::Unknown;
    records::ProcessEndCause cause = records::ProcessEndCause::Failed;
    std::string detail;

    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const ToolCallStatePayload&, const ToolCallStatePayload&) = default;
};

// The data of the "process/cleanup" notification: exactly these two members.
struct ProcessCleanupData {
    std::string turn_id;
    ToolCallStatePayload report;

    [[nodiscard]] json::Value to_value() const;

    friend bool operator==(const ProcessCleanupData&, const ProcessCleanupData&) = default;
};

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

template <>
struct json::Schema<protocol::AttachmentReference> {
    using T = protocol::AttachmentReference;
    static constexpr std::string_view name = "AttachmentReference";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id),
        json::required("filename", &T::filename),
        json::required("mime_type", &T::mime_type),
        json::required("file_reference", &T::file_reference),
        json::required("file_size", &T::file_size),
        json::required("checksum_sha256", &T::checksum_sha256));
};

// The trailing fields are defaulted rather than optional so that an array
// holding only the two required elements reads.
template <>
struct json::Schema<protocol::TurnContinuation> {
    using T = protocol::TurnContinuation;
    static constexpr std::string_view name = "TurnContinuation";
    static constexpr auto fields = std::make_tuple(
        json::required("source_turn_id", &T::source_turn_id),
        json::required("reason", &T::reason),
        json::defaulted("use_current_settings", &T::use_current_settings, false),
        json::defaulted("additional_direction", &T::additional_direction).omit_if_absent());
};

// Likewise: an array of the six required elements reads with every optional
// setting absent.
template <>
struct json::Schema<protocol::TurnSettings> {
    using T = protocol::TurnSettings;
    static constexpr std::string_view name = "TurnSettings";
    static constexpr auto fields = std::make_tuple(
        json::required("version", &T::version),
        json::required("provider_kind", &T::provider_kind),
        json::required("model_id", &T::model_id),
        json::required("reasoning", &T::reasoning),
        json::required("task_mode", &T::task_mode),
        json::required("approval_policy", &T::approval_policy),
        json::defaulted("max_steps", &T::max_steps).omit_if_absent(),
        json::defaulted("max_total_tool_calls", &T::max_total_tool_calls).omit_if_absent(),
        json::defaulted("automatic_compaction", &T::automatic_compaction).omit_if_absent(),
        json::defaulted("attachment_processing_mode", &T::attachment_processing_mode).omit_if_absent(),
        json::defaulted("skill_activation_policy", &T::skill_activation_policy).omit_if_absent());
};

// Everything but the message is defaulted, so a short array stops short
// only at `user_message`: any array of fewer than three elements is refused
// with position 2. The lists refuse null; the optional members read null as
// absent.
template <>
struct json::Schema<protocol::TurnStartParams> {
    using T = protocol::TurnStartParams;
    static constexpr std::string_view name = "TurnStartParams";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("turn_id", &T::turn_id),
        json::defaulted("session_id", &T::session_id),
        json::required("user_message", &T::user_message),
        json::defaulted("attachments", &T::attachments).omit_if_empty(),
        json::defaulted("workspace_root", &T::workspace_root),
        json::defaulted("access_mode", &T::access_mode, records::AccessMode::AskForApproval),
        json::defaulted("compact_context", &T::compact_context, false),
        json::defaulted("plan_mode", &T::plan_mode, false),
        json::defaulted("selected_skill_names", &T::selected_skill_names).omit_if_empty(),
        json::defaulted("max_context_tokens", &T::max_context_tokens),
        json::defaulted("turn_settings", &T::turn_settings).omit_if_absent(),
        json::defaulted("continuation", &T::continuation).omit_if_absent());
};

template <>
struct json::Schema<protocol::ToolCallStatePayload> {
    using T = protocol::ToolCallStatePayload;
    static constexpr std::string_view name = "ToolCallStatePayload";
    static constexpr auto fields = std::make_tuple(
        json::required("turn_id", &T::turn_id),
        json::required("call_id", &T::call_id),
        json::required("state", &T::state),
        json::required("cause", &T::cause),
        json::required("detail", &T::detail));
};

template <>
struct json::Schema<protocol::ProcessCleanupData> {
    using T = protocol::ProcessCleanupData;
    static constexpr std::string_view name = "ProcessCleanupData";
    static constexpr auto fields = std::make_tuple(
        json::required("turn_id", &T::turn_id),
        json::required("report", &T::report));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_TURN_PARAMS_ROADS(mode)               \
    VEZ_VALUE_READER(mode, protocol::AttachmentReference)  \
    VEZ_WRITER(mode, protocol::AttachmentReference)        \
    VEZ_VALUE_WRITER(mode, protocol::AttachmentReference)  \
    VEZ_VALUE_READER(mode, protocol::TurnContinuation)     \
    VEZ_WRITER(mode, protocol::TurnContinuation)           \
    VEZ_VALUE_WRITER(mode, protocol::TurnContinuation)     \
    VEZ_VALUE_READER(mode, protocol::TurnSettings)         \
    VEZ_WRITER(mode, protocol::TurnSettings)               \
    VEZ_VALUE_WRITER(mode, protocol::TurnSettings)         \
    VEZ_VALUE_READER(mode, protocol::TurnStartParams)      \
    VEZ_VALUE_WRITER(mode, protocol::TurnStartParams)      \
    VEZ_VALUE_WRITER(mode, protocol::ToolCallStatePayload) \
    VEZ_VALUE_WRITER(mode, protocol::ProcessCleanupData)
VEZ_PROTOCOL_TURN_PARAMS_ROADS(VEZ_ROADS_EXTERN)
