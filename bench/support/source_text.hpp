#pragma once
// The text of the 10 MB source-like file the search_text rows search, in
// process and through the running executable alike: short lines of code,
// with the rare literal on a line now and then through it.
#include <cstddef>
#include <string>
#include <string_view>

namespace bench {

inline constexpr std::string_view rare_literal = "XYZZY_RARE_TOKEN";

inline std::string ten_megabyte_source_text() {
    constexpr std::size_t size = 10'000'000;
    std::string text;
    text.reserve(size + 200);
    for (int line = 0; text.size() < size; ++line) {
        text += "    const std::size_t value_" + std::to_string(line) + " = compute(buffer, index + " +
                std::to_string(line % 97) + ");  // keep going\n";
        if (line % 9000 == 4500) text += "    auto marker = " + std::string(rare_literal) + ";\n";
    }
    return text;
}

}  // namespace bench
