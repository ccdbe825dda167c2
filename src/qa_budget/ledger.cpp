/*
 * Walks every scope's request records in memory, either rewriting the interrupted ones or counting
 * them; saving a change is left to the caller.
 */
#include "qa_budget/ledger.hpp"


namespace qa_budget {

bool QaLedgerState::mark_in_flight_unresolved() {
    bool changed = false;
    for (auto& [scope_id, scope] : scopes) {
        for (records::RequestRecord& request : scope.requests) {
            if (request.state != records::RequestRecordState::InFlight) continue;
            request.state = records::RequestRecordState::Unresolved;
            changed = true;
        }
    }
    return changed;
}

std::uint64_t QaLedgerState::count_in_state(records::RequestRecordState state) const {
    std::uint64_t count = 0;
    for (const auto& [scope_id, scope] : scopes) {
        for (const records::RequestRecord& request : scope.requests) {
            if (request.state == state) ++count;
        }
    }
    return count;
}

std::uint64_t count_non_rejected_qa_requests(const QaLedgerState& ledger) {
    std::uint64_t total = 0;
    for (const auto& [scope_id, scope] : ledger.scopes) total += scope.requests.size();
    // Cannot wrap below zero, since the rejections are among the records just summed. With 5
    // records, 2 of them definite local rejections, the result is 3: in-flight and unresolved ones
    // still count.
    return total - ledger.count_in_state(records::RequestRecordState::DefiniteLocalRejection);
}

}  // namespace qa_budget
