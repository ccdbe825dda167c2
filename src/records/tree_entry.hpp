#pragma once
// One entry of a GitHub repository tree listing, read from the listing's
// text. Only these four keys are read; the entry's hash, URL and the rest
// are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace records {

struct TreeEntry {
    std::string path;  // repository-relative, "/" separated
    std::string mode;  // git file mode, e.g. "120000" for a symbolic link
    std::string type;  // "blob", "tree" or "commit"
    std::optional<json::usize> size;
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::TreeEntry> {
    using R = records::TreeEntry;
    static constexpr std::string_view name = "TreeEntry";
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::required("mode", &R::mode),
        json::required("type", &R::type),
        json::optional("size", &R::size));
};
