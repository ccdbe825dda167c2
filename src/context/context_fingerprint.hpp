#pragma once
// A cheap identity of a model input: SipHash-1-3 of the compact JSON text of
// [context, tool definitions]. The turn loop compares fingerprints to know
// whether a context changed since a model summary of it was refused, so
// that the same refused summary is not asked for again.

#include <cstdint>

#include "context/context_engine.hpp"
#include "records/context_records.hpp"

namespace context {

std::uint64_t context_fingerprint(const records::AgentContext& context, const ToolDefinitions& tools);

}  // namespace context
