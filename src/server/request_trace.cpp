/*
 * Builds the trace lines of a request, handing the request line to the holder in platform and the
 * response lines to the diagnostic writer; both carry the same id and method, so a reader can pair
 * them.
 */
#include "server/request_trace.hpp"

#include "platform/stderr_lines.hpp"
#include "server/output.hpp"

namespace server {

void trace_request(const protocol::ProtocolRequest& request) {
    platform::hold_stderr_line("[IPC] request " + request.id + " method=" + request.method);
}

void end_request_trace() { platform::release_held_stderr_line(); }

void trace_failure(const protocol::ProtocolRequest& request, const MethodError& failure) {
    if (!failure.traced) return;
    write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method +
                          " status=error error=" + failure.error.message);
}

void trace_success(const protocol::ProtocolRequest& request) {
    write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method + " status=ok");
}

}  // namespace server
