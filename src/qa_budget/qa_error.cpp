/*
 * Turns an error kind into the sentence that reports it. The text is fixed for each kind, except
 * where a limit constant is formatted in or the error's own detail is added. Only the ledger
 * failures and the ownership failure draw on that detail; for the other listed kinds it is not
 * shown.
 */
#include "qa_budget/qa_error.hpp"

#include <fmt/core.h>

namespace qa_budget {

std::string QaError::to_string() const {
    switch (kind) {
        case QaErrorKind::LockUnavailable: return "QA budget lock is unavailable";
        case QaErrorKind::LedgerUnavailable: return "QA ledger is unavailable: " + detail;
        // Returned without a prefix, so the detail has to be a whole message already, as the texts
        // of LedgerError::to_string are.
        case QaErrorKind::Ledger: return detail;
        case QaErrorKind::ActiveScopeWithoutLedger: return "active QA scope has no ledger";
        case QaErrorKind::RouteNotVerified:
            return "strict QA mode requires verified max_tokens support for the effective provider/model route";
        case QaErrorKind::UnresolvedUsage: return "QA budget blocked: an earlier provider request has unresolved usage";
        case QaErrorKind::AllowanceExhausted: return "QA budget blocked: provider request allowance exhausted";
        case QaErrorKind::EstimateAboveLimit: return "QA budget blocked: estimated input exceeds the per-request QA limit";
        case QaErrorKind::ReservationAboveCeiling:
            return "QA budget blocked: estimated input reservation reaches the cumulative input ceiling";
        case QaErrorKind::ScopeDisappeared: return "QA scope disappeared";
        case QaErrorKind::ReservationDisappeared: return "QA request reservation disappeared";
        case QaErrorKind::ActivationNotAuthorized: return "QA budget activation requires explicit operator authorization";
        case QaErrorKind::InvalidScopeId: return "QA scope ID must contain 1-128 non-whitespace characters";
        case QaErrorKind::LimitsNotPositive: return "QA request, output, and input limits must be positive";
        // The figure is taken from the constant, so changing the constant changes the text too;
        // the same holds for the other formatted limits below.
        case QaErrorKind::AllowanceTooLarge: return fmt::format("QA request allowance cannot exceed {}", kMaxRequestAllowance);
        case QaErrorKind::OutputCapTooLarge:
            return fmt::format("QA output cap cannot exceed {} tokens per request", kMaxOutputCap);
        case QaErrorKind::InputCeilingTooLarge:
            // Only the ceiling follows its constant. The 500,000 is part of the literal and has to
            // be edited by hand if the reserve changes. Its thousands separators are also written
            // by hand: a plain {} prints an integer such as 1500000 without them.
            return fmt::format(
                "QA cumulative input ceiling cannot exceed {} tokens while preserving the 500,000-token safety reserve",
                kMaxInputCeiling);
        case QaErrorKind::BaselineAboveCeiling: return "QA baseline already exceeds the configured cumulative input ceiling";
        case QaErrorKind::BaselineBelowMinimum:
            return fmt::format("QA baseline cannot be below the R-IRU known minimum of {} reported input tokens",
                               kMinReportedInputBaseline);
        case QaErrorKind::CachedBaselineOutOfRange:
            return "QA cached-input baseline must include the R-IRU recorded value and remain within reported input";
        case QaErrorKind::OutputBaselineBelowMinimum:
            // Prints the constant plus one: if the constant were 99, the text would say 100.
            return fmt::format("QA output baseline cannot be below the R-IRU recorded value of {} tokens",
                               kRecordedOutputBaseline + 1);
        case QaErrorKind::PriorUnresolvedRequests:
            return "QA mode is blocked until prior missing-usage requests are reconciled";
        case QaErrorKind::ScopeAlreadyActive: return "another QA scope is already active";
        case QaErrorKind::OwnershipUnavailable: return "cannot acquire exclusive QA scope ownership: " + detail;
        case QaErrorKind::ScopeIdReused: return "QA scope IDs cannot be reused";
        case QaErrorKind::BlockedByUnresolved: return "QA mode is blocked by a prior request whose usage is unresolved";
        case QaErrorKind::BaselineNotCarried:
            return "new QA scopes must carry forward the durable cumulative usage baseline";
        case QaErrorKind::DisableNotAuthorized: return "disabling QA mode requires explicit operator authorization";
        case QaErrorKind::DisableWhileOutstanding:
            return "QA mode cannot be disabled while request usage is in flight or unresolved";
        case QaErrorKind::ResetNotAuthorized: return "QA budget reset requires explicit operator authorization";
        case QaErrorKind::ResetActiveScope: return "active QA scopes cannot be reset";
        case QaErrorKind::ResetUsedScope: return "used QA scope ledgers are immutable and cannot be reset";
        // The five status kinds from here on name only the sort of failure; a cause carried in the
        // detail does not reach the text.
        case QaErrorKind::StatusUnavailable: return "QA ledger status is unknown because the ledger is unavailable";
        case QaErrorKind::StatusUnreadable: return "QA ledger status is unknown because the ledger cannot be read";
        case QaErrorKind::StatusMalformed: return "QA ledger status is unknown because the ledger is malformed";
        case QaErrorKind::StatusUnsupportedVersion:
            return "QA ledger status is unknown because the ledger version is unsupported";
        case QaErrorKind::StatusInconsistent: return "QA ledger status is unknown because its active scope is inconsistent";
    }
    // Reached only by a kind that matches no case, since each case returns. With no default label,
    // a compiler that warns about unhandled enumerators can point out a kind added without a text.
    return detail;
}

}  // namespace qa_budget
