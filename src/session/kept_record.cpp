/*
 * Finds payload members by scanning a few reused slots; a slot counts only while its generation
 * matches the current payload's.
 */
#include "session/kept_record.hpp"

namespace session {

json::Value& PayloadMembers::slot(std::string_view key) {
    for (Slot& slot : slots_) {
        if (slot.key == key) {
            slot.generation = generation_;
            return slot.value;
        }
    }
    // A new key may move all slots, invalidating references returned earlier.
    Slot& made = slots_.emplace_back(Slot{std::string(key), json::Value(), generation_});
    return made.value;
}

const json::Value* PayloadMembers::find(std::string_view key) const {
    if (!object_) return nullptr;
    for (const Slot& slot : slots_) {
        // Each key has one slot, so a stale match ends the search.
        if (slot.key == key) return slot.generation == generation_ ? &slot.value : nullptr;
    }
    return nullptr;
}

}  // namespace session
