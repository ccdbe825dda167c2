#pragma once
// Whether two blocks are the same for every purpose a block's text serves:
// equal, with every number the same down to the sign of a zero (0.0 and
// -0.0 compare equal, yet are written apart). A block's measure, kept from
// one step to the next, holds for any block written alike.

#include "json/value.hpp"
#include "records/context_records.hpp"

namespace context {

bool written_alike(const records::ContextBlock& a, const records::ContextBlock& b);

// For two values already known to be equal: whether every float in them has
// the same bits.
bool numbers_alike(const json::Value& a, const json::Value& b);

}  // namespace context
