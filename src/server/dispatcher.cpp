#include "server/dispatcher.hpp"

#include <array>
#include <utility>

#include "protocol/error_codes.hpp"
#include "server/output.hpp"

namespace server {

namespace {

constexpr std::array<MethodEntry, 40> kMethods{{
    {"initialize"},
    {"session/list"},
    {"session/open"},
    {"session/create"},
    {"session/rename"},
    {"session/delete"},
    {"session/context_budget"},
    {"session/compact"},
    {"provider/models"},
    {"provider/configure"},
    {"turn/start"},
    {"turn/steer"},
    {"turn/cancel"},
    {"approval/respond"},
    {"user/input/respond"},
    {"queue/list"},
    {"queue/edit"},
    {"queue/remove"},
    {"queue/reorder"},
    {"queue/retry"},
    {"queue/steer"},
    {"skills/list"},
    {"skills/refresh"},
    {"skills/discover"},
    {"skills/inspect"},
    {"skills/install"},
    {"skills/update"},
    {"skills/cancel"},
    {"skills/details"},
    {"skills/enable"},
    {"skills/disable"},
    {"skills/review"},
    {"skills/uninstall"},
    {"skills/integrity/check"},
    {"skills/trust/approve"},
    {"skills/trust/revoke"},
    {"qa_budget/enable"},
    {"qa_budget/status"},
    {"qa_budget/disable"},
    {"qa_budget/reset_unused"},
}};

void trace_request(const protocol::ProtocolRequest& request) {
    write_diagnostic_line("[IPC] request " + request.id + " method=" + request.method);
}

// The common end of a method: the response trace and the response itself.
protocol::ProtocolMessage answer(const protocol::ProtocolRequest& request, MethodOutcome outcome) {
    if (outcome) {
        write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method + " status=ok");
        return make_protocol_response(request.id, std::move(*outcome), std::nullopt);
    }
    write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method +
                          " status=error error=" + outcome.error().message);
    return make_protocol_response(request.id, std::nullopt, std::move(outcome.error()));
}

MethodOutcome method_not_found(const protocol::ProtocolRequest& request) {
    return std::unexpected(protocol::ProtocolError{protocol::error_code::kMethodNotFound,
                                                   "Method not found: " + request.method, std::nullopt});
}

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view method) {
    for (const MethodEntry& entry : kMethods) {
        if (entry.name == method) return &entry;
    }
    return nullptr;
}

std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request) {
    trace_request(request);
    const MethodEntry* entry = find_method(request.method);
    if (entry == nullptr || entry->handler == nullptr) return answer(request, method_not_found(request));
    MethodOutcome outcome = entry->handler(state, request);
    return answer(request, std::move(outcome));
}

protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request) {
    trace_request(request);
    return answer(request, method_not_found(request));
}

}  // namespace server
