#pragma once
// The limits and starting totals of one QA budget scope: what the ledger
// keeps for a scope and what a request to enable a scope gives.
//
// Declaration order is the positional order of the array form and the order
// in which missing fields are reported, so it must not change.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace records {

struct QaBudgetConfig {
    std::uint64_t max_requests = 0;
    std::uint32_t max_output_tokens_per_request = 0;
    std::uint64_t max_estimated_input_tokens_per_request = 0;
    std::uint64_t max_reported_input_tokens = 0;
    std::uint64_t baseline_reported_input_tokens = 0;
    std::uint64_t baseline_cached_input_tokens = 0;
    std::uint64_t baseline_output_tokens = 0;
    std::uint64_t prior_unresolved_requests = 0;

    friend bool operator==(const QaBudgetConfig&, const QaBudgetConfig&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::QaBudgetConfig> {
    using T = records::QaBudgetConfig;
    static constexpr std::string_view name = "QaBudgetConfig";
    static constexpr auto fields = std::make_tuple(
        json::required("max_requests", &T::max_requests),
        json::required("max_output_tokens_per_request", &T::max_output_tokens_per_request),
        json::required("max_estimated_input_tokens_per_request", &T::max_estimated_input_tokens_per_request),
        json::required("max_reported_input_tokens", &T::max_reported_input_tokens),
        json::required("baseline_reported_input_tokens", &T::baseline_reported_input_tokens),
        json::required("baseline_cached_input_tokens", &T::baseline_cached_input_tokens),
        json::required("baseline_output_tokens", &T::baseline_output_tokens),
        json::required("prior_unresolved_requests", &T::prior_unresolved_requests));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_QA_BUDGET_CONFIG_ROADS(mode)   \
    VEZ_TEXT_READER(mode, records::QaBudgetConfig) \
    VEZ_WRITER(mode, records::QaBudgetConfig)
VEZ_RECORDS_QA_BUDGET_CONFIG_ROADS(VEZ_ROADS_EXTERN)
