#include "editing/line_diff.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <unordered_map>

namespace editing {

namespace {

enum class LineOp : std::uint8_t { Keep, Delete, Insert };

struct ScriptLine {
    LineOp op;
    std::string_view line;
};

// A shortest edit script from the old lines to the new ones. Within each
// run of changed lines the deletions come first, so a replaced block reads
// as the old block followed by the new one.
std::vector<ScriptLine> line_script(std::string_view old_text, std::string_view new_text) {
    const std::vector<std::string_view> a = split_lines(old_text);
    const std::vector<std::string_view> b = split_lines(new_text);

    // A common head and tail belong to some longest common subsequence, so
    // leaving them out of the diff keeps it shortest; on a large file with a
    // local edit they are almost all of it.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

    std::vector<ScriptLine> script;
    script.reserve(std::max(a.size(), b.size()) + 16);
    for (std::size_t i = 0; i < head; ++i) script.push_back({LineOp::Keep, a[i]});

    const std::size_t a_end = a.size() - tail;
    const std::size_t b_end = b.size() - tail;
    if (head == a_end || head == b_end) {
        for (std::size_t i = head; i < a_end; ++i) script.push_back({LineOp::Delete, a[i]});
        for (std::size_t j = head; j < b_end; ++j) script.push_back({LineOp::Insert, b[j]});
    } else {
        // The diff compares small integers instead of strings: equal lines
        // share one number.
        std::unordered_map<std::string_view, int> ids;
        ids.reserve((a_end - head) + (b_end - head));
        auto intern = [&ids](std::string_view line) {
            return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
        };
        std::vector<int> a_ids;
        std::vector<int> b_ids;
        a_ids.reserve(a_end - head);
        b_ids.reserve(b_end - head);
        for (std::size_t i = head; i < a_end; ++i) a_ids.push_back(intern(a[i]));
        const int old_distinct = static_cast<int>(ids.size());
        bool any_line_shared = false;
        for (std::size_t j = head; j < b_end; ++j) {
            b_ids.push_back(intern(b[j]));
            any_line_shared = any_line_shared || b_ids.back() < old_distinct;
        }
        if (!any_line_shared) {
            // Nothing in common: the only shortest script deletes every old
            // line and inserts every new one, and the diff's search (which
            // costs lines times changes) has nothing to find.
            for (std::size_t i = head; i < a_end; ++i) script.push_back({LineOp::Delete, a[i]});
            for (std::size_t j = head; j < b_end; ++j) script.push_back({LineOp::Insert, b[j]});
            for (std::size_t i = a_end; i < a.size(); ++i) script.push_back({LineOp::Keep, a[i]});
            return script;
        }

        dtl::Diff<int, std::vector<int>> diff(a_ids, b_ids, /*deletesFirst=*/true);
        diff.compose();
        const auto& sequence = diff.getSes().getSequence();

        std::vector<ScriptLine> inserted;
        auto flush_inserted = [&] {
            script.insert(script.end(), inserted.begin(), inserted.end());
            inserted.clear();
        };
        for (const auto& [id, info] : sequence) {
            // Indices are 1-based, into the trimmed sequences.
            switch (info.type) {
                case dtl::SES_COMMON:
                    flush_inserted();
                    script.push_back({LineOp::Keep, a[head + static_cast<std::size_t>(info.beforeIdx) - 1]});
                    break;
                case dtl::SES_DELETE:
                    script.push_back({LineOp::Delete, a[head + static_cast<std::size_t>(info.beforeIdx) - 1]});
                    break;
                default:
                    inserted.push_back({LineOp::Insert, b[head + static_cast<std::size_t>(info.afterIdx) - 1]});
                    break;
            }
        }
        flush_inserted();
    }

    for (std::size_t i = a_end; i < a.size(); ++i) script.push_back({LineOp::Keep, a[i]});
    return script;
}

LineCounts count(const std::vector<ScriptLine>& script) {
    LineCounts counts;
    for (const ScriptLine& line : script) {
        if (line.op == LineOp::Insert) ++counts.added;
        if (line.op == LineOp::Delete) ++counts.removed;
    }
    return counts;
}

RenderedDiff render(const std::vector<ScriptLine>& script, std::string_view display_path, std::size_t byte_cap) {
    RenderedDiff out;
    out.text.reserve(std::min<std::size_t>(byte_cap, 1 << 16) + kDiffTruncationMarker.size() + 2 * display_path.size() + 16);
    out.text += "--- a/";
    out.text += display_path;
    out.text += "\n+++ b/";
    out.text += display_path;
    out.text += '\n';
    for (const ScriptLine& line : script) {
        if (out.text.size() + 1 + line.line.size() > byte_cap) {
            out.text += kDiffTruncationMarker;
            out.truncated = true;
            break;
        }
        out.text += line.op == LineOp::Keep ? ' ' : line.op == LineOp::Delete ? '-' : '+';
        out.text += line.line;
    }
    return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

RenderedDiff render_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view display_path,
                                 std::size_t byte_cap) {
    if (old_text == new_text) return {};
    return render(line_script(old_text, new_text), display_path, byte_cap);
}

LineCounts count_line_changes(std::string_view old_text, std::string_view new_text) {
    if (old_text == new_text) return {};
    return count(line_script(old_text, new_text));
}

TextChange describe_change(std::string_view old_text, std::string_view new_text, std::string_view display_path,
                           std::size_t byte_cap) {
    if (old_text == new_text) return {};
    const std::vector<ScriptLine> script = line_script(old_text, new_text);
    return {render(script, display_path, byte_cap), count(script)};
}

}  // namespace editing
