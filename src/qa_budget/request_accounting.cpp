// Admission and settlement of model requests under the active QA scope.
#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "providers/input_estimate.hpp"
#include "platform/checked_arithmetic.hpp"
#include "qa_budget/qa_budget.hpp"

namespace qa_budget {

using platform::saturating_add;
using platform::saturating_increment;

namespace {

using records::RequestRecordState;

// Nanoseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_nanos_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// The cumulative reported input plus every estimate still in flight: what
// the ledger has spent or may be spending right now.
std::uint64_t reserved_input(const QaLedgerState& ledger) {
    std::uint64_t total = ledger.cumulative_reported_input_tokens;
    for (const auto& [scope_id, scope] : ledger.scopes) {
        for (const records::RequestRecord& request : scope.requests) {
            // Completed requests are already inside the cumulative figure and local rejections
            // cost nothing. An unresolved one has no known cost, but admission refuses while one
            // exists, before it takes this sum.
            if (request.state == RequestRecordState::InFlight) {
                total = saturating_add(total, request.estimated_input_tokens);
            }
        }
    }
    return total;
}

}  // namespace

std::expected<std::optional<QaAdmission>, QaError> QaBudget::admit_request(providers::ProviderRequest& request,
                                                                            bool route_verified) {
    using Result = std::optional<QaAdmission>;
    return locked<Result>([&](QaBudgetState& s) -> std::expected<Result, QaError> {
        if (s.unavailable_reason) return std::unexpected(QaError::of(QaErrorKind::LedgerUnavailable, *s.unavailable_reason));
        // Held until the record is on disk, then released by going out of scope.
        auto guard = reload_under_owner_lock(s);
        if (!guard) return std::unexpected(QaError::ledger(std::move(guard.error())));
        // An empty result is a success, not a refusal: no scope is active, so the request keeps
        // its own max_tokens, nothing is recorded and there is no admission to settle.
        if (!s.ledger.active_scope_id) return Result();
        // From here on the ledger may change.
        s.read_stamp.reset();

        const std::string scope_id = *s.ledger.active_scope_id;
        auto scope = s.ledger.scopes.find(scope_id);
        if (scope == s.ledger.scopes.end()) return std::unexpected(QaError::of(QaErrorKind::ActiveScopeWithoutLedger));
        if (!route_verified) return std::unexpected(QaError::of(QaErrorKind::RouteNotVerified));
        const QaBudgetConfig& config = scope->second.config;

        const std::uint32_t cap = config.max_output_tokens_per_request;
        // The cap goes into the request itself, before the estimate is taken from it. With a cap
        // of 8192, a request asking for 20000 gets 8192, one asking for 1000 keeps 1000, and one
        // with no limit gets 8192. The change stays even if a check below refuses.
        request.max_tokens = request.max_tokens ? std::min(*request.max_tokens, cap) : cap;
        const std::uint64_t estimate = providers::request_input_tokens(request);
        // Every attempt past this point takes a number, refused or not.
        saturating_increment(s.request_counter);

        if (s.ledger.count_in_state(RequestRecordState::Unresolved) > 0) {
            return std::unexpected(QaError::of(QaErrorKind::UnresolvedUsage));
        }
        // The count is taken over the ledger and compared with the active scope's limit. With an
        // allowance of 128, a count of 127 still admits one more, and a count of 128 refuses.
        if (count_non_rejected_qa_requests(s.ledger) >= config.max_requests) {
            return std::unexpected(QaError::of(QaErrorKind::AllowanceExhausted));
        }
        if (estimate > config.max_estimated_input_tokens_per_request) {
            return std::unexpected(QaError::of(QaErrorKind::EstimateAboveLimit));
        }
        // An exact fit passes. With 4,000,000 reported, 300,000 in flight and a ceiling of
        // 4,500,000, an estimate of 200,000 is admitted and 200,001 is refused. Saturation keeps a
        // huge estimate from wrapping round to a small sum that would pass.
        if (saturating_add(reserved_input(s.ledger), estimate) > config.max_reported_input_tokens) {
            return std::unexpected(QaError::of(QaErrorKind::ReservationAboveCeiling));
        }

        // settle_request finds the record by this ID. The counter keeps successive IDs apart even
        // when the clock gives the same reading twice.
        QaAdmission admission{scope_id, fmt::format("qa-{}-{}", s.request_counter, unix_nanos_now())};
        records::RequestRecord record;
        record.request_id = admission.request_id;
        record.estimated_input_tokens = estimate;
        record.state = RequestRecordState::InFlight;
        scope->second.requests.push_back(std::move(record));
        // The admission is handed out only once the reservation is written, so a request that goes
        // out on it already has its record.
        if (auto written = persist(s); !written) return std::unexpected(QaError::ledger(std::move(written.error())));
        return Result(std::move(admission));
    }, LedgerUse::ReadOnly);
}

// Moves the reservation made by admit_request out of InFlight into one of three end states, which
// also takes its estimate out of reserved_input, and then writes the ledger.
std::expected<void, QaError> QaBudget::settle_request(const QaAdmission& admission,
                                                      const std::optional<records::DetailedUsage>& usage,
                                                      bool reached) {
    return locked<void>([&](QaBudgetState& s) -> std::expected<void, QaError> {
        auto scope = s.ledger.scopes.find(admission.scope_id);
        if (scope == s.ledger.scopes.end()) return std::unexpected(QaError::of(QaErrorKind::ScopeDisappeared));
        auto& requests = scope->second.requests;
        auto record = std::find_if(requests.begin(), requests.end(), [&](const records::RequestRecord& r) {
            return r.request_id == admission.request_id;
        });
        if (record == requests.end()) return std::unexpected(QaError::of(QaErrorKind::ReservationDisappeared));
        // Settling twice is harmless: a record that has left InFlight is not touched again, so its
        // usage cannot be added to the totals a second time.
        if (record->state != RequestRecordState::InFlight) return {};

        if (!reached) {
            record->state = RequestRecordState::DefiniteLocalRejection;
        } else if (!usage || !usage->prompt_tokens || !usage->completion_tokens) {
            // Without both token counts the cost is unknown and no figure is made up for it. The
            // record then blocks further admissions, enabling a new scope and disabling this one.
            record->state = RequestRecordState::Unresolved;
        } else {
            const std::uint64_t input = *usage->prompt_tokens;
            // Cached tokens are a part of the input, so they are held to it: 1000 prompt tokens
            // with 1200 reported as cached count as 1000 cached. A missing cached count is taken
            // as 0.
            const std::uint64_t cached = std::min(usage->cached_prompt_tokens.value_or(0), input);
            const std::uint64_t output = *usage->completion_tokens;
            record->state = RequestRecordState::Completed;
            record->reported_input_tokens = input;
            record->cached_input_tokens = cached;
            record->output_tokens = output;
            ScopeLedger& totals = scope->second;
            totals.reported_input_tokens = saturating_add(totals.reported_input_tokens, input);
            totals.cached_input_tokens = saturating_add(totals.cached_input_tokens, cached);
            totals.output_tokens = saturating_add(totals.output_tokens, output);
            QaLedgerState& ledger = s.ledger;
            // The cumulative totals must move by the same amounts as the scope's, because
            // admission measures against these and the next scope has to repeat them as its
            // baseline.
            ledger.cumulative_reported_input_tokens = saturating_add(ledger.cumulative_reported_input_tokens, input);
            ledger.cumulative_cached_input_tokens = saturating_add(ledger.cumulative_cached_input_tokens, cached);
            ledger.cumulative_output_tokens = saturating_add(ledger.cumulative_output_tokens, output);
        }
        if (auto written = persist(s); !written) return std::unexpected(QaError::ledger(std::move(written.error())));
        return {};
    });
}

}  // namespace qa_budget
