#pragma once
// Every refusal of the QA budget: admission and settlement of model
// requests, the scope operations and the status. Each kind has one fixed
// text; a few carry a detail (an operating-system text, a ledger's reason).

#include <cstdint>
#include <string>

#include "qa_budget/ledger_file.hpp"

namespace qa_budget {

enum class QaErrorKind : std::uint8_t {
    // Shared by every operation.
    LockUnavailable,    // "QA budget lock is unavailable"
    LedgerUnavailable,  // "QA ledger is unavailable: {}" (the reason)
    Ledger,             // a reading, locking or writing failure of the ledger, its own text as detail

    // Admission of a model request.
    ActiveScopeWithoutLedger,  // "active QA scope has no ledger"
    RouteNotVerified,          // "strict QA mode requires verified max_tokens support for ..."
    UnresolvedUsage,           // "QA budget blocked: an earlier provider request has unresolved usage"
    AllowanceExhausted,        // "QA budget blocked: provider request allowance exhausted"
    EstimateAboveLimit,        // "QA budget blocked: estimated input exceeds the per-request QA limit"
    ReservationAboveCeiling,   // "QA budget blocked: estimated input reservation reaches the cumulative input ceiling"

    // Settlement.
    ScopeDisappeared,        // "QA scope disappeared"
    ReservationDisappeared,  // "QA request reservation disappeared"

    // Enabling a scope.
    ActivationNotAuthorized,     // "QA budget activation requires explicit operator authorization"
    InvalidScopeId,              // "QA scope ID must contain 1-128 non-whitespace characters"
    LimitsNotPositive,           // "QA request, output, and input limits must be positive"
    AllowanceTooLarge,           // "QA request allowance cannot exceed 128"
    OutputCapTooLarge,           // "QA output cap cannot exceed 8192 tokens per request"
    InputCeilingTooLarge,        // "QA cumulative input ceiling cannot exceed 4500000 tokens while ..."
    BaselineAboveCeiling,        // "QA baseline already exceeds the configured cumulative input ceiling"
    BaselineBelowMinimum,        // "QA baseline cannot be below the R-IRU known minimum of 3731068 ..."
    CachedBaselineOutOfRange,    // "QA cached-input baseline must include the R-IRU recorded value ..."
    OutputBaselineBelowMinimum,  // "QA output baseline cannot be below the R-IRU recorded value of 195161 tokens"
    PriorUnresolvedRequests,     // "QA mode is blocked until prior missing-usage requests are reconciled"
    ScopeAlreadyActive,          // "another QA scope is already active"
    OwnershipUnavailable,        // "cannot acquire exclusive QA scope ownership: {}"
    ScopeIdReused,               // "QA scope IDs cannot be reused"
    BlockedByUnresolved,         // "QA mode is blocked by a prior request whose usage is unresolved"
    BaselineNotCarried,          // "new QA scopes must carry forward the durable cumulative usage baseline"

    // Disabling.
    DisableNotAuthorized,    // "disabling QA mode requires explicit operator authorization"
    DisableWhileOutstanding, // "QA mode cannot be disabled while request usage is in flight or unresolved"

    // Resetting an unused scope.
    ResetNotAuthorized,  // "QA budget reset requires explicit operator authorization"
    ResetActiveScope,    // "active QA scopes cannot be reset"
    ResetUsedScope,      // "used QA scope ledgers are immutable and cannot be reset"

    // Status.
    StatusUnavailable,         // "QA ledger status is unknown because the ledger is unavailable"
    StatusUnreadable,          // "... because the ledger cannot be read"
    StatusMalformed,           // "... because the ledger is malformed"
    StatusUnsupportedVersion,  // "... because the ledger version is unsupported"
    StatusInconsistent,        // "... because its active scope is inconsistent"
};

struct QaError {
    QaErrorKind kind = QaErrorKind::LockUnavailable;
    std::string detail;

    static QaError of(QaErrorKind kind, std::string detail = {}) { return QaError{kind, std::move(detail)}; }
    // A failure of the ledger file, in its own words.
    static QaError ledger(const LedgerError& e) { return QaError{QaErrorKind::Ledger, e.to_string()}; }
    static QaError ledger(std::string text) { return QaError{QaErrorKind::Ledger, std::move(text)}; }

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const QaError&, const QaError&) = default;
};

// The limits an enabled scope may take.
inline constexpr std::uint64_t kMaxRequestAllowance = 128;
inline constexpr std::uint32_t kMaxOutputCap = 8192;
inline constexpr std::uint64_t kMaxInputCeiling = 4'500'000;
inline constexpr std::uint64_t kMinReportedInputBaseline = 3'731'068;
inline constexpr std::uint64_t kMinCachedInputBaseline = 2'687'533;
inline constexpr std::uint64_t kRecordedOutputBaseline = 195'160;  // the baseline must pass it
inline constexpr std::size_t kMaxScopeIdBytes = 128;

}  // namespace qa_budget
