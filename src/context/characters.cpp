#include "context/characters.hpp"

#include "json/utf8.hpp"

namespace context {

namespace {

// ASCII bytes are one character each; others go through the decoder.
void step(std::string_view text, std::size_t& pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
    } else {
        json::next_code_point(text, pos);
    }
}

}  // namespace

std::uint64_t character_count(std::string_view text) {
    std::uint64_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) step(text, pos);
    return n;
}

std::size_t byte_offset_of_character(std::string_view text, std::uint64_t count) {
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < count && pos < text.size(); ++n) step(text, pos);
    return pos;
}

}  // namespace context
