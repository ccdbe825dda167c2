#include "context/block_identity.hpp"

#include <bit>
#include <cstdint>
#include <string_view>
#include <variant>

namespace context {

namespace {

// A tool result held as its text holds no number to tell apart.
[[maybe_unused]] bool numbers_alike(std::string_view, std::string_view) { return true; }

}  // namespace

bool numbers_alike(const json::Value& a, const json::Value& b) {
    switch (a.kind()) {
        case json::Kind::F64:
            return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
        case json::Kind::Array: {
            const json::Array& left = a.as_array();
            const json::Array& right = b.as_array();
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (!numbers_alike(left[i], right[i])) return false;
            }
            return true;
        }
        case json::Kind::Object: {
            auto right = b.as_object().begin();
            for (const auto& [key, member] : a.as_object()) {
                if (!numbers_alike(member, (right++)->second)) return false;
            }
            return true;
        }
        default: return true;
    }
}

bool written_alike(const records::ContextBlock& a, const records::ContextBlock& b) {
    if (!(a == b)) return false;
    const auto* left = std::get_if<records::ContextBlock::ToolExchange>(&a.kind);
    if (left == nullptr) return true;
    const auto& right = std::get<records::ContextBlock::ToolExchange>(b.kind);
    for (std::size_t i = 0; i < left->observations.size(); ++i) {
        if (!numbers_alike(left->observations[i].content, right.observations[i].content)) return false;
    }
    return true;
}

}  // namespace context
