/*
 * Writes context blocks as JSON array elements, reusing the text the previous call kept at the
 * same index when the block there is written alike, then replaces the whole kept list.
 */
#include "server/turn/checkpoint_blocks.hpp"

#include <string_view>
#include <utility>

#include "context/block_identity.hpp"
#include "json/json.hpp"

namespace server {

void CheckpointBlocks::write(json::Writer& w, std::vector<records::ContextBlock> blocks) {
    std::vector<Kept> kept;
    kept.reserve(blocks.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        records::ContextBlock& block = blocks[i];
        std::string text;
        if (i < kept_.size() && !kept_[i].text.empty() && context::written_alike(kept_[i].block, block)) {
            text = std::move(kept_[i].text);
            w.raw(text);
        } else {
            // Written in place; only a text small enough to keep is copied.
            const std::size_t before = w.text().size();
            w.value(json::to_value(block));
            std::string_view written = std::string_view(w.text()).substr(before);
            // The comma before a later element belongs to the array, not to the text kept for
            // reuse.
            if (written.starts_with(',')) written.remove_prefix(1);
            if (written.size() <= kKeptBlockBytes) text = written;
        }
        // Earlier blocks claim the budget first, but a smaller block after one that did not fit
        // can still be kept.
        if (!text.empty() && total + text.size() <= kKeptTotalBytes) {
            total += text.size();
            kept.push_back(Kept{std::move(block), std::move(text)});
        } else {
            // An empty entry holds the place, so that index i in kept_ still means block i at the
            // next call.
            kept.push_back(Kept{records::ContextBlock{}, std::string()});
            block = records::ContextBlock{};
        }
    }
    kept_ = std::move(kept);
}

}  // namespace server
