// The operator's side of the QA budget: enabling a scope with its limits and
// baselines, disabling it, removing an unused scope, and the status object.
#include "json/utf8.hpp"
#include "qa_budget/qa_budget.hpp"

namespace qa_budget {

namespace {

using records::RequestRecordState;

// Returning std::unexpected rather than a std::expected lets one helper serve operations with
// different result types.
std::unexpected<QaError> refuse(QaErrorKind kind, std::string detail = {}) {
    return std::unexpected(QaError::of(kind, std::move(detail)));
}

std::unexpected<QaError> refuse_ledger(std::string text) { return std::unexpected(QaError::ledger(std::move(text))); }

// Either state means the totals may still lack some cost, so a scope can be neither opened nor
// closed on them.
bool has_outstanding_usage(const QaLedgerState& ledger) {
    return ledger.count_in_state(RequestRecordState::InFlight) > 0 ||
           ledger.count_in_state(RequestRecordState::Unresolved) > 0;
}

// The checks that need no ledger, in the order they are answered.
std::expected<void, QaError> check_new_scope(const std::string& scope_id, const QaBudgetConfig& c) {
    // The length is in bytes, so 64 two-byte characters fit and 65 do not. Trimming serves only
    // this test, which also catches an empty ID; the ID is stored as given.
    if (scope_id.size() > kMaxScopeIdBytes || json::trim_unicode_space(scope_id).empty()) {
        return refuse(QaErrorKind::InvalidScopeId);
    }
    if (c.max_requests == 0 || c.max_output_tokens_per_request == 0 || c.max_estimated_input_tokens_per_request == 0 ||
        c.max_reported_input_tokens == 0) {
        return refuse(QaErrorKind::LimitsNotPositive);
    }
    if (c.max_requests > kMaxRequestAllowance) return refuse(QaErrorKind::AllowanceTooLarge);
    if (c.max_output_tokens_per_request > kMaxOutputCap) return refuse(QaErrorKind::OutputCapTooLarge);
    if (c.max_reported_input_tokens > kMaxInputCeiling) return refuse(QaErrorKind::InputCeilingTooLarge);
    // Together with the next check this puts the baseline between 3,731,068 and the ceiling, both
    // included. Under the highest ceiling, 4,500,000, a scope therefore has at most 768,932 input
    // tokens to spend. A ceiling of 3,000,000 can never pass: a baseline above it fails here, a
    // lower one fails next.
    if (c.baseline_reported_input_tokens > c.max_reported_input_tokens) {
        return refuse(QaErrorKind::BaselineAboveCeiling);
    }
    if (c.baseline_reported_input_tokens < kMinReportedInputBaseline) return refuse(QaErrorKind::BaselineBelowMinimum);
    if (c.baseline_cached_input_tokens < kMinCachedInputBaseline ||
        c.baseline_cached_input_tokens > c.baseline_reported_input_tokens) {
        return refuse(QaErrorKind::CachedBaselineOutOfRange);
    }
    // The bound itself is refused: 195,160 fails and 195,161 is the lowest value that passes.
    if (c.baseline_output_tokens <= kRecordedOutputBaseline) return refuse(QaErrorKind::OutputBaselineBelowMinimum);
    // This is the number the caller declares in the config; enable_scope checks the ledger's own
    // records separately.
    if (c.prior_unresolved_requests != 0) return refuse(QaErrorKind::PriorUnresolvedRequests);
    return {};
}

json::Value optional_limit(const ScopeLedger* scope, std::uint64_t QaBudgetConfig::*limit) {
    return scope != nullptr ? json::Value(scope->config.*limit) : json::Value();
}

}  // namespace

std::expected<void, QaError> QaBudget::enable_scope(const std::string& scope_id, const QaBudgetConfig& config,
                                                    bool operator_authorized) {
    if (!operator_authorized) return refuse(QaErrorKind::ActivationNotAuthorized);
    // Runs before the state is locked or the ledger is read, so a bad config leaves both memory
    // and disk as they were.
    if (auto checked = check_new_scope(scope_id, config); !checked) return checked;

    return locked<void>([&](QaBudgetState& s) -> std::expected<void, QaError> {
        if (s.unavailable_reason) return refuse(QaErrorKind::LedgerUnavailable, *s.unavailable_reason);
        // A held owner lock is the sign that this runtime already owns a scope.
        if (s.owner_lock) return refuse(QaErrorKind::ScopeAlreadyActive);
        const std::filesystem::path directory = s.ledger_path.parent_path();
        // A bare file name such as "ledger.json" has an empty parent path, which leaves no
        // directory to take the lock in.
        if (directory.empty()) return refuse_ledger(LedgerError{LedgerErrorKind::NoParentDirectory, {}}.to_string());
        // Taken before the ledger is read, so that the checks below and the final write rest on
        // the same contents. Until it is moved into the state it is a local, and a refusal on the
        // way gives it up again.
        auto lock = acquire_owner_lock(directory);
        if (!lock) return refuse(QaErrorKind::OwnershipUnavailable, lock.error().to_string());
        auto ledger = read_ledger(s.ledger_path);
        if (!ledger) return refuse_ledger(ledger.error().to_string());
        s.ledger = std::move(*ledger);

        if (s.ledger.active_scope_id) {
            // Left active by a runtime that is gone (its lock was free): this
            // runtime takes it over rather than enabling another.
            s.owner_lock = std::move(*lock);
            // Requests the earlier runtime left in flight have nobody to settle them, so their
            // usage is recorded as unknown. The caller is still told that a scope is active,
            // although this runtime now owns it.
            if (auto marked = mark_in_flight_unresolved(s); !marked) return refuse_ledger(std::move(marked.error()));
            return refuse(QaErrorKind::ScopeAlreadyActive);
        }
        // Disabled scopes stay in the ledger, so their IDs remain taken. Only an unused scope
        // gives its ID back, through reset_unused_scope.
        if (s.ledger.scopes.contains(scope_id)) return refuse(QaErrorKind::ScopeIdReused);
        if (has_outstanding_usage(s.ledger)) return refuse(QaErrorKind::BlockedByUnresolved);
        QaLedgerState& l = s.ledger;
        // The first scope sets the cumulative totals; a later one must repeat them exactly. If the
        // first began at 3,800,000 input tokens and its requests reported 10,000, the next config
        // has to say 3,810,000.
        if (l.scopes.empty()) {
            l.cumulative_reported_input_tokens = config.baseline_reported_input_tokens;
            l.cumulative_cached_input_tokens = config.baseline_cached_input_tokens;
            l.cumulative_output_tokens = config.baseline_output_tokens;
        } else if (l.cumulative_reported_input_tokens != config.baseline_reported_input_tokens ||
                   l.cumulative_cached_input_tokens != config.baseline_cached_input_tokens ||
                   l.cumulative_output_tokens != config.baseline_output_tokens) {
            return refuse(QaErrorKind::BaselineNotCarried);
        }

        ScopeLedger scope;
        scope.config = config;
        // The scope's own totals start at the baseline, not at zero, so they already contain
        // earlier usage and must not be summed across scopes.
        scope.reported_input_tokens = config.baseline_reported_input_tokens;
        scope.cached_input_tokens = config.baseline_cached_input_tokens;
        scope.output_tokens = config.baseline_output_tokens;
        l.scopes.emplace(scope_id, std::move(scope));
        l.active_scope_id = scope_id;
        // Moved into the state before the write, so ownership is kept even if the write fails,
        // when the file may already name the scope.
        s.owner_lock = std::move(*lock);
        if (auto written = persist(s); !written) return refuse_ledger(std::move(written.error()));
        return {};
    });
}

std::expected<void, QaError> QaBudget::disable(bool operator_authorized) {
    if (!operator_authorized) return refuse(QaErrorKind::DisableNotAuthorized);
    return locked<void>([&](QaBudgetState& s) -> std::expected<void, QaError> {
        if (s.unavailable_reason) return refuse(QaErrorKind::LedgerUnavailable, *s.unavailable_reason);
        auto guard = reload_under_owner_lock(s);
        if (!guard) return refuse_ledger(std::move(guard.error()));
        if (has_outstanding_usage(s.ledger)) return refuse(QaErrorKind::DisableWhileOutstanding);
        // Only the active mark goes. The scope, its requests and the cumulative totals stay for
        // the next scope to carry forward.
        s.ledger.active_scope_id.reset();
        // A failed write keeps the owner lock: the file may still name the scope.
        if (auto written = persist(s); !written) return refuse_ledger(std::move(written.error()));
        // Released after the write, so that a runtime taking the lock next finds a ledger without
        // an active scope.
        s.owner_lock.reset();
        return {};
    });
}

std::expected<void, QaError> QaBudget::reset_unused_scope(const std::string& scope_id, bool operator_authorized) {
    if (!operator_authorized) return refuse(QaErrorKind::ResetNotAuthorized);
    return locked<void>([&](QaBudgetState& s) -> std::expected<void, QaError> {
        if (s.unavailable_reason) return refuse(QaErrorKind::LedgerUnavailable, *s.unavailable_reason);
        auto guard = reload_under_owner_lock(s);
        if (!guard) return refuse_ledger(std::move(guard.error()));
        if (s.ledger.active_scope_id == scope_id) return refuse(QaErrorKind::ResetActiveScope);
        auto scope = s.ledger.scopes.find(scope_id);
        // An unknown ID is no error: the ledger is written as it stands and the call succeeds, so
        // a reset can be repeated.
        if (scope != s.ledger.scopes.end()) {
            // A single record makes the scope used, even one that was rejected locally and cost
            // nothing.
            if (!scope->second.requests.empty()) return refuse(QaErrorKind::ResetUsedScope);
            // If this was the last scope, the next enable_scope sets the cumulative totals anew
            // from its config.
            s.ledger.scopes.erase(scope);
        }
        if (auto written = persist(s); !written) return refuse_ledger(std::move(written.error()));
        return {};
    });
}

std::expected<json::Value, QaError> QaBudget::status() {
    return locked<json::Value>([&](QaBudgetState& s) -> std::expected<json::Value, QaError> {
        if (s.unavailable_reason) return refuse(QaErrorKind::StatusUnavailable);
        // The owner answers from memory. Without ownership the file is read without taking the
        // owner lock, so the answer is marked as not authoritative; another runtime may change the
        // ledger right after.
        if (s.owner_lock) return status_snapshot(s.ledger, kObservationControllerOwned, true);
        auto on_disk = read_ledger_if_present(s.ledger_path);
        if (!on_disk) {
            switch (on_disk.error().kind) {
                case LedgerErrorKind::Invalid: return refuse(QaErrorKind::StatusMalformed);
                case LedgerErrorKind::UnsupportedVersion: return refuse(QaErrorKind::StatusUnsupportedVersion);
                default: return refuse(QaErrorKind::StatusUnreadable);
            }
        }
        // A missing file is a normal answer, reported as an empty ledger with its own observation,
        // which gives the state "missing_default".
        if (!*on_disk) return status_snapshot(QaLedgerState{}, kObservationMissingLedger, false);
        return status_snapshot(**on_disk, kObservationDiskSnapshot, false);
    });
}

std::expected<json::Value, QaError> QaBudget::status_snapshot(const QaLedgerState& ledger,
                                                              std::string_view observation, bool authoritative) {
    const ScopeLedger* active = nullptr;
    if (ledger.active_scope_id) {
        auto found = ledger.scopes.find(*ledger.active_scope_id);
        // An active ID without a stored scope is refused, since passing over it would report the
        // budget as disabled.
        if (found == ledger.scopes.end()) return refuse(QaErrorKind::StatusInconsistent);
        active = &found->second;
    }
    const std::uint64_t in_flight = ledger.count_in_state(RequestRecordState::InFlight);
    std::string_view state = "disabled";
    // Requests in flight outrank the rest: an active scope with one open request shows
    // "recovery_pending" while "enabled" stays true. Unresolved requests do not change the state
    // and appear only in their own count.
    if (in_flight > 0) {
        state = "recovery_pending";
    } else if (active != nullptr) {
        state = "enabled";
    } else if (observation == kObservationMissingLedger) {
        state = "missing_default";
    }

    json::Object out;
    out.set("authoritative", authoritative);
    out.set("cached_input_tokens_included_in_reported_input", ledger.cumulative_cached_input_tokens);
    out.set("consistency", authoritative ? "controller_owned" : "unverified_snapshot");
    out.set("enabled", active != nullptr);
    out.set("in_flight_requests", in_flight);
    // Without an active scope the limits are given as empty values, so they cannot be mistaken for
    // limits of zero.
    out.set("max_output_tokens_per_request",
            active != nullptr ? json::Value(active->config.max_output_tokens_per_request) : json::Value());
    out.set("max_reported_input_tokens", optional_limit(active, &QaBudgetConfig::max_reported_input_tokens));
    out.set("max_requests", optional_limit(active, &QaBudgetConfig::max_requests));
    out.set("observation", observation);
    out.set("output_tokens", ledger.cumulative_output_tokens);
    out.set("pre_request_input_estimates_are_not_provider_usage", true);
    // This and the other token totals are the cumulative ones, not the scope's, and leave out the
    // estimates of requests in flight.
    out.set("reported_input_tokens", ledger.cumulative_reported_input_tokens);
    out.set("requests_counted", count_non_rejected_qa_requests(ledger));
    out.set("scope_id", ledger.active_scope_id ? json::Value(*ledger.active_scope_id) : json::Value());
    out.set("status_state", state);
    out.set("unresolved_requests", ledger.count_in_state(RequestRecordState::Unresolved));
    return json::Value(std::move(out));
}

}  // namespace qa_budget
