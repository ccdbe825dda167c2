#pragma once
// The trace lines of a request on standard error: the request line, and the
// response line of a successful answer or of a failure (none for a failure
// answered without it). The request line is held back to go out with the
// response line in one write (any other line on standard error sends it
// first); end_request_trace, at the end of a request's handling, sends it
// alone when no response line came.

#include "protocol/message.hpp"
#include "server/method_outcome.hpp"

namespace server {

void trace_request(const protocol::ProtocolRequest& request);
void end_request_trace();
void trace_success(const protocol::ProtocolRequest& request);
void trace_failure(const protocol::ProtocolRequest& request, const MethodError& failure);

}  // namespace server
