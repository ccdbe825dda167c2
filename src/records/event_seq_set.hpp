#pragma once
// The set of journal sequence numbers a record lists.

#include <cstdint>
#include <set>

#include "json/value.hpp"

namespace records {

// The unsigned integers of a JSON array, ascending and without repeats.
// Elements of any other kind (negative integers, floating-point numbers
// even when whole, strings, ...) are skipped; no array (nullptr or a value
// of another kind) gives the empty set. Takes what Value::find returns.
std::set<std::uint64_t> collect_event_seq_set(const json::Value* array);

}  // namespace records
