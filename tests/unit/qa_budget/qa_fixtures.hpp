#pragma once
// What the QA budget tests share: the smallest configuration every
// enable check accepts, and reading the ledger back from disk.

#include <filesystem>
#include <string>

#include "qa_budget/qa_budget.hpp"

namespace qa_test {

// The largest limits and the smallest baselines an enabled scope may have.
inline qa_budget::QaBudgetConfig accepted_config() {
    return qa_budget::QaBudgetConfig{
        .max_requests = 128,
        .max_output_tokens_per_request = 8192,
        .max_estimated_input_tokens_per_request = 100'000,
        .max_reported_input_tokens = 4'500'000,
        .baseline_reported_input_tokens = 3'731'068,
        .baseline_cached_input_tokens = 2'687'533,
        .baseline_output_tokens = 195'161,
        .prior_unresolved_requests = 0,
    };
}

inline qa_budget::QaLedgerState ledger_on_disk(const std::filesystem::path& folder) {
    auto ledger = qa_budget::read_ledger(folder / qa_budget::kLedgerFileName);
    return ledger ? *ledger : qa_budget::QaLedgerState{};
}

inline std::string error_text(const std::expected<void, qa_budget::QaError>& result) {
    return result ? std::string("ok") : result.error().to_string();
}

}  // namespace qa_test
