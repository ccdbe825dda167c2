/*
 * Resolves paths through the file system and compares them component by component, without
 * touching the disk for the comparisons.
 */
#include "skills/paths.hpp"

#include <algorithm>
#include <system_error>

namespace skills {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        // Whole components are compared, not characters: "/a/bc" is not within "/a/b", because
        // "bc" differs from "b".
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace skills
