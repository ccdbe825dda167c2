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

// A shortest edit script from the old lines to the new ones. The lines the
// two texts share at their start and end are kept as text, not as lines: on
// a large file with a local edit they are almost all of it, and only the
// part of them that fits the rendering's cap is ever split.
struct LineScript {
    std::string_view head;            // whole lines, equal in both texts
    std::vector<ScriptLine> middle;   // within each changed run, deletions first
    std::string_view tail;            // whole lines, equal in both texts
};

// The length of a line starting at `text`: up to and including its
// terminator, or the rest of the text.
std::size_t line_length(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') return i + 1;
        if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return i + 1;
    }
    return text.size();
}

// True when a line starts at `at`: at the text's start, after a "\n", or
// after a "\r" that no "\n" follows. `at` may be the text's end.
bool starts_line(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    const char previous = text[at - 1];
    return previous == '\n' || (previous == '\r' && (at == text.size() || text[at] != '\n'));
}

// The length of the longest run of whole lines both texts start with.
std::size_t common_head(std::string_view a, std::string_view b) {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t same = 0;
    while (same < limit && a[same] == b[same]) ++same;
    // Back up to a position that is a line start in both texts (a "\r" just
    // before the first difference may be half of a "\r\n" in one of them).
    std::size_t end = same;
    while (end > 0 && !(starts_line(a, end) && starts_line(b, end))) --end;
    return end;
}

// The length of the longest run of whole lines both texts end with, leaving
// the first `head` bytes of each alone.
std::size_t common_tail(std::string_view a, std::string_view b, std::size_t head) {
    const std::size_t limit = std::min(a.size(), b.size()) - head;
    std::size_t same = 0;
    while (same < limit && a[a.size() - 1 - same] == b[b.size() - 1 - same]) ++same;
    // Move forward to a position that is a line start in both texts.
    while (same > 0 && !(starts_line(a, a.size() - same) && starts_line(b, b.size() - same))) --same;
    return same;
}

void diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                std::vector<ScriptLine>& script) {
    // The diff compares small integers instead of strings: equal lines share
    // one number. Old lines are numbered first, so a new line whose number is
    // below their count occurs in both texts.
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&ids](std::string_view line) {
        return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
    };
    std::vector<int> a_ids;
    std::vector<int> b_ids;
    a_ids.reserve(a.size());
    b_ids.reserve(b.size());
    for (const std::string_view line : a) a_ids.push_back(intern(line));
    const int old_distinct = static_cast<int>(ids.size());
    bool any_line_shared = false;
    for (const std::string_view line : b) {
        b_ids.push_back(intern(line));
        any_line_shared = any_line_shared || b_ids.back() < old_distinct;
    }
    if (!any_line_shared) {
        // Nothing in common: the only shortest script deletes every old line
        // and inserts every new one, and the diff's search (which costs lines
        // times changes) has nothing to find.
        for (const std::string_view line : a) script.push_back({LineOp::Delete, line});
        for (const std::string_view line : b) script.push_back({LineOp::Insert, line});
        return;
    }

    dtl::Diff<int, std::vector<int>> diff(a_ids, b_ids, /*deletesFirst=*/true);
    diff.compose();
    std::vector<ScriptLine> inserted;
    auto flush_inserted = [&] {
        script.insert(script.end(), inserted.begin(), inserted.end());
        inserted.clear();
    };
    for (const auto& [id, info] : diff.getSes().getSequence()) {
        // Indices are 1-based.
        switch (info.type) {
            case dtl::SES_COMMON:
                flush_inserted();
                script.push_back({LineOp::Keep, a[static_cast<std::size_t>(info.beforeIdx) - 1]});
                break;
            case dtl::SES_DELETE:
                script.push_back({LineOp::Delete, a[static_cast<std::size_t>(info.beforeIdx) - 1]});
                break;
            default:
                inserted.push_back({LineOp::Insert, b[static_cast<std::size_t>(info.afterIdx) - 1]});
                break;
        }
    }
    flush_inserted();
}

LineScript line_script(std::string_view old_text, std::string_view new_text) {
    const std::size_t head = common_head(old_text, new_text);
    const std::size_t tail = common_tail(old_text, new_text, head);
    LineScript script{old_text.substr(0, head), {}, old_text.substr(old_text.size() - tail)};

    const std::vector<std::string_view> a = split_lines(old_text.substr(head, old_text.size() - head - tail));
    const std::vector<std::string_view> b = split_lines(new_text.substr(head, new_text.size() - head - tail));
    script.middle.reserve(a.size() + b.size());
    if (a.empty() || b.empty()) {
        for (const std::string_view line : a) script.middle.push_back({LineOp::Delete, line});
        for (const std::string_view line : b) script.middle.push_back({LineOp::Insert, line});
    } else {
        diff_lines(a, b, script.middle);
    }
    return script;
}

LineCounts count(const LineScript& script) {
    LineCounts counts;
    for (const ScriptLine& line : script.middle) {
        if (line.op == LineOp::Insert) ++counts.added;
        if (line.op == LineOp::Delete) ++counts.removed;
    }
    return counts;
}

class Renderer {
public:
    Renderer(std::string_view display_path, std::size_t byte_cap) : cap_(byte_cap) {
        out_.text.reserve(std::min<std::size_t>(byte_cap, std::size_t{1} << 16) + kDiffTruncationMarker.size() +
                          2 * display_path.size() + 16);
        out_.text += "--- a/";
        out_.text += display_path;
        out_.text += "\n+++ b/";
        out_.text += display_path;
        out_.text += '\n';
    }

    // False once the cap is reached.
    bool line(LineOp op, std::string_view text) {
        if (out_.truncated) return false;
        if (out_.text.size() + 1 + text.size() > cap_) {
            out_.text += kDiffTruncationMarker;
            out_.truncated = true;
            return false;
        }
        out_.text += op == LineOp::Keep ? ' ' : op == LineOp::Delete ? '-' : '+';
        out_.text += text;
        return true;
    }

    bool kept_lines(std::string_view text) {
        while (!text.empty()) {
            const std::size_t length = line_length(text);
            if (!line(LineOp::Keep, text.substr(0, length))) return false;
            text.remove_prefix(length);
        }
        return true;
    }

    RenderedDiff finish() { return std::move(out_); }

private:
    std::size_t cap_;
    RenderedDiff out_;
};

RenderedDiff render(const LineScript& script, std::string_view display_path, std::size_t byte_cap) {
    Renderer renderer(display_path, byte_cap);
    if (renderer.kept_lines(script.head)) {
        bool open = true;
        for (const ScriptLine& line : script.middle) {
            if (!(open = renderer.line(line.op, line.line))) break;
        }
        if (open) renderer.kept_lines(script.tail);
    }
    return renderer.finish();
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t length = line_length(text);
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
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
    const LineScript script = line_script(old_text, new_text);
    return {render(script, display_path, byte_cap), count(script)};
}

}  // namespace editing
