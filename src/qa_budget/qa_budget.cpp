/*
 * Keeps the in-memory ledger in step with its file and settles who may change it. Opening reads
 * the file, takes the owner lock if a scope is active, and marks interrupted requests unresolved.
 * A later change reloads under that lock first and ends in a write. The read stamp ties these
 * together: it lets a reload skip an unchanged file, so it has to go whenever memory and file may
 * differ.
 */
#include "qa_budget/qa_budget.hpp"

#include <cstdint>

#include "platform/try.hpp"

namespace qa_budget {

namespace fs = std::filesystem;

std::expected<void, std::string> persist(QaBudgetState& state) {
    // Dropped before the write: the file is about to be replaced, and if that fails, memory may
    // hold changes the file lacks.
    state.read_stamp.reset();
    auto written = write_ledger(state.ledger_path, state.ledger);
    if (written) return {};
    std::string reason = written.error().to_string();
    state.unavailable_reason = reason;
    return std::unexpected(std::move(reason));
}

std::expected<void, std::string> mark_in_flight_unresolved(QaBudgetState& state) {
    if (!state.ledger.mark_in_flight_unresolved()) return {};
    return persist(state);
}

namespace {

// Reads the ledger into `state`, unless the file still carries the stamp it
// had when `state.ledger` was read from it. The stamp is the open file's,
// taken before its bytes are read.
std::expected<void, std::string> read_unless_unchanged(QaBudgetState& state) {
    const std::int64_t taken = platform::wall_clock_ns();
    auto read = read_ledger_unless(state.ledger_path, [&](const platform::FileStamp& stamp) {
        // An empty read_stamp equals no stamp, so after a write or a failed read the file is read
        // again.
        return state.read_stamp == stamp && platform::settled(stamp, state.read_stamp_taken_ns);
    });
    if (!read) {
        state.read_stamp.reset();
        return std::unexpected(read.error().to_string());
    }
    if (!read->has_value()) return {};  // what was read last, unchanged since
    state.ledger = std::move((*read)->ledger);
    state.read_stamp = (*read)->stamp;
    state.read_stamp_taken_ns = taken;
    return {};
}

}  // namespace

std::expected<std::optional<platform::UniqueFd>, std::string> reload_under_owner_lock(QaBudgetState& state) {
    if (state.owner_lock) return std::optional<platform::UniqueFd>();
    const fs::path directory = state.ledger_path.parent_path();
    if (directory.empty()) return std::unexpected(LedgerError{LedgerErrorKind::NoParentDirectory, {}}.to_string());
    auto lock = acquire_owner_lock(directory);
    if (!lock) return std::unexpected(LedgerError{LedgerErrorKind::OwnedElsewhere, lock.error().to_string()}.to_string());
    // Read only once the lock is held; otherwise another runtime could replace the file in
    // between, and the caller's write would undo its change.
    VEZ_TRY(read_unless_unchanged(state));
    if (!state.ledger.active_scope_id) return std::optional<platform::UniqueFd>(std::move(*lock));
    state.owner_lock = std::move(*lock);
    VEZ_TRY(mark_in_flight_unresolved(state));
    return std::optional<platform::UniqueFd>();
}

std::shared_ptr<QaBudget> QaBudget::open(const fs::path& directory) {
    QaBudgetState state;
    state.ledger_path = directory / kLedgerFileName;
    auto ledger = read_ledger(state.ledger_path);
    if (!ledger) {
        state.unavailable_reason = ledger.error().to_string();
    } else {
        state.ledger = std::move(*ledger);
        if (state.ledger.active_scope_id) {
            auto lock = acquire_owner_lock(directory);
            if (lock) {
                state.owner_lock = std::move(*lock);
            } else {
                state.unavailable_reason =
                    LedgerError{LedgerErrorKind::ActiveElsewhere, lock.error().to_string()}.to_string();
            }
        }
        // The result can be dropped because persist has already stored any failure in
        // unavailable_reason.
        if (!state.unavailable_reason) (void)mark_in_flight_unresolved(state);
    }
    return std::shared_ptr<QaBudget>(new QaBudget(std::move(state)));
}

}  // namespace qa_budget
