/*
 * Turns page texts into a selection of headed chunks that fits a byte share, preferring chunks
 * that mention words of the user's message. cut_source_chunks produces views into the pages,
 * query_terms produces lower-cased words, and select_chunks scores the chunks with a TermCounter,
 * picks greedily by score and joins the picks in document order. The page texts must outlive the
 * chunks, since a chunk owns no text; the finished selection owns its own. chunk_extracted_text
 * runs the whole path in one call.
 */
#include "attachments/chunking.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>

#include "attachments/unicode_text.hpp"
#include "json/utf8.hpp"
#include "platform/checked_arithmetic.hpp"

namespace attachments {

using platform::saturating_add;
namespace {

constexpr std::size_t kMaxQueryTerms = 64;
// Both length limits count code points, not bytes, so a three-letter word in a multi-byte script
// qualifies.
constexpr std::size_t kMinTermChars = 3;
constexpr std::size_t kMaxTermChars = 48;

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masked with 0xC0 gives 0x80 and matches,
// while the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts, in one pass over a text, the non-overlapping occurrences of every
// term, each term scanned from the left on its own: an Aho-Corasick automaton
// over the bytes that occur in the terms reports every occurrence in order of
// its end, and an occurrence counts when it starts at or after the end of
// the last one counted for the same term. Repeated terms are matched once
// and weighted by how often they were given.
class TermCounter {
public:
    explicit TermCounter(std::span<const std::string> terms) {
        // The keys are views into `terms` and live only as long as this constructor; the members
        // keep lengths and weights, so the caller may drop the terms afterwards.
        std::map<std::string_view, std::size_t> index_of;
        for (const auto& term : terms) {
            if (term.empty()) continue;
            auto [it, inserted] = index_of.try_emplace(term, lengths_.size());
            if (inserted) {
                lengths_.push_back(term.size());
                weights_.push_back(0);
            }
            ++weights_[it->second];
        }
        for (const auto& [term, index] : index_of) {
            for (char c : term) {
                // Class 0 is left to bytes that occur in no term. No term has an edge on it, so
                // such a byte leads back to the root from whatever state the scan is in.
                auto& cls = classes_[static_cast<unsigned char>(c)];
                if (cls == 0) cls = ++class_count_;
            }
        }
        width_ = class_count_ + 1;
        build(index_of);
        counts_.resize(lengths_.size());
        next_allowed_.resize(lengths_.size());
    }

    [[nodiscard]] bool empty() const { return lengths_.empty(); }

    // The counts are cleared first, so one counter serves many chunks. For the term "aa" in
    // "aaaa", occurrences end at 2, 3 and 4; the one ending at 3 starts at 1, before the allowed
    // 2, so the count is 2.
    std::uint64_t score(std::string_view text) {
        std::fill(counts_.begin(), counts_.end(), 0);
        std::fill(next_allowed_.begin(), next_allowed_.end(), 0);
        // States are kept as the offsets of their rows, so a step is one
        // load; most states report nothing, which one flag tells.
        std::uint32_t row = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            row = delta_[row + classes_[static_cast<unsigned char>(text[i])]];
            if (!reports_[row]) continue;
            const std::size_t state = row / width_;
            for (std::uint32_t k = output_begin_[state]; k < output_begin_[state + 1]; ++k) {
                const std::uint32_t term = outputs_[k];
                const std::size_t end = i + 1;
                // The subtraction cannot wrap: a term is reported only once all its bytes have
                // been read, so `end` is at least its length.
                if (end - lengths_[term] >= next_allowed_[term]) {
                    ++counts_[term];
                    next_allowed_[term] = end;
                }
            }
        }
        std::uint64_t total = 0;
        // A term given twice and found three times adds 6.
        for (std::size_t t = 0; t < counts_.size(); ++t) total = saturating_add(total, counts_[t] * weights_[t]);
        return total;
    }

private:
    // Builds the trie of the terms, completes it into a full transition table, then flattens the
    // outputs. States are plain numbers until the last loop, and state s owns the slots from s *
    // width_ on.
    void build(const std::map<std::string_view, std::size_t>& index_of) {
        std::vector<std::vector<std::uint32_t>> own_outputs(1);
        delta_.assign(width_, 0);
        // A target of 0 in delta_ cannot tell a missing edge from the root, and later borrowed
        // targets fill the gaps, so real trie edges are recorded separately.
        std::vector<bool> has_edge(width_, false);
        for (const auto& [term, index] : index_of) {
            std::uint32_t state = 0;
            for (char c : term) {
                const std::size_t slot = state * width_ + classes_[static_cast<unsigned char>(c)];
                if (!has_edge[slot]) {
                    const auto next = static_cast<std::uint32_t>(own_outputs.size());
                    own_outputs.emplace_back();
                    delta_.resize(delta_.size() + width_, 0);
                    has_edge.resize(has_edge.size() + width_, false);
                    delta_[slot] = next;
                    has_edge[slot] = true;
                }
                state = delta_[slot];
            }
            own_outputs[state].push_back(static_cast<std::uint32_t>(index));
        }
        // Breadth-first: missing edges borrow the failure state's, and every
        // state reports the terms of its failure chain too.
        const std::size_t states = own_outputs.size();
        std::vector<std::uint32_t> failure(states, 0);
        std::vector<std::vector<std::uint32_t>> all_outputs(states);
        std::vector<std::uint32_t> queue;
        queue.reserve(states);
        // States one byte deep fail to the root, which `failure` already holds, so they can start
        // the queue as they are.
        for (std::size_t cls = 0; cls < width_; ++cls) {
            if (has_edge[cls]) queue.push_back(delta_[cls]);
        }
        all_outputs[0] = own_outputs[0];
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t state = queue[head];
            all_outputs[state] = own_outputs[state];
            // The failure state is shallower, so breadth-first order has already completed its
            // outputs and its row. With the terms "she" and "he", the state for "she" fails to the
            // one for "he" and therefore reports both.
            const auto& inherited = all_outputs[failure[state]];
            all_outputs[state].insert(all_outputs[state].end(), inherited.begin(), inherited.end());
            for (std::size_t cls = 0; cls < width_; ++cls) {
                const std::size_t slot = state * width_ + cls;
                const std::uint32_t fallback = delta_[failure[state] * width_ + cls];
                if (has_edge[slot]) {
                    failure[delta_[slot]] = fallback;
                    queue.push_back(delta_[slot]);
                } else {
                    delta_[slot] = fallback;
                }
            }
        }
        output_begin_.reserve(states + 1);
        for (const auto& list : all_outputs) {
            output_begin_.push_back(static_cast<std::uint32_t>(outputs_.size()));
            outputs_.insert(outputs_.end(), list.begin(), list.end());
        }
        // The closing entry gives the last state an end too, so score can read entry state + 1 for
        // any state.
        output_begin_.push_back(static_cast<std::uint32_t>(outputs_.size()));
        // Sized like delta_ so that a row offset indexes it directly; only the first slot of a row
        // carries the flag.
        reports_.assign(delta_.size(), 0);
        for (std::size_t state = 0; state < states; ++state) {
            reports_[state * width_] = all_outputs[state].empty() ? 0 : 1;
        }
        // This must come last, because the steps above index by state number. With a width of 5,
        // state 3 becomes offset 15, and score divides by the width to get 3 back.
        for (auto& next : delta_) next = static_cast<std::uint32_t>(next * width_);
    }

    std::array<std::uint32_t, 256> classes_{};
    std::uint32_t class_count_ = 0;
    std::size_t width_ = 1;
    std::vector<std::uint32_t> delta_;  // after build: row offsets, not state numbers
    std::vector<std::uint8_t> reports_;  // by row offset: whether the state reports a term
    std::vector<std::uint32_t> output_begin_;
    std::vector<std::uint32_t> outputs_;
    std::vector<std::size_t> lengths_;
    std::vector<std::uint64_t> weights_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::size_t> next_allowed_;
};

// Cuts one page; lines end after each line feed.
void cut_page(std::uint64_t page, std::string_view text, std::vector<SourceChunk>& out) {
    std::size_t chunk_start = 0;
    std::size_t position = 0;
    std::uint64_t line = 1;            // the line of the byte at `position`
    std::uint64_t first_line = 1;      // the line of the open chunk's first byte
    std::uint64_t last_byte_line = 1;  // the line of the last byte taken
    // Ends the chunk at `position` and opens the next there. `line` must already be advanced past
    // a line feed that was taken, or the next chunk would name the wrong first line.
    const auto close = [&] {
        out.push_back(SourceChunk{text.substr(chunk_start, position - chunk_start), page, chunk_start, position,
                                  first_line, last_byte_line, 0});
        chunk_start = position;
        first_line = line;
    };
    while (position < text.size()) {
        // At least 1 here, because a chunk that reaches kChunkBytes is closed at once.
        const std::size_t room = kChunkBytes - (position - chunk_start);
        const std::size_t line_feed = text.find('\n', position);
        const std::size_t line_end = line_feed == text.npos ? text.size() : line_feed + 1;
        if (line_end - position <= room) {
            position = line_end;
            last_byte_line = line;
            if (line_feed != text.npos) ++line;
            if (position - chunk_start == kChunkBytes) close();
            continue;
        }
        // The rest of the line does not fit: take what does, back to the
        // last character boundary, and go on with the line in a new chunk.
        std::size_t cut = position + room;
        while (cut > position && is_continuation_byte(text[cut])) --cut;
        // When the next character is wider than the room left, nothing is taken: the chunk closes
        // short and keeps the last line it really holds.
        if (cut > position) {
            position = cut;
            last_byte_line = line;
        }
        close();
    }
    // Skips an empty remainder, so an empty page yields no chunk.
    if (position > chunk_start) close();
}

}  // namespace

// The inner loop consumes the separator that ends a piece, so the outer loop moves on even between
// adjacent separators. "Read the PDF, ok" gives "read", "the" and "pdf"; "ok" is too short. A
// piece over the maximum is dropped whole, not shortened.
std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string lowered;
    std::size_t position = 0;
    while (position < query.size() && terms.size() < kMaxQueryTerms) {
        const std::size_t piece_start = position;
        std::size_t piece_end = position;
        std::size_t characters = 0;
        while (position < query.size()) {
            const std::size_t before = position;
            if (!is_alphanumeric(json::next_code_point(query, position))) {
                piece_end = before;
                break;
            }
            piece_end = position;
            ++characters;
        }
        if (characters >= kMinTermChars && characters <= kMaxTermChars) {
            lower_case_into(query.substr(piece_start, piece_end - piece_start), lowered);
            terms.push_back(lowered);
        }
    }
    return terms;
}

std::vector<SourceChunk> cut_source_chunks(std::span<const PageText> pages) {
    std::vector<SourceChunk> chunks;
    for (const auto& [page, text] : pages) cut_page(page, text, chunks);
    return chunks;
}

// The end offset is exclusive, so adjoining chunks of a page show the same number as end and
// start. select_chunks charges the header's length against the share.
std::string chunk_header(const SourceChunk& chunk) {
    if (chunk.page != 0) {
        return fmt::format("[Page {}; extracted byte offsets {}-{}]\n", chunk.page, chunk.start_offset,
                           chunk.end_offset);
    }
    return fmt::format("[Lines {}-{}; byte offsets {}-{}]\n", chunk.first_line, chunk.last_line, chunk.start_offset,
                       chunk.end_offset);
}

ChunkSelection select_chunks(std::vector<SourceChunk> chunks, std::span<const std::string> terms,
                             std::uint64_t share) {
    ChunkSelection selection;
    selection.total_chunks = chunks.size();
    // With no share, existing chunks make the selection partial; with no chunks, nothing was left
    // out.
    if (chunks.empty() || share == 0) {
        selection.partial = !chunks.empty();
        return selection;
    }

    TermCounter counter(terms);
    // Matching is by bytes, so the chunk text is lower-cased the same way as query_terms does it;
    // terms from elsewhere must come lower-cased. Without terms the scores stay as they came.
    if (!counter.empty()) {
        std::string lowered;
        for (auto& chunk : chunks) {
            lower_case_into(chunk.text, lowered);
            chunk.score = counter.score(lowered);
        }
    }

    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties go to the smaller offset within a page, and the stable sort keeps page order for equal
    // offsets. Unscored chunks of a PDF are thus tried with the first chunk of each page ahead of
    // the second ones.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (chunks[a].score != chunks[b].score) return chunks[a].score > chunks[b].score;
        return chunks[a].start_offset < chunks[b].start_offset;
    });

    std::vector<std::size_t> selected;
    std::vector<std::string> headers(chunks.size());
    std::uint64_t used = 0;
    for (const std::size_t index : order) {
        std::string header = chunk_header(chunks[index]);
        const std::uint64_t cost = saturating_add(header.size() + chunks[index].text.size(), 1);
        const std::uint64_t after = saturating_add(used, cost);
        // Passes over a chunk that is too big and goes on, since a smaller one may still fit: with
        // a share of 5,000 and costs of 4,140, 4,140 and 300, the first and third are kept.
        if (after > share) continue;
        used = after;
        headers[index] = std::move(header);
        selected.push_back(index);
    }
    std::sort(selected.begin(), selected.end(), [&](std::size_t a, std::size_t b) {
        if (chunks[a].page != chunks[b].page) return chunks[a].page < chunks[b].page;
        return chunks[a].start_offset < chunks[b].start_offset;
    });

    // `used` is the exact length of the result, because each cost counted header, text and line
    // feed.
    selection.text.reserve(used);
    for (const std::size_t index : selected) {
        selection.text += headers[index];
        selection.text += chunks[index].text;
        selection.text += '\n';
    }
    selection.selected_chunks = selected.size();
    selection.partial = selection.selected_chunks < selection.total_chunks;
    return selection;
}

ChunkSelection chunk_extracted_text(std::span<const PageText> pages, std::string_view query, std::uint64_t share) {
    return select_chunks(cut_source_chunks(pages), query_terms(query), share);
}

}  // namespace attachments
