#pragma once
// The shared QA budget handle: the ledger held in memory, whether it is
// still usable, and the owner lock while this runtime controls the active
// scope. One per process, opened by `initialize`; the budgeted provider and
// the QA methods share it.
//
//   auto budget = qa_budget::QaBudget::open(folder);   // never fails
//   budget->with([](qa_budget::QaBudgetState& s) { ... persist(s) ... });
//
// Everything runs under the handle's one lock, held only for local file work
// and never across a provider request.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/unique_fd.hpp"
#include "qa_budget/ledger.hpp"
#include "qa_budget/ledger_file.hpp"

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

class QaBudget {
public:
    // The handle over "<directory>/qa-budget-v1.json". Every problem (an
    // unreadable or malformed ledger, a version other than 1, an active
    // scope that another runtime holds, a failed in-flight recovery) ends
    // up as the unavailable reason.
    static std::shared_ptr<QaBudget> open(const std::filesystem::path& directory);

    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        return state_.with(std::forward<Fn>(fn));
    }

private:
    explicit QaBudget(QaBudgetState state) : state_(std::move(state)) {}

    platform::Guarded<QaBudgetState> state_;
};

}  // namespace qa_budget
