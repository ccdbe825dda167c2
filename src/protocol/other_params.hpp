#pragma once
// The parameters of "initialize", the provider requests, the skill requests
// and the QA budget requests.
//
// Each record is read from the request's `params` value with
// protocol::read_params<P>, which turns a reading failure into the method's
// own refusal text (ParamsInfo<P>::invalid). Reading checks JSON types only:
// provider kinds, reasoning names, skill identities, operation ids and QA
// limits are judged by the dispatcher and the subsystems it calls.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change.
//
// None of these records is ever written. Two of them carry an API key; its
// type (ApiKey) has no JSON writer, so a record holding one cannot be turned
// into a journal line, a queue file or a notification by mistake.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "protocol/params.hpp"
#include "records/enums.hpp"

namespace protocol {

// ---------------------------------------------------------------- secrets

// An API key as the front end sent it. It reads as a string, is handed on
// to the provider through reveal(), and has no writer and no stream output:
// whatever logs or writes a params record cannot take the key with it.
class ApiKey {
public:
    ApiKey() = default;
    explicit ApiKey(std::string text) : text_(std::move(text)) {}

    [[nodiscard]] const std::string& reveal() const { return text_; }

    friend bool operator==(const ApiKey&, const ApiKey&) = default;

private:
    std::string text_;
};

// ---------------------------------------------------------------- initialize

struct InitializeParams {
    std::string client_name;
    std::string client_version;
    std::optional<std::string> workspace_root;
    std::optional<std::string> storage_root;  // none: the dispatcher picks the default root
    std::optional<std::string> qa_budget_storage_root;
    friend bool operator==(const InitializeParams&, const InitializeParams&) = default;
};

// ---------------------------------------------------------------- providers

// The kind and the reasoning choice stay free text here, the empty string
// included: the dispatcher interprets them and words its own refusals.
struct ProviderModelsParams {
    std::string provider_kind;
    std::optional<std::string> custom_base_url;
    std::optional<ApiKey> api_key;
    friend bool operator==(const ProviderModelsParams&, const ProviderModelsParams&) = default;
};

struct ProviderConfigureParams {
    std::string provider_kind;
    std::string model;
    std::string reasoning_effort;
    std::optional<std::string> custom_base_url;
    std::optional<ApiKey> api_key;
    friend bool operator==(const ProviderConfigureParams&, const ProviderConfigureParams&) = default;
};

// ---------------------------------------------------------------- skills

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

// ---------------------------------------------------------------- QA budget

// Every member is required: a limit or baseline left out is a refusal, never
// a silent zero, and so is a missing operator authorisation.
struct QaBudgetEnableParams {
    std::string scope_id;
    std::uint64_t max_requests = 0;
    std::uint32_t max_output_tokens_per_request = 0;
    std::uint64_t max_estimated_input_tokens_per_request = 0;
    std::uint64_t max_reported_input_tokens = 0;
    std::uint64_t baseline_reported_input_tokens = 0;
    std::uint64_t baseline_cached_input_tokens = 0;
    std::uint64_t baseline_output_tokens = 0;
    std::uint64_t prior_unresolved_requests = 0;
    bool operator_authorized = false;
    friend bool operator==(const QaBudgetEnableParams&, const QaBudgetEnableParams&) = default;
};

struct QaBudgetScopeParams {
    std::string scope_id;
    bool operator_authorized = false;
    friend bool operator==(const QaBudgetScopeParams&, const QaBudgetScopeParams&) = default;
};

struct QaBudgetAuthorizationParams {
    bool operator_authorized = false;
    friend bool operator==(const QaBudgetAuthorizationParams&, const QaBudgetAuthorizationParams&) = default;
};

// ---------------------------------------------------------------- refusal texts

template <>
struct ParamsInfo<InitializeParams> {
    static constexpr std::string_view invalid = "Invalid initialize params: {}";
};
template <>
struct ParamsInfo<ProviderModelsParams> {
    static constexpr std::string_view invalid = "Invalid provider models params: {}";
};
template <>
struct ParamsInfo<ProviderConfigureParams> {
    static constexpr std::string_view invalid = "Invalid provider configuration params: {}";
};
template <>
struct ParamsInfo<SkillListParams> {
    static constexpr std::string_view invalid = "Invalid skill list params: {}";
};
template <>
struct ParamsInfo<SkillManagementParams> {
    static constexpr std::string_view invalid = "Invalid skill target: {}";
};
// "skills/inspect" on either road, and "skills/discover" on the background
// road; "skills/discover" answered directly words it its own way (below).
template <>
struct ParamsInfo<SkillInspectParams> {
    static constexpr std::string_view invalid = "Invalid skill inspect params: {}";
};
template <>
struct ParamsInfo<SkillInstallParams> {
    static constexpr std::string_view invalid = "Invalid skill install params: {}";
};
template <>
struct ParamsInfo<SkillUpdateParams> {
    static constexpr std::string_view invalid = "Invalid skill update params: {}";
};
template <>
struct ParamsInfo<SkillCancelParams> {
    static constexpr std::string_view invalid = "Invalid skill cancel params: {}";
};
template <>
struct ParamsInfo<QaBudgetEnableParams> {
    static constexpr std::string_view invalid = "Invalid QA budget activation parameters: {}";
};
template <>
struct ParamsInfo<QaBudgetScopeParams> {
    static constexpr std::string_view invalid = "Invalid QA budget reset parameters: {}";
};
template <>
struct ParamsInfo<QaBudgetAuthorizationParams> {
    static constexpr std::string_view invalid = "Invalid QA budget disable parameters: {}";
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

// Reading only, as a string: ApiKey deliberately has no write or to_value.
template <>
struct json::Codec<protocol::ApiKey> {
    static std::string expecting() { return "a string"; }
    static bool read_text(json::TextReader& r, protocol::ApiKey& out);
    static bool read_value(json::Value&& v, protocol::ApiKey& out, json::ValueCtx& ctx);
};

// The last field is defaulted so that a four-element array reads; the two
// before it are optional, so a shorter array is refused.
template <>
struct json::Schema<protocol::InitializeParams> {
    using T = protocol::InitializeParams;
    static constexpr std::string_view name = "InitializeParams";
    static inline const auto fields = std::make_tuple(
        json::required("client_name", &T::client_name),
        json::required("client_version", &T::client_version),
        json::optional("workspace_root", &T::workspace_root),
        json::optional("storage_root", &T::storage_root),
        json::defaulted("qa_budget_storage_root", &T::qa_budget_storage_root));
};

template <>
struct json::Schema<protocol::ProviderModelsParams> {
    using T = protocol::ProviderModelsParams;
    static constexpr std::string_view name = "ProviderModelsParams";
    static inline const auto fields = std::make_tuple(
        json::required("provider_kind", &T::provider_kind),
        json::optional("custom_base_url", &T::custom_base_url),
        json::optional("api_key", &T::api_key));
};

template <>
struct json::Schema<protocol::ProviderConfigureParams> {
    using T = protocol::ProviderConfigureParams;
    static constexpr std::string_view name = "ProviderConfigureParams";
    static inline const auto fields = std::make_tuple(
        json::required("provider_kind", &T::provider_kind),
        json::required("model", &T::model),
        json::required("reasoning_effort", &T::reasoning_effort),
        json::optional("custom_base_url", &T::custom_base_url),
        json::optional("api_key", &T::api_key));
};

template <>
struct json::Schema<protocol::SkillManagementTarget> {
    using T = protocol::SkillManagementTarget;
    static constexpr std::string_view name = "SkillManagementTarget";
    static inline const auto fields = std::make_tuple(
        json::required("id", &T::id),
        json::required("name", &T::name),
        json::required("scope", &T::scope));
};

template <>
struct json::Schema<protocol::SkillManagementParams> {
    using T = protocol::SkillManagementParams;
    static constexpr std::string_view name = "SkillManagementParams";
    static inline const auto fields = std::make_tuple(
        json::required("target", &T::target),
        json::defaulted("user_initiated", &T::user_initiated, false));
};

// No fields: every member of an object is skipped, and only an empty array
// fits the positional form.
template <>
struct json::Schema<protocol::SkillListParams> {
    static constexpr std::string_view name = "SkillListParams";
    static inline const auto fields = std::make_tuple();
};

template <>
struct json::Schema<protocol::GitHubSkillSourceParams> {
    using T = protocol::GitHubSkillSourceParams;
    static constexpr std::string_view name = "GitHubSkillSourceParams";
    static inline const auto fields = std::make_tuple(
        json::required("owner", &T::owner),
        json::required("repository", &T::repository),
        json::required("path", &T::path),
        json::required("requested_ref", &T::requested_ref));
};

template <>
struct json::Schema<protocol::SkillUpdateParams> {
    using T = protocol::SkillUpdateParams;
    static constexpr std::string_view name = "SkillUpdateParams";
    static inline const auto fields = std::make_tuple(
        json::required("target", &T::target),
        json::required("source", &T::source),
        json::defaulted("expected_commit_sha", &T::expected_commit_sha),
        json::defaulted("user_initiated", &T::user_initiated, false));
};

template <>
struct json::Schema<protocol::SkillInstallParams> {
    using T = protocol::SkillInstallParams;
    static constexpr std::string_view name = "SkillInstallParams";
    static inline const auto fields = std::make_tuple(
        json::required("scope", &T::scope),
        json::required("source", &T::source),
        json::defaulted("user_initiated", &T::user_initiated, false),
        json::defaulted("operation_id", &T::operation_id));
};

template <>
struct json::Schema<protocol::SkillInspectParams> {
    using T = protocol::SkillInspectParams;
    static constexpr std::string_view name = "SkillInspectParams";
    static inline const auto fields = std::make_tuple(
        json::required("source", &T::source),
        json::defaulted("user_initiated", &T::user_initiated, false),
        json::defaulted("operation_id", &T::operation_id));
};

template <>
struct json::Schema<protocol::SkillCancelParams> {
    using T = protocol::SkillCancelParams;
    static constexpr std::string_view name = "SkillCancelParams";
    static inline const auto fields = std::make_tuple(json::required("operation_id", &T::operation_id));
};

template <>
struct json::Schema<protocol::QaBudgetEnableParams> {
    using T = protocol::QaBudgetEnableParams;
    static constexpr std::string_view name = "QaBudgetEnableParams";
    static inline const auto fields = std::make_tuple(
        json::required("scope_id", &T::scope_id),
        json::required("max_requests", &T::max_requests),
        json::required("max_output_tokens_per_request", &T::max_output_tokens_per_request),
        json::required("max_estimated_input_tokens_per_request", &T::max_estimated_input_tokens_per_request),
        json::required("max_reported_input_tokens", &T::max_reported_input_tokens),
        json::required("baseline_reported_input_tokens", &T::baseline_reported_input_tokens),
        json::required("baseline_cached_input_tokens", &T::baseline_cached_input_tokens),
        json::required("baseline_output_tokens", &T::baseline_output_tokens),
        json::required("prior_unresolved_requests", &T::prior_unresolved_requests),
        json::required("operator_authorized", &T::operator_authorized));
};

template <>
struct json::Schema<protocol::QaBudgetScopeParams> {
    using T = protocol::QaBudgetScopeParams;
    static constexpr std::string_view name = "QaBudgetScopeParams";
    static inline const auto fields = std::make_tuple(
        json::required("scope_id", &T::scope_id),
        json::required("operator_authorized", &T::operator_authorized));
};

template <>
struct json::Schema<protocol::QaBudgetAuthorizationParams> {
    using T = protocol::QaBudgetAuthorizationParams;
    static constexpr std::string_view name = "QaBudgetAuthorizationParams";
    static inline const auto fields =
        std::make_tuple(json::required("operator_authorized", &T::operator_authorized));
};
