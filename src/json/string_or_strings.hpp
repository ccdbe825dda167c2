#pragma once
// One text or a list of texts, read into a list. A blank single text gives
// an empty list; list elements are kept as they stand, blank ones included.

#include <string>
#include <vector>

#include "json/codec.hpp"

namespace json {

struct StringOrStrings {
    std::vector<std::string> items;
    friend bool operator==(const StringOrStrings&, const StringOrStrings&) = default;
};

template <>
struct Codec<StringOrStrings> {
    static std::string expecting() { return "untagged enum StringOrStrings"; }
    static bool read_text(TextReader& r, StringOrStrings& out);
    static bool read_value(Value&& v, StringOrStrings& out, ValueCtx& ctx);
    static void write(Writer& w, const StringOrStrings& v);
    static Value to_value(const StringOrStrings& v);
};

// The fixed refusal of an untagged choice that no variant fits.
std::string untagged_mismatch(std::string_view type_name);

}  // namespace json
