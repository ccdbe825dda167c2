/*
 * Filters a JSON array down to its unsigned integers; the set sorts and deduplicates, so [7, -1,
 * 3, 7] gives {3, 7}.
 */
#include "records/event_seq_set.hpp"

namespace records {

std::set<std::uint64_t> collect_event_seq_set(const json::Value* array) {
    std::set<std::uint64_t> out;
    if (array == nullptr || !array->is_array()) return out;
    for (const json::Value& element : array->as_array()) {
        if (element.kind() == json::Kind::U64) out.insert(element.as_u64());
    }
    return out;
}

}  // namespace records
