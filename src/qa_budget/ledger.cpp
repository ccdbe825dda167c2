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

}  // namespace qa_budget
