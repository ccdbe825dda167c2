#pragma once
// The parameters of the session, prompt-queue, steering and answer requests.
//
// Each record is read from the request's `params` value with
// protocol::read_params<P>, which turns a reading failure into the method's
// own refusal text (ParamsInfo<P>::invalid). None of these records is ever
// written back. Reading checks JSON types only: whether an id exists, a
// revision is current or a decision makes sense is the dispatcher's business.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"

namespace protocol {

// ---------------------------------------------------------------- sessions

struct SessionCreateParams {
    // The first user message, from which the session store makes a title;
    // also accepted under the key "title".
    std::optional<std::string> initial_user_msg;
    friend bool operator==(const SessionCreateParams&, const SessionCreateParams&) = default;
};

struct SessionOpenParams {
    std::string session_id;
    friend bool operator==(const SessionOpenParams&, const SessionOpenParams&) = default;
};

struct SessionRenameParams {
    std::string session_id;
    std::string new_title;
    friend bool operator==(const SessionRenameParams&, const SessionRenameParams&) = default;
};

struct SessionDeleteParams {
    std::string session_id;
    friend bool operator==(const SessionDeleteParams&, const SessionDeleteParams&) = default;
};

struct SessionContextBudgetParams {
    std::string session_id;
    std::optional<json::usize> max_context_tokens;  // none: the session has no budget
    friend bool operator==(const SessionContextBudgetParams&, const SessionContextBudgetParams&) = default;
};

struct SessionCompactParams {
    std::string session_id;
    friend bool operator==(const SessionCompactParams&, const SessionCompactParams&) = default;
};

// ---------------------------------------------------------------- prompt queue

struct QueueListParams {
    std::optional<std::string> session_id;
    friend bool operator==(const QueueListParams&, const QueueListParams&) = default;
};

struct QueueEditParams {
    std::string queue_id;
    std::string session_id;
    std::string expected_revision;  // the revision the front end displayed
    std::string display_message;
    std::string editable_prefix;
    friend bool operator==(const QueueEditParams&, const QueueEditParams&) = default;
};

struct QueueReorderParams {
    std::string session_id;
    std::string expected_revision;
    // The pending prompts in their new order; empty, blank and repeated ids
    // all read, and the dispatcher judges them.
    std::vector<std::string> queue_ids;
    friend bool operator==(const QueueReorderParams&, const QueueReorderParams&) = default;
};

struct QueueRemoveParams {
    std::string queue_id;
    friend bool operator==(const QueueRemoveParams&, const QueueRemoveParams&) = default;
};

struct QueueRetryParams {
    std::string queue_id;
    std::string session_id;
    friend bool operator==(const QueueRetryParams&, const QueueRetryParams&) = default;
};

struct QueueSteerParams {
    std::string queue_id;
    std::string turn_id;  // the running turn the queued prompt is sent into
    friend bool operator==(const QueueSteerParams&, const QueueSteerParams&) = default;
};

// ---------------------------------------------------------------- steering and answers

struct TurnSteerParams {
    std::string turn_id;
    std::string instruction;
    friend bool operator==(const TurnSteerParams&, const TurnSteerParams&) = default;
};

struct ApprovalRespondParams {
    std::string turn_id;
    std::string call_id;
    std::string decision;  // free text here; the dispatcher interprets it
    friend bool operator==(const ApprovalRespondParams&, const ApprovalRespondParams&) = default;
};

struct UserInputRespondParams {
    std::string turn_id;
    std::string call_id;
    std::string answer;
    friend bool operator==(const UserInputRespondParams&, const UserInputRespondParams&) = default;
};

// "turn/cancel" has no parameter record and so no refusal: only a string
// "turn_id" member of an object params value names a turn; anything else
// (no member, another type, params that are not an object) names none.
inline std::optional<std::string> cancel_target_turn_id(const json::Value& params) {
    const json::Value* id = params.find("turn_id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->as_string();
}

// ---------------------------------------------------------------- refusal texts

template <>
struct ParamsInfo<SessionCreateParams> {
    static constexpr std::string_view invalid = "Invalid session create params: {}";
};
template <>
struct ParamsInfo<SessionOpenParams> {
    static constexpr std::string_view invalid = "Invalid session open params: {}";
};
template <>
struct ParamsInfo<SessionRenameParams> {
    static constexpr std::string_view invalid = "Invalid session rename params: {}";
};
template <>
struct ParamsInfo<SessionDeleteParams> {
    static constexpr std::string_view invalid = "Invalid session delete params: {}";
};
template <>
struct ParamsInfo<SessionContextBudgetParams> {
    static constexpr std::string_view invalid = "Invalid session context budget params: {}";
};
template <>
struct ParamsInfo<SessionCompactParams> {
    static constexpr std::string_view invalid = "Invalid session compact params: {}";
};
template <>
struct ParamsInfo<QueueListParams> {
    static constexpr std::string_view invalid = "Invalid queue list params: {}";
};
template <>
struct ParamsInfo<QueueEditParams> {
    static constexpr std::string_view invalid = "Invalid queue edit params: {}";
};
template <>
struct ParamsInfo<QueueReorderParams> {
    static constexpr std::string_view invalid = "Invalid queue reorder params: {}";
};
template <>
struct ParamsInfo<QueueRemoveParams> {
    static constexpr std::string_view invalid = "Invalid queue remove params: {}";
};
template <>
struct ParamsInfo<QueueRetryParams> {
    static constexpr std::string_view invalid = "Invalid queue retry params: {}";
};
template <>
struct ParamsInfo<QueueSteerParams> {
    static constexpr std::string_view invalid = "Invalid queue steer params: {}";
};
template <>
struct ParamsInfo<TurnSteerParams> {
    static constexpr std::string_view invalid = "Invalid steering params: {}";
};
template <>
struct ParamsInfo<ApprovalRespondParams> {
    static constexpr std::string_view invalid = "Invalid approval respond params: {}";
};
template <>
struct ParamsInfo<UserInputRespondParams> {
    static constexpr std::string_view invalid = "Invalid user input response: {}";
};

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

// Optional, not defaulted: the array form must hold its one element, so an
// empty array is refused while [null] reads as no message.
template <>
struct json::Schema<protocol::SessionCreateParams> {
    using T = protocol::SessionCreateParams;
    static constexpr std::string_view name = "SessionCreateParams";
    static constexpr auto fields =
        std::make_tuple(json::optional("initial_user_msg", &T::initial_user_msg).alias("title"));
};

template <>
struct json::Schema<protocol::SessionOpenParams> {
    using T = protocol::SessionOpenParams;
    static constexpr std::string_view name = "SessionOpenParams";
    static constexpr auto fields = std::make_tuple(json::required("session_id", &T::session_id));
};

template <>
struct json::Schema<protocol::SessionRenameParams> {
    using T = protocol::SessionRenameParams;
    static constexpr std::string_view name = "SessionRenameParams";
    static constexpr auto fields = std::make_tuple(
        json::required("session_id", &T::session_id),
        json::required("new_title", &T::new_title));
};

template <>
struct json::Schema<protocol::SessionDeleteParams> {
    using T = protocol::SessionDeleteParams;
    static constexpr std::string_view name = "SessionDeleteParams";
    static constexpr auto fields = std::make_tuple(json::required("session_id", &T::session_id));
};

// Defaulted so that the one-element array form reads with no budget.
template <>
struct json::Schema<protocol::SessionContextBudgetParams> {
    using T = protocol::SessionContextBudgetParams;
    static constexpr std::string_view name = "SessionContextBudgetParams";
    static constexpr auto fields = std::make_tuple(
        json::required("session_id", &T::session_id),
        json::defaulted("max_context_tokens", &T::max_context_tokens));
};

template <>
struct json::Schema<protocol::SessionCompactParams> {
    using T = protocol::SessionCompactParams;
    static constexpr std::string_view name = "SessionCompactParams";
    static constexpr auto fields = std::make_tuple(json::required("session_id", &T::session_id));
};

// Defaulted so that an empty array reads as well as {}: no session named.
template <>
struct json::Schema<protocol::QueueListParams> {
    using T = protocol::QueueListParams;
    static constexpr std::string_view name = "QueueListParams";
    static constexpr auto fields = std::make_tuple(json::defaulted("session_id", &T::session_id));
};

template <>
struct json::Schema<protocol::QueueEditParams> {
    using T = protocol::QueueEditParams;
    static constexpr std::string_view name = "QueueEditParams";
    static constexpr auto fields = std::make_tuple(
        json::required("queue_id", &T::queue_id),
        json::required("session_id", &T::session_id),
        json::required("expected_revision", &T::expected_revision),
        json::required("display_message", &T::display_message),
        json::required("editable_prefix", &T::editable_prefix));
};

template <>
struct json::Schema<protocol::QueueReorderParams> {
    using T = protocol::QueueReorderParams;
    static constexpr std::string_view name = "QueueReorderParams";
    static constexpr auto fields = std::make_tuple(
        json::required("session_id", &T::session_id),
        json::required("expected_revision", &T::expected_revision),
        json::required("queue_ids", &T::queue_ids));
};

template <>
struct json::Schema<protocol::QueueRemoveParams> {
    using T = protocol::QueueRemoveParams;
    static constexpr std::string_view name = "QueueRemoveParams";
    static constexpr auto fields = std::make_tuple(json::required("queue_id", &T::queue_id));
};

template <>
struct json::Schema<protocol::QueueRetryParams> {
    using T = protocol::QueueRetryParams;
    static constexpr std::string_view name = "QueueRetryParams";
    static constexpr auto fields = std::make_tuple(
        json::required("queue_id", &T::queue_id),
        json::required("session_id", &T::session_id));
};

template <>
struct json::Schema<protocol::QueueSteerParams> {
    using T = protocol::QueueSteerParams;
    static constexpr std::string_view name = "QueueSteerParams";
    static constexpr auto fields = std::make_tuple(
        json::required("queue_id", &T::queue_id),
        json::required("turn_id", &T::turn_id));
};

template <>
struct json::Schema<protocol::TurnSteerParams> {
    using T = protocol::TurnSteerParams;
    static constexpr std::string_view name = "TurnSteerParams";
    static constexpr auto fields = std::make_tuple(
        json::required("turn_id", &T::turn_id),
        json::required("instruction", &T::instruction));
};

template <>
struct json::Schema<protocol::ApprovalRespondParams> {
    using T = protocol::ApprovalRespondParams;
    static constexpr std::string_view name = "ApprovalRespondParams";
    static constexpr auto fields = std::make_tuple(
        json::required("turn_id", &T::turn_id),
        json::required("call_id", &T::call_id),
        json::required("decision", &T::decision));
};

template <>
struct json::Schema<protocol::UserInputRespondParams> {
    using T = protocol::UserInputRespondParams;
    static constexpr std::string_view name = "UserInputRespondParams";
    static constexpr auto fields = std::make_tuple(
        json::required("turn_id", &T::turn_id),
        json::required("call_id", &T::call_id),
        json::required("answer", &T::answer));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_SESSION_PARAMS_ROADS(mode)                  \
    VEZ_VALUE_READER(mode, protocol::SessionCreateParams)        \
    VEZ_VALUE_READER(mode, protocol::SessionOpenParams)          \
    VEZ_VALUE_READER(mode, protocol::SessionRenameParams)        \
    VEZ_VALUE_READER(mode, protocol::SessionDeleteParams)        \
    VEZ_VALUE_READER(mode, protocol::SessionContextBudgetParams) \
    VEZ_VALUE_READER(mode, protocol::SessionCompactParams)       \
    VEZ_VALUE_READER(mode, protocol::QueueListParams)            \
    VEZ_VALUE_READER(mode, protocol::QueueEditParams)            \
    VEZ_VALUE_READER(mode, protocol::QueueReorderParams)         \
    VEZ_VALUE_READER(mode, protocol::QueueRemoveParams)          \
    VEZ_VALUE_READER(mode, protocol::QueueRetryParams)           \
    VEZ_VALUE_READER(mode, protocol::QueueSteerParams)           \
    VEZ_VALUE_READER(mode, protocol::TurnSteerParams)            \
    VEZ_VALUE_READER(mode, protocol::ApprovalRespondParams)      \
    VEZ_VALUE_READER(mode, protocol::UserInputRespondParams)
VEZ_PROTOCOL_SESSION_PARAMS_ROADS(VEZ_ROADS_EXTERN)
