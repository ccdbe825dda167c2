#include "server/turn/checkpoint_blocks.hpp"

#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"

namespace server {

namespace {

// Equal values may still be written apart: 0.0 and -0.0 compare equal.
// Called only on values already known to be equal.
bool numbers_alike(const json::Value& a, const json::Value& b) {
    switch (a.kind()) {
        case json::Kind::F64: return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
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

// Text holds no number to tell apart.
[[maybe_unused]] bool numbers_alike(std::string_view, std::string_view) { return true; }

}  // namespace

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

void CheckpointBlocks::write(json::Writer& w, std::vector<records::ContextBlock> blocks) {
    std::vector<Kept> kept;
    kept.reserve(blocks.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        records::ContextBlock& block = blocks[i];
        std::string text;
        if (i < kept_.size() && !kept_[i].text.empty() && written_alike(kept_[i].block, block)) {
            text = std::move(kept_[i].text);
        } else {
            text = json::write_compact(json::to_value(block));
        }
        w.raw(text);
        if (text.size() <= kKeptBlockBytes && total + text.size() <= kKeptTotalBytes) {
            total += text.size();
            kept.push_back(Kept{std::move(block), std::move(text)});
        } else {
            kept.push_back(Kept{records::ContextBlock{}, std::string()});
            block = records::ContextBlock{};
        }
    }
    kept_ = std::move(kept);
}

}  // namespace server
