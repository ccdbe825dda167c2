#pragma once
// The shared QA budget handle: the ledger held in memory, whether it is
// still usable, and the owner lock while this runtime controls the active
// scope. One per process, opened by `initialize`; the budgeted provider and
// the QA methods share it.
//
//   auto budget = qa_budget::QaBudget::open(folder);   // never fails
//   budget->enable_scope("run-1", config, true);       // the operator's scope
//   auto status = budget->status();                    // the status object
//
// Everything runs under the handle's one lock, held only for local file work
// and never across a provider request.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/file_stamp.hpp"
#include "platform/guarded.hpp"
#include "platform/unique_fd.hpp"
#include "providers/model_provider.hpp"
#include "qa_budget/ledger.hpp"
#include "qa_budget/ledger_file.hpp"
#include "qa_budget/qa_error.hpp"
#include "records/context_records.hpp"

namespace qa_budget {

struct QaBudgetState {
    std::filesystem::path ledger_path;
    QaLedgerState ledger;
    // Once set the ledger is unusable for the rest of the process: every
    // operation refuses with it. Never cleared.
    std::optional<std::string> unavailable_reason;
    std::uint64_t request_counter = 0;
    // Held while this runtime controls the active scope.
    platform::UniqueFd owner_lock;
    // Set when a holder of the lock left by an exception: the state may be
    // half changed, so every later operation refuses.
    bool lock_poisoned = false;
    // The ledger file's stamp when `ledger` was read from it, and when the
    // stamp was taken; kept only while `ledger` is still what the file held.
    // A reload that finds the file with this stamp need not read it again:
    // without a scope, every model request reloads, and the file keeps every
    // scope's requests for good.
    std::optional<platform::FileStamp> read_stamp;
    std::int64_t read_stamp_taken_ns = 0;
};

// Writes the ledger; a failure also makes the ledger unavailable. The
// in-memory ledger is not rolled back.
std::expected<void, std::string> persist(QaBudgetState& state);

// Every "in_flight" record becomes "unresolved"; persisted only when
// something changed.
std::expected<void, std::string> mark_in_flight_unresolved(QaBudgetState& state);

// Makes the in-memory ledger current and protected by the owner lock before
// a change. Holding the lock already: nothing to do. Otherwise the lock is
// taken and the file re-read; with an active scope the handle keeps the lock
// (and recovers in-flight records), without one the lock comes back as a
// guard the caller closes once its change is persisted.
std::expected<std::optional<platform::UniqueFd>, std::string> reload_under_owner_lock(QaBudgetState& state);

// A model request admitted under the active scope and recorded "in_flight".
struct QaAdmission {
    std::string scope_id;
    std::string request_id;
};

// Where a status snapshot came from.
inline constexpr std::string_view kObservationControllerOwned = "controller_owned";
inline constexpr std::string_view kObservationMissingLedger = "missing_ledger";
inline constexpr std::string_view kObservationDiskSnapshot = "unlocked_disk_snapshot";

class QaBudget {
public:
    // The handle over "<directory>/qa-budget-v1.json". Every problem (an
    // unreadable or malformed ledger, a version other than 1, an active
    // scope that another runtime holds, a failed in-flight recovery) ends
    // up as the unavailable reason.
    static std::shared_ptr<QaBudget> open(const std::filesystem::path& directory);

    // Runs fn(state) under the handle's lock. An exception leaving fn
    // poisons the lock.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        return state_.with([&](QaBudgetState& state) -> decltype(auto) {
            PoisonOnUnwind poison{state.lock_poisoned};
            return std::forward<Fn>(fn)(state);
        });
    }

    // ------------------------------------------------ model requests

    // Admits one request against the active scope: forces the scope's output
    // cap into `request` and records it "in_flight" on disk. Nothing when no
    // scope is active (the request is to be sent unchanged and unrecorded).
    // `route_verified`: the provider is known to honour max_tokens for the
    // request's model.
    std::expected<std::optional<QaAdmission>, QaError> admit_request(providers::ProviderRequest& request,
                                                                     bool route_verified);

    // Settles an admitted request once: "definite_local_rejection" when it
    // never reached the provider, "completed" with usage that names both the
    // prompt and the completion tokens, "unresolved" otherwise. A record
    // already settled is left alone.
    std::expected<void, QaError> settle_request(const QaAdmission& admission,
                                                const std::optional<records::DetailedUsage>& usage, bool reached);

    // ------------------------------------------------ scope operations

    std::expected<void, QaError> enable_scope(const std::string& scope_id, const QaBudgetConfig& config,
                                              bool operator_authorized);
    std::expected<void, QaError> disable(bool operator_authorized);
    // Removes a scope that is not active and has no request; an unknown id
    // removes nothing and succeeds.
    std::expected<void, QaError> reset_unused_scope(const std::string& scope_id, bool operator_authorized);

    // The status object: the in-memory ledger while this runtime controls
    // the active scope, otherwise the file as it is on disk, read without
    // the owner lock.
    std::expected<json::Value, QaError> status();

    // The sixteen-key status object of a ledger.
    static std::expected<json::Value, QaError> status_snapshot(const QaLedgerState& ledger,
                                                               std::string_view observation, bool authoritative);

private:
    explicit QaBudget(QaBudgetState state) : state_(std::move(state)) {}

    struct PoisonOnUnwind {
        explicit PoisonOnUnwind(bool& flag) : poisoned(flag) {}
        PoisonOnUnwind(const PoisonOnUnwind&) = delete;
        PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > unwinding) poisoned = true;
        }
        bool& poisoned;
        int unwinding = std::uncaught_exceptions();
    };

    // Whether an operation may change the in-memory ledger, which makes the
    // next reload read the file again. One that says ReadOnly and then does
    // change it forgets the read stamp itself.
    enum class LedgerUse : bool { MayChange, ReadOnly };

    // fn(state) under the lock, refused at once while the lock is poisoned.
    template <class R, class Fn>
    std::expected<R, QaError> locked(Fn&& fn, LedgerUse use = LedgerUse::MayChange) {
        return with([&](QaBudgetState& state) -> std::expected<R, QaError> {
            if (state.lock_poisoned) return std::unexpected(QaError::of(QaErrorKind::LockUnavailable));
            auto result = std::forward<Fn>(fn)(state);
            if (use == LedgerUse::MayChange) state.read_stamp.reset();
            return result;
        });
    }

    platform::Guarded<QaBudgetState> state_;
};

}  // namespace qa_budget
