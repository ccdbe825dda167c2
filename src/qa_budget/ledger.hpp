#pragma once
// The QA budget ledger: every QA scope with its limits, every model request
// admitted under a scope, and the running usage totals. One compact JSON
// file per storage folder ("qa-budget-v1.json"); this header holds its
// records and the pure operations on them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/qa_budget_config.hpp"
#include "records/request_record.hpp"

namespace qa_budget {

inline constexpr std::uint32_t kLedgerVersion = 1;

using QaBudgetConfig = records::QaBudgetConfig;

struct ScopeLedger {
    QaBudgetConfig config;
    std::vector<records::RequestRecord> requests;  // in admission order
    std::uint64_t reported_input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t output_tokens = 0;

    friend bool operator==(const ScopeLedger&, const ScopeLedger&) = default;
};

struct QaLedgerState {
    std::uint32_t version = kLedgerVersion;
    std::optional<std::string> active_scope_id;  // names a key of `scopes` when set
    std::map<std::string, ScopeLedger> scopes;
    std::uint64_t cumulative_reported_input_tokens = 0;
    std::uint64_t cumulative_cached_input_tokens = 0;
    std::uint64_t cumulative_output_tokens = 0;

    // Every "in_flight" record of every scope becomes "unresolved": a
    // runtime that takes control of a ledger cannot know whether those
    // requests reached the provider. True when some record changed.
    bool mark_in_flight_unresolved();

    // Records over every scope in that state.
    [[nodiscard]] std::uint64_t count_in_state(records::RequestRecordState state) const;

    friend bool operator==(const QaLedgerState&, const QaLedgerState&) = default;
};

// The records over every scope that count against a request allowance:
// all but the definite local rejections, which certainly consumed nothing.
std::uint64_t count_non_rejected_qa_requests(const QaLedgerState& ledger);


}  // namespace qa_budget

template <>
struct json::Schema<qa_budget::ScopeLedger> {
    using T = qa_budget::ScopeLedger;
    static constexpr std::string_view name = "ScopeLedger";
    static constexpr auto fields = std::make_tuple(
        json::required("config", &T::config),
        json::required("requests", &T::requests),
        json::required("reported_input_tokens", &T::reported_input_tokens),
        json::required("cached_input_tokens", &T::cached_input_tokens),
        json::required("output_tokens", &T::output_tokens));
};

// The reader's own name for the root record is "PersistedState".
template <>
struct json::Schema<qa_budget::QaLedgerState> {
    using T = qa_budget::QaLedgerState;
    static constexpr std::string_view name = "PersistedState";
    static constexpr auto fields = std::make_tuple(
        json::required("version", &T::version),
        json::optional("active_scope_id", &T::active_scope_id),
        json::required("scopes", &T::scopes),
        json::defaulted("cumulative_reported_input_tokens", &T::cumulative_reported_input_tokens),
        json::defaulted("cumulative_cached_input_tokens", &T::cumulative_cached_input_tokens),
        json::defaulted("cumulative_output_tokens", &T::cumulative_output_tokens));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_QA_BUDGET_LEDGER_ROADS(mode)            \
    VEZ_TEXT_READER(mode, qa_budget::ScopeLedger)   \
    VEZ_WRITER(mode, qa_budget::ScopeLedger)        \
    VEZ_TEXT_READER(mode, qa_budget::QaLedgerState) \
    VEZ_WRITER(mode, qa_budget::QaLedgerState)
VEZ_QA_BUDGET_LEDGER_ROADS(VEZ_ROADS_EXTERN)
