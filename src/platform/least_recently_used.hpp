#pragma once
// The bounded caches keyed by session keep a use count in each entry
// (`used`, larger for a later use) and drop the entry used longest ago
// when a new key would take them past their bound.

#include <algorithm>
#include <cstddef>

namespace platform {

// Erases the entry of `map` whose `used` is smallest when `map` holds
// `bound` entries or more and `key` is not one of them: afterwards, `key`
// fits.
template <class Map, class Key>
void make_room_for(Map& map, const Key& key, std::size_t bound) {
    if (map.size() < bound || map.contains(key)) return;
    map.erase(std::min_element(map.begin(), map.end(),
                               [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
}

}  // namespace platform
