#pragma once
// The parameters of the skill requests: listing, managing, installing,
// updating, inspecting and cancelling skills, and the reading of the
// requests the main loop runs in the background.
//
// Each record is read from the request's `params` value with
// protocol::read_params<P>, which turns a reading failure into the method's
// own refusal text (ParamsInfo<P>::invalid). Reading checks JSON types only;
// what the values mean is judged by the dispatcher and the subsystems it
// calls.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change. None
// of these records is ever written.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"
#include "records/enums.hpp"

namespace protocol {

// The installed skill a request acts on.
struct SkillManagementTarget {
    std::string id;  // checked by the dispatcher, not here
    std::string name;
    records::SkillManagementScope scope = records::SkillManagementScope::Global;
    friend bool operator==(const SkillManagementTarget&, const SkillManagementTarget&) = default;
};

// The eight requests that act on one installed skill. The dispatcher takes
// only `target` from here: whether the user asked is judged on the raw
// params, where only a JSON true in an object counts.
struct SkillManagementParams {
    SkillManagementTarget target;
    bool user_initiated = false;
    friend bool operator==(const SkillManagementParams&, const SkillManagementParams&) = default;
};

// "skills/list" takes no parameters, yet its params must still be an object
// (any members) or an empty array.
struct SkillListParams {
    friend bool operator==(const SkillListParams&, const SkillListParams&) = default;
};

// A folder of a GitHub repository at a reference.
struct GitHubSkillSourceParams {
    std::string owner;
    std::string repository;
    std::string path;
    std::string requested_ref;  // branch, tag or commit
    friend bool operator==(const GitHubSkillSourceParams&, const GitHubSkillSourceParams&) = default;
};

struct SkillUpdateParams {
    SkillManagementTarget target;
    GitHubSkillSourceParams source;
    std::optional<std::string> expected_commit_sha;
    bool user_initiated = false;
    friend bool operator==(const SkillUpdateParams&, const SkillUpdateParams&) = default;
};

struct SkillInstallParams {
    records::SkillManagementScope scope = records::SkillManagementScope::Global;
    GitHubSkillSourceParams source;
    bool user_initiated = false;
    std::optional<std::string> operation_id;  // asked for a background operation
    friend bool operator==(const SkillInstallParams&, const SkillInstallParams&) = default;
};

// Read for both "skills/discover" and "skills/inspect".
struct SkillInspectParams {
    GitHubSkillSourceParams source;
    bool user_initiated = false;
    std::optional<std::string> operation_id;  // asked for a background operation
    friend bool operator==(const SkillInspectParams&, const SkillInspectParams&) = default;
};

struct SkillCancelParams {
    std::string operation_id;  // a blank id reads; the dispatcher refuses it
    friend bool operator==(const SkillCancelParams&, const SkillCancelParams&) = default;
};

template <>
struct ParamsInfo<SkillManagementParams> {
    static constexpr std::string_view invalid = "Invalid skill target: {}";
};
template <>
struct ParamsInfo<SkillListParams> {
    static constexpr std::string_view invalid = "Invalid skill list params: {}";
};
template <>
struct ParamsInfo<SkillUpdateParams> {
    static constexpr std::string_view invalid = "Invalid skill update params: {}";
};
template <>
struct ParamsInfo<SkillInstallParams> {
    static constexpr std::string_view invalid = "Invalid skill install params: {}";
};
template <>
struct ParamsInfo<SkillInspectParams> {
    static constexpr std::string_view invalid = "Invalid skill inspect params: {}";
};
template <>
struct ParamsInfo<SkillCancelParams> {
    static constexpr std::string_view invalid = "Invalid skill cancel params: {}";
};

inline constexpr std::string_view kInvalidSkillDiscoveryParams = "Invalid skill discovery params: {}";

// "skills/discover" answered by the dispatcher: the inspection record, with
// the discovery refusal.
std::expected<SkillInspectParams, std::string> read_skill_discovery_params(const json::Value& params);

// ---------------------------------------------------------------- background skill operations

// What a background skill request reads: "skills/install" an installation,
// "skills/discover" and "skills/inspect" an inspection.
using BackgroundSkillParams = std::variant<SkillInspectParams, SkillInstallParams>;

// Reads the params of a request that the main loop runs in the background
// (is_background_skill_request). A refusal is "Invalid skill install
// params: {}" for "skills/install", and "Invalid skill inspect params: {}"
// for the other two: on this road discovery shares the inspection's words.
// Any method other than "skills/install" reads as an inspection.
std::expected<BackgroundSkillParams, std::string> read_background_skill_params(std::string_view method,
                                                                               const json::Value& params);

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

template <>
struct json::Schema<protocol::SkillManagementTarget> {
    using T = protocol::SkillManagementTarget;
    static constexpr std::string_view name = "SkillManagementTarget";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id),
        json::required("name", &T::name),
        json::required("scope", &T::scope));
};

template <>
struct json::Schema<protocol::SkillManagementParams> {
    using T = protocol::SkillManagementParams;
    static constexpr std::string_view name = "SkillManagementParams";
    static constexpr auto fields = std::make_tuple(
        json::required("target", &T::target),
        json::defaulted("user_initiated", &T::user_initiated, false));
};

// No fields: every member of an object is skipped, and only an empty array
// fits the positional form.
template <>
struct json::Schema<protocol::SkillListParams> {
    static constexpr std::string_view name = "SkillListParams";
    static constexpr auto fields = std::make_tuple();
};

template <>
struct json::Schema<protocol::GitHubSkillSourceParams> {
    using T = protocol::GitHubSkillSourceParams;
    static constexpr std::string_view name = "GitHubSkillSourceParams";
    static constexpr auto fields = std::make_tuple(
        json::required("owner", &T::owner),
        json::required("repository", &T::repository),
        json::required("path", &T::path),
        json::required("requested_ref", &T::requested_ref));
};

template <>
struct json::Schema<protocol::SkillUpdateParams> {
    using T = protocol::SkillUpdateParams;
    static constexpr std::string_view name = "SkillUpdateParams";
    static constexpr auto fields = std::make_tuple(
        json::required("target", &T::target),
        json::required("source", &T::source),
        json::defaulted("expected_commit_sha", &T::expected_commit_sha),
        json::defaulted("user_initiated", &T::user_initiated, false));
};

template <>
struct json::Schema<protocol::SkillInstallParams> {
    using T = protocol::SkillInstallParams;
    static constexpr std::string_view name = "SkillInstallParams";
    static constexpr auto fields = std::make_tuple(
        json::required("scope", &T::scope),
        json::required("source", &T::source),
        json::defaulted("user_initiated", &T::user_initiated, false),
        json::defaulted("operation_id", &T::operation_id));
};

template <>
struct json::Schema<protocol::SkillInspectParams> {
    using T = protocol::SkillInspectParams;
    static constexpr std::string_view name = "SkillInspectParams";
    static constexpr auto fields = std::make_tuple(
        json::required("source", &T::source),
        json::defaulted("user_initiated", &T::user_initiated, false),
        json::defaulted("operation_id", &T::operation_id));
};

template <>
struct json::Schema<protocol::SkillCancelParams> {
    using T = protocol::SkillCancelParams;
    static constexpr std::string_view name = "SkillCancelParams";
    static constexpr auto fields = std::make_tuple(json::required("operation_id", &T::operation_id));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_SKILL_PARAMS_ROADS(mode)                 \
    VEZ_VALUE_READER(mode, protocol::SkillManagementTarget)   \
    VEZ_VALUE_READER(mode, protocol::SkillManagementParams)   \
    VEZ_VALUE_READER(mode, protocol::SkillListParams)         \
    VEZ_VALUE_READER(mode, protocol::GitHubSkillSourceParams) \
    VEZ_VALUE_READER(mode, protocol::SkillUpdateParams)       \
    VEZ_VALUE_READER(mode, protocol::SkillInstallParams)      \
    VEZ_VALUE_READER(mode, protocol::SkillInspectParams)      \
    VEZ_VALUE_READER(mode, protocol::SkillCancelParams)
VEZ_PROTOCOL_SKILL_PARAMS_ROADS(VEZ_ROADS_EXTERN)
