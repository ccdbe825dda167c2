#include "tools/search_text.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/checked_arithmetic.hpp"
#include "platform/lent_buffer.hpp"
#include "platform/log.hpp"
#include "platform/read_all.hpp"
#include "platform/scheduling.hpp"
#include "platform/try.hpp"
#include "tools/directory_walk.hpp"

#include "tools/input_schema.hpp"
#include "tools/path_guard.hpp"
#include "tools/read_only_scan.hpp"
#include "tools/text_file.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

namespace {

// The search path is a pipeline: the walk lists the tree in order on the
// scan's thread, readers read and match files in parallel as they are
// listed, and the merge then takes the files' findings in walk order and
// applies the limits exactly as a one-file-at-a-time search would.

constexpr std::size_t max_readers = 8;
constexpr std::uint64_t read_cap = search_max_file_bytes + 1;

struct Matcher {
    const RE2* pattern = nullptr;
    std::string_view literal;  // set in literal mode
    // Whether a search of the whole buffer can stand in for the per-line
    // test as a filter: true unless the pattern can anchor at the ends of
    // the text, where a line and the buffer differ.
    bool buffer_prefilter = false;

    // The first position at or after `from` where a line could match.
    [[nodiscard]] std::size_t candidate(std::string_view text, std::size_t from) const {
        if (!literal.empty()) {
            const void* hit = ::memmem(text.data() + from, text.size() - from, literal.data(), literal.size());
            return hit == nullptr ? std::string_view::npos
                                  : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        }
        if (!buffer_prefilter) return from;
        re2::StringPiece match;
        if (!pattern->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &match, 1)) {
            return std::string_view::npos;
        }
        return static_cast<std::size_t>(match.data() - text.data());
    }

    [[nodiscard]] bool matches_line(std::string_view line) const {
        if (!literal.empty()) return line.find(literal) != std::string_view::npos;
        return pattern->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0);
    }
};

// One file's findings, as a reader leaves them for the merge.
struct FileFindings {
    bool has_metadata = false;
    std::uint64_t size = 0;
    bool read_ok = false;
    std::uint64_t bytes_read = 0;  // at most read_cap
    std::vector<json::Value> matches;
    // The text the matches show (their lines and context lines), and
    // whether a match was left out because that text reached the limit.
    std::uint64_t shown_bytes = 0;
    bool cut = false;
};

struct Slot {
    // 32 bits wide: waits on such atomics go straight to the futex.
    std::atomic<std::uint32_t> ready{0};
    FileFindings findings;
};

// A position in a text by line: line numbers are counted only as far as
// the search gets, never for the whole text up front. A line ends at a line
// feed, which is not part of it, nor is a carriage return just before it;
// text after the last line feed is a last line of its own.
class LineCursor {
public:
    // At the first line of a text that is not empty.
    explicit LineCursor(std::string_view text) : text_(text), end_(end_of(0)) {}

    // Moves forward to the line holding byte `pos` (never backwards).
    void advance_to(std::size_t pos) {
        if (pos <= end_) return;
        // Every line feed from the one ending this line up to `pos`.
        const char* from = text_.data() + end_;
        const auto span = pos - end_;
        number_ += count_line_feeds(from, span);
        start_ = static_cast<std::size_t>(static_cast<const char*>(::memrchr(from, '\n', span)) - text_.data()) + 1;
        end_ = end_of(start_);
    }

    // Steps to the next line; false when this one is the last.
    bool step() {
        const std::size_t next = after(end_);
        if (next == std::string_view::npos) return false;
        ++number_;
        start_ = next;
        end_ = end_of(start_);
        return true;
    }

    [[nodiscard]] std::size_t number() const { return number_; }  // from 0
    [[nodiscard]] std::size_t start() const { return start_; }
    [[nodiscard]] std::string_view line() const { return line_between(start_, end_); }

    // Up to `count` lines before this one, in order.
    [[nodiscard]] json::Array lines_before(std::uint64_t count) const {
        std::vector<std::string_view> found;
        for (std::size_t start = start_; found.size() < count && start > 0;) {
            const std::size_t end = start - 1;  // the line feed ending the line before
            const void* feed = ::memrchr(text_.data(), '\n', end);
            start = feed == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data()) + 1;
            found.push_back(line_between(start, end));
        }
        json::Array out;
        out.reserve(found.size());
        for (auto it = found.rbegin(); it != found.rend(); ++it) out.emplace_back(*it);
        return out;
    }

    // Up to `count` lines after this one.
    [[nodiscard]] json::Array lines_after(std::uint64_t count) const {
        json::Array out;
        for (std::size_t start = after(end_); out.size() < count && start != std::string_view::npos;) {
            const std::size_t end = end_of(start);
            out.emplace_back(line_between(start, end));
            start = after(end);
        }
        return out;
    }

private:
    // The line feed ending the line that starts at `start`, or the text's end.
    [[nodiscard]] std::size_t end_of(std::size_t start) const {
        const void* feed = std::memchr(text_.data() + start, '\n', text_.size() - start);
        return feed == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data());
    }
    // The start of the line after the one ending at `end`, if there is one.
    [[nodiscard]] std::size_t after(std::size_t end) const {
        return end + 1 < text_.size() ? end + 1 : std::string_view::npos;
    }
    [[nodiscard]] std::string_view line_between(std::size_t start, std::size_t end) const {
        // Only a line that a line feed ends loses a carriage return.
        if (end < text_.size() && end > start && text_[end - 1] == '\r') --end;
        return text_.substr(start, end - start);
    }

    std::string_view text_;
    std::size_t number_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// An object of members moved in, where a braced list would copy each one:
// a match's context and the result's matches can be tens of megabytes.
template <std::size_t N>
json::Object moved_object(json::Member (&&members)[N]) {
    return json::Object::from_members(
        std::vector<json::Member>(std::make_move_iterator(members), std::make_move_iterator(members + N)));
}

struct SearchJob {
    const ToolWorkspace& workspace;
    const ScanBudget& budget;
    Matcher matcher;
    std::uint64_t limit = 0;
    std::uint64_t context = 0;

    // Matches of one file's text, at most `limit` of them.
    void match_text(std::string_view text, const std::string& path, FileFindings& findings) const {
        std::vector<json::Value>& out = findings.matches;
        if (text.empty()) return;
        std::size_t from = matcher.candidate(text, 0);
        if (from == std::string_view::npos) return;
        if (!is_valid_text(text)) return;
        LineCursor lines(text);
        std::string shown;
        for (;;) {
            lines.advance_to(from);
            if (!budget.check()) return;  // the merge reports it
            if (matcher.matches_line(lines.line())) {
                if (shown.empty()) shown = display_workspace_path(workspace, path);
                json::Array before = lines.lines_before(context);
                json::Array after = lines.lines_after(context);
                // Each match carries its own copy of its context: with a
                // context of many lines, a few hundred matches would show a
                // large file hundreds of times over and exhaust memory.
                const std::uint64_t bytes = lines.line().size() + text_bytes(before) + text_bytes(after);
                if (platform::saturating_add(findings.shown_bytes, bytes) > search_max_total_bytes) {
                    findings.cut = true;
                    return;
                }
                findings.shown_bytes += bytes;
                out.emplace_back(moved_object({{"path", shown},
                                               {"line_number", static_cast<std::uint64_t>(lines.number() + 1)},
                                               {"line_content", lines.line()},
                                               {"context_before", std::move(before)},
                                               {"context_after", std::move(after)}}));
                if (out.size() >= limit) return;
            }
            if (!lines.step()) return;
            from = matcher.candidate(text, lines.start());
            if (from == std::string_view::npos) return;
        }
    }

    static bool is_valid_text(std::string_view text) { return !utf8_error(text).has_value(); }

    static std::uint64_t text_bytes(const json::Array& lines) {
        std::uint64_t bytes = 0;
        for (const json::Value& line : lines) bytes += line.as_string().size();
        return bytes;
    }

    // Reads one file and collects its matches; the merge decides what of
    // this counts. The file is opened through the walk, which follows no
    // link: one swapped in since the folder was listed is not read.
    void read_file(const DirectoryWalk& walk, const WalkItem& item, std::string& buffer, FileFindings& findings) const {
        const std::string& path = item.path;
        const auto fd = walk.open(item, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        struct stat status {};
        if (!fd) {
            const auto found = walk.open(item, O_PATH | O_NOFOLLOW);
            findings.has_metadata = found && ::fstat(found->get(), &status) == 0;
            findings.size = static_cast<std::uint64_t>(status.st_size);
            return;
        }
        if (::fstat(fd->get(), &status) != 0) return;
        findings.has_metadata = true;
        findings.size = static_cast<std::uint64_t>(status.st_size);
        if (findings.size > search_max_file_bytes || !S_ISREG(status.st_mode)) return;
        const auto text = platform::read_up_to_in_room(fd->get(), buffer, read_cap, findings.size);
        if (!text) return;
        findings.read_ok = true;
        findings.bytes_read = text->size();
        if (text->size() > search_max_file_bytes || looks_binary(*text) || limit == 0) return;
        match_text(*text, path, findings);
    }
};

// The walk, the readers and the merge of one search. The walk runs on a
// thread of its own and publishes items in order; readers take the items
// in order too, but stay at most `lookahead` items ahead of the merge, so a
// search that stops early (match limit, byte limit) reads little it does
// not need.
class SearchPipeline {
public:
    SearchPipeline(const SearchJob& job, const platform::BeneathRoot& root, std::string_view start)
        : job_(job), walk_(root, start, std::numeric_limits<std::size_t>::max()) {
        items_.reserve(search_max_entries);
    }

    SearchPipeline(const SearchPipeline&) = delete;
    SearchPipeline& operator=(const SearchPipeline&) = delete;

    void start() {
        // A small tree is walked and read right here: starting threads
        // would cost more than the whole search.
        if (walk(small_tree_items)) {
            // A slot per item walked, not per item a walk may reach: these
            // would be pages faulted in for nothing at every small search.
            slots_.reset(new Slot[items_.size()]);
            inline_reading_ = true;
            return;
        }
        slots_.reset(new Slot[search_max_entries]);
        try {
            walker_ = std::jthread([this] {
                platform::use_every_cpu();
                walk(search_max_entries + 1);
            });
        } catch (const std::system_error&) {
            walk(search_max_entries + 1);  // no thread to spare: walk first, then merge
        }
        const std::size_t wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_readers);
        for (std::size_t k = 0; k < wanted; ++k) {
            try {
                readers_.emplace_back([this] {
                    platform::use_every_cpu();
                    read_loop();
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        inline_reading_ = readers_.empty();
    }

    // The walk item k, or nullptr when the walk ended before it.
    const WalkItem* item(std::size_t k) {
        for (;;) {
            const std::uint32_t published = published_.load(std::memory_order_acquire);
            if (k < (published & ~done_bit)) return &items_[k];
            if ((published & done_bit) != 0) return nullptr;
            published_.wait(published, std::memory_order_acquire);
        }
    }

    // True when the walk stopped at the entry limit with items left.
    [[nodiscard]] bool more_items() const { return more_items_; }

    // Waits for the findings of item k.
    FileFindings& findings(std::size_t k) {
        Slot& slot = slots_[k];
        if (inline_reading_) {
            if (!inline_buffer_) inline_buffer_.emplace();
            process(k, inline_buffer_->bytes());
        }
        slot.ready.wait(0, std::memory_order_acquire);
        return slot.findings;
    }

    // The merge has taken the items before `count`. Readers are woken only
    // now and then: they wait for a whole stretch of the lookahead.
    void merged(std::size_t count) {
        merged_.store(static_cast<std::uint32_t>(count), std::memory_order_release);
        if (count % publish_batch == 0) merged_.notify_all();
    }

    // Ends the walk and the readers and waits for them: once it returns,
    // nothing of the search's job (the query the readers match, above all)
    // is read any more, and the job may be taken apart.
    void stop() {
        // Nothing more is wanted: the walk stops at its next item, readers
        // skip what they have not started.
        stopped_.store(true, std::memory_order_relaxed);
        merged_.store(done_bit, std::memory_order_release);
        merged_.notify_all();
        if (walker_.joinable()) walker_.join();
        readers_.clear();
    }

    ~SearchPipeline() { stop(); }

private:
    static constexpr std::uint32_t done_bit = std::uint32_t{1} << 31;
    static constexpr std::size_t lookahead = 1024;
    static constexpr std::size_t publish_batch = 32;
    static constexpr std::size_t small_tree_items = 64;

    void publish(std::uint32_t value) {
        published_.store(value, std::memory_order_release);
        published_.notify_all();
    }

    // Walks on for at most `count` more items; true when the walk is over.
    bool walk(std::size_t count) {
        WalkItem item;
        bool over = true;
        for (std::size_t taken = 0; !stopped_.load(std::memory_order_relaxed);) {
            if (taken == count) {
                over = false;
                break;
            }
            if (!walk_.next(item)) break;
            ++taken;
            // A failed check ends the walk; the merge makes the same check
            // and reports it.
            if (!job_.budget.check()) break;
            if (items_.size() == search_max_entries) {
                more_items_ = true;
                break;
            }
            items_.push_back(std::move(item));
            // Published in small batches: each publication may wake every
            // waiting reader.
            if (items_.size() % publish_batch == 0) publish(static_cast<std::uint32_t>(items_.size()));
        }
        const auto published = static_cast<std::uint32_t>(items_.size());
        publish(over ? published | done_bit : published);
        return over;
    }

    void read_loop() {
        platform::LentBuffer lent;
        std::string& buffer = lent.bytes();
        for (;;) {
            const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
            if (item(k) == nullptr) return;
            for (std::uint32_t m = merged_.load(std::memory_order_acquire); k >= m + lookahead;
                 m = merged_.load(std::memory_order_acquire)) {
                merged_.wait(m, std::memory_order_acquire);
            }
            process(k, buffer);
        }
    }

    void process(std::size_t k, std::string& buffer) {
        Slot& slot = slots_[k];
        const WalkItem& walked = items_[k];
        if (walked.type == EntryType::File && !walked.is_error && !stopped_.load(std::memory_order_relaxed) &&
            job_.budget.check()) {
            job_.read_file(walk_, walked, buffer, slot.findings);
        }
        slot.ready.store(1, std::memory_order_release);
        slot.ready.notify_one();
    }

    const SearchJob& job_;
    DirectoryWalk walk_;
    std::vector<WalkItem> items_;
    std::unique_ptr<Slot[]> slots_;
    bool more_items_ = false;
    // Counts of items (at most search_max_entries), 32 bits wide so that
    // waiting on them goes straight to the futex.
    std::atomic<std::uint32_t> published_{0};
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint32_t> merged_{0};
    std::atomic<bool> stopped_{false};
    bool inline_reading_ = false;
    // Read into by the merge itself when nothing else reads. Like each
    // reader's own, it is kept from file to file, and lent from the
    // process's kept buffers: a search never maps a fresh file-sized buffer
    // that a search before it already had.
    std::optional<platform::LentBuffer> inline_buffer_;
    std::jthread walker_;
    std::vector<std::jthread> readers_;
};

struct Counters {
    std::uint64_t files_visited = 0;
    std::uint64_t files_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t shown_bytes = 0;
};

ToolOutcome search(const ToolWorkspace& workspace, json::Value arguments, const ScanBudget& budget) {
    VEZ_TRY(budget.check());
    const auto start = std::chrono::steady_clock::now();
    auto input = VEZ_TRY(read_arguments<records::SearchTextInput>(std::move(arguments)));
    if (input.query.empty()) return std::unexpected(ToolError::invalid_input("Search query cannot be empty"));

    const bool is_regex = input.is_regex.value_or(false);
    RE2::Options options;
    options.set_log_errors(false);
    // A line holds no line feed, so a pattern that never matches one finds
    // the same in every line. In the whole buffer it keeps each match
    // within a line: a match running on to a far line would have each line
    // before it search the rest of the file again.
    options.set_never_nl(true);
    const RE2 pattern(is_regex ? input.query : RE2::QuoteMeta(input.query), options);
    if (!pattern.ok()) return std::unexpected(ToolError::invalid_input("Invalid regex pattern: " + pattern.error()));

    SearchJob job{workspace, budget, {}, 0, 0};
    job.matcher.pattern = &pattern;
    if (!is_regex) job.matcher.literal = input.query;
    const std::string_view query = input.query;
    // \C takes any byte, a line feed too, whatever the options say.
    job.matcher.buffer_prefilter = query.find_first_of("^$") == std::string_view::npos &&
                                   query.find("\\A") == std::string_view::npos &&
                                   query.find("\\z") == std::string_view::npos &&
                                   query.find("\\C") == std::string_view::npos;
    job.limit = input.max_matches ? std::min<std::uint64_t>(*input.max_matches, search_max_matches)
                                   : search_default_matches;
    job.context = input.context_lines.value_or(0);

    const std::string requested = input.path_pattern.value_or("");
    auto root = VEZ_TRY(resolve_workspace_path(workspace, requested));
    const auto workspace_root = open_workspace_root(workspace);
    const std::string walk_start = beneath_workspace_root(workspace, root);
    const auto start_status = status_in_workspace(workspace_root, walk_start);
    if (!start_status && leads_outside(start_status.error())) return std::unexpected(ToolError::access_denied(requested));
    if (!start_status) {
        return std::unexpected(ToolError::not_found(quote_path("Search path ", root.string(), " does not exist")));
    }

    SearchPipeline pipeline(job, *workspace_root, walk_start);
    pipeline.start();

    // The merge, in walk order.
    Counters counters;
    json::Array matches;
    bool truncated = false;
    for (std::size_t k = 0;; ++k) {
        pipeline.merged(k);
        const WalkItem* item = pipeline.item(k);
        VEZ_TRY(budget.check());
        if (item == nullptr) {
            truncated = pipeline.more_items();
            break;
        }
        if (counters.bytes_read >= search_max_total_bytes || matches.size() >= job.limit) {
            truncated = true;
            break;
        }
        if (item->is_error || item->type != EntryType::File) continue;
        ++counters.files_visited;
        FileFindings& found = pipeline.findings(k);
        if (!found.has_metadata || found.size > search_max_file_bytes) continue;
        if (platform::saturating_add(found.size, counters.bytes_read) > search_max_total_bytes) {
            truncated = true;
            break;
        }
        const std::uint64_t read = std::min(found.bytes_read, search_max_total_bytes - counters.bytes_read);
        VEZ_TRY(budget.check());
        counters.bytes_read = platform::saturating_add(counters.bytes_read, read);
        if (counters.bytes_read >= search_max_total_bytes) {
            truncated = true;
            break;
        }
        if (!found.read_ok || read > search_max_file_bytes) continue;
        ++counters.files_read;
        // The text shown is held to the same limit as the bytes read.
        if (platform::saturating_add(counters.shown_bytes, found.shown_bytes) > search_max_total_bytes) {
            truncated = true;
            break;
        }
        counters.shown_bytes += found.shown_bytes;
        for (auto& match : found.matches) {
            if (matches.size() >= job.limit) break;
            matches.push_back(std::move(match));
        }
        if (matches.size() >= job.limit || found.cut) {
            truncated = true;
            break;
        }
    }
    // Readers may still be at files past where the merge stopped, matching
    // against the query, which the result takes below.
    pipeline.stop();

    const std::uint64_t duration_ms = elapsed_ms(start);
    const std::size_t total = matches.size();
    if (duration_ms >= 50) {
        // Under the tool's own target, in the layout of the default logger.
        platform::log::info_as(
            "vedidur_eriza_vadir::tools::search_text",
            "workspace search completed diagnostic=workspace_search_timing turn_id={} tool_invocation_id={} "
            "files_visited={} files_read={} bytes_read={} matches={} truncated={} duration_ms={}",
            budget.context.turn_id, budget.context.call_id, counters.files_visited, counters.files_read,
            counters.bytes_read, total, truncated, duration_ms);
    }
    json::Object result = moved_object({{"matches", std::move(matches)},
                                        {"query", std::move(input.query)},
                                        {"total_matches", static_cast<std::uint64_t>(total)},
                                        {"truncated", truncated}});
    return ToolResult{std::move(result), std::nullopt, duration_ms};
}

class SearchTextTool final : public ContextualTool {
public:
    std::string_view name() const override { return "search_text"; }
    std::string_view description() const override {
        return "Searches for literal text or regex patterns in workspace files, returning structured match results.";
    }
    bool is_mutating() const override { return false; }
    json::Value input_schema() const override {
        return schema::object(
            {{"query", schema::property("string", "Literal string or regex query pattern")},
             {"is_regex",
              schema::property("boolean", "If true, treats query as a regex pattern. Otherwise treats as literal text.")},
             {"path_pattern", schema::property("string", "Optional relative file/directory subpath filter")},
             {"max_matches",
              schema::property("integer", "Maximum number of match items to return (default 100, max 500)")},
             {"context_lines",
              schema::property("integer", "Number of surrounding context lines before/after each match")}},
            {"query"});
    }

    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override {
        return run_read_only_scan(context, workspace, std::move(arguments), search);
    }
};

}  // namespace

std::shared_ptr<const Tool> make_search_text_tool() { return std::make_shared<SearchTextTool>(); }

}  // namespace tools
