#pragma once
// The parameters of the QA budget requests: enabling a scope with its
// limits, resetting a scope and disabling the budget.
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

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"
#include "records/qa_budget_config.hpp"

namespace protocol {

// Every member is required: a limit or baseline left out is a refusal, never
// a silent zero, and so is a missing operator authorisation.
// The scope's limits and baselines are the ledger's own scope record, read
// between the scope name and the authorisation.
struct QaBudgetEnableParams : records::QaBudgetConfig {
    std::string scope_id;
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

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

template <>
struct json::Schema<protocol::QaBudgetEnableParams> {
    using T = protocol::QaBudgetEnableParams;
    static constexpr std::string_view name = "QaBudgetEnableParams";
    static constexpr auto fields =
        std::tuple_cat(std::make_tuple(json::required("scope_id", &T::scope_id)),
                       json::Schema<records::QaBudgetConfig>::fields,
                       std::make_tuple(json::required("operator_authorized", &T::operator_authorized)));
};

template <>
struct json::Schema<protocol::QaBudgetScopeParams> {
    using T = protocol::QaBudgetScopeParams;
    static constexpr std::string_view name = "QaBudgetScopeParams";
    static constexpr auto fields = std::make_tuple(
        json::required("scope_id", &T::scope_id),
        json::required("operator_authorized", &T::operator_authorized));
};

template <>
struct json::Schema<protocol::QaBudgetAuthorizationParams> {
    using T = protocol::QaBudgetAuthorizationParams;
    static constexpr std::string_view name = "QaBudgetAuthorizationParams";
    static constexpr auto fields =
        std::make_tuple(json::required("operator_authorized", &T::operator_authorized));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_QA_BUDGET_PARAMS_ROADS(mode)                 \
    VEZ_VALUE_READER(mode, protocol::QaBudgetEnableParams)        \
    VEZ_VALUE_READER(mode, protocol::QaBudgetScopeParams)         \
    VEZ_VALUE_READER(mode, protocol::QaBudgetAuthorizationParams)
VEZ_PROTOCOL_QA_BUDGET_PARAMS_ROADS(VEZ_ROADS_EXTERN)
