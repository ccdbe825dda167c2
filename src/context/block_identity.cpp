#include "context/block_identity.hpp"

#include <bit>
#include <cstdint>
#include <variant>

namespace context {

namespace {

// Results held as text that compare equal have the same text; a result
// held as text equals one held as a value only when their written texts
// are the same. Only two values can be equal yet written apart.
bool results_alike(const records::ToolContent& a, const records::ToolContent& b) {
    if (a.held() == b.held()) return true;
    const json::Value* left = a.tree();
    const json::Value* right = b.tree();
    return left == nullptr || right == nullptr || numbers_alike(*left, *right);
}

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
        if (!results_alike(left->observations[i].content, right.observations[i].content)) return false;
    }
    return true;
}

}  // namespace context
