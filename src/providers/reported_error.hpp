#pragma once
// What an endpoint says about its own failure, in whichever shape it says
// it, as the provider error its status would have been. An endpoint that
// fails after it has answered 200 (a rate limit met mid-answer, an
// overloaded upstream, a refused key) reports it in a body or an event of
// its own: {"error":{"message":...,"type":...,"code":...}} (or "error" as a
// text), the report as the payload itself ({"object":"error",...},
// {"type":"error",...}, {"detail":...}, {"message":...,"code":...}), or an
// event named "error".
//
// A code of 429, or a type or code that names a rate limit, is RateLimited;
// another 4xx or 5xx code is that status's error; anything else is
// InvalidResponse. A code is a number in any JSON form or a text of digits.
// The endpoint's message is carried in each; a report without one is shown
// whole.

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "providers/provider_error.hpp"

namespace providers {

// A report is read up to this many bytes (a failed status's body, a whole
// answer, an error event's data); the rest would only bloat the message,
// and is not held.
inline constexpr std::size_t kReportLimit = 1 << 20;
// The text of any provider error: one report and the words of ours around
// it ("provider stream reported an error: ", a parse error's position).
inline constexpr std::size_t kShownErrorLimit = kReportLimit + 4096;

// The error of an "error" member's value: an object with message, type and
// code, or a text.
ProviderError reported_error(const json::Value& error, EndpointKind endpoint);

// The error a whole payload reports, by its "error" member or as a report
// itself; nullopt when it reports none. A payload with choices is an
// answer: one whose choice list is empty is a report only when it says
// "error" as its object or type, and one with choices never is. A message
// without a code, a detail or an error type is no report either.
std::optional<ProviderError> payload_error(const json::Value& payload, EndpointKind endpoint);

// The error of the data of an event named "error" (its data lines joined by
// line feeds): the data's message (or its error's) with its type and code
// when it is JSON, else the data's text.
ProviderError error_event_error(std::string_view data, EndpointKind endpoint);

}  // namespace providers
