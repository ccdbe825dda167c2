#include "tools/search_text.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "json/json.hpp"
#include "tools/text_file.hpp"
#include "workspace_fixture.hpp"

namespace tools {
namespace {

class SearchText : public testing::WorkspaceTest {
protected:
    std::shared_ptr<const Tool> tool_ = make_search_text_tool();

    // "path:line" of each match, in result order.
    static std::vector<std::string> hits(const ToolOutcome& outcome) {
        std::vector<std::string> out;
        if (!outcome) return {outcome.error().to_string()};
        for (const auto& match : outcome->content.find("matches")->as_array()) {
            out.push_back(match.find("path")->as_string() + ":" + std::to_string(match.find("line_number")->as_u64()));
        }
        return out;
    }
    static bool truncated(const ToolOutcome& outcome) { return outcome->content.find("truncated")->as_bool(); }
};

TEST_F(SearchText, LiteralAndRegexQueries) {
    put("a.txt", "call a.b[c] here\naxb[c]\nHello World\nhello world\n");
    struct Case {
        std::string_view arguments;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"({"query":"a.b[c]"})", {"a.txt:1"}},
        {R"({"query":"a.b[c]","is_regex":false})", {"a.txt:1"}},
        {R"({"query":"a.b\\[c\\]","is_regex":true})", {"a.txt:1", "a.txt:2"}},
        {R"({"query":"hello"})", {"a.txt:4"}},
        {R"({"query":"(?i)hello","is_regex":true})", {"a.txt:3", "a.txt:4"}},
        {R"({"query":"^hello","is_regex":true})", {"a.txt:4"}},
        {R"({"query":"World$","is_regex":true})", {"a.txt:3"}},
        {R"({"query":"here\naxb","is_regex":false})", {}},
        {R"({"query":"here\\saxb","is_regex":true})", {}},
        {R"({"query":"[","is_regex":true})", {"Invalid input: Invalid regex pattern: missing ]: ["}},
        {R"({"query":""})", {"Invalid input: Search query cannot be empty"}},
        {R"({})", {"Invalid input: Invalid search_text arguments: missing field `query`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(hits(run(*tool_, c.arguments)), c.expected);
    }
}

TEST_F(SearchText, ResultShapeWithContextLinesAndCrlf) {
    put("src/f.txt", "one\r\ntwo match\r\nthree match\r\nfour\r\n");
    auto outcome = run(*tool_, R"({"query":"match","context_lines":2})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    EXPECT_EQ(shown(outcome),
              R"({"matches":[)"
              R"({"context_after":["three match","four"],"context_before":["one"],"line_content":"two match","line_number":2,"path":"src/f.txt"},)"
              R"({"context_after":["four"],"context_before":["one","two match"],"line_content":"three match","line_number":3,"path":"src/f.txt"}],)"
              R"("query":"match","total_matches":2,"truncated":false})");

    auto edges = run(*tool_, R"({"query":".","is_regex":true,"context_lines":18446744073709551615,"max_matches":4})");
    ASSERT_TRUE(edges.has_value());
    const auto& matches = edges->content.find("matches")->as_array();
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_TRUE(matches.front().find("context_before")->as_array().empty());
    EXPECT_EQ(matches.front().find("context_after")->as_array().size(), 3u);
    EXPECT_TRUE(matches.back().find("context_after")->as_array().empty());
    EXPECT_TRUE(truncated(edges));
}

TEST_F(SearchText, MatchLimits) {
    std::string many;
    for (int k = 0; k < 600; ++k) many += "needle\n";
    put("many.txt", many);
    auto zero = run(*tool_, R"({"query":"needle","max_matches":0})");
    EXPECT_TRUE(hits(zero).empty());
    EXPECT_TRUE(truncated(zero));
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle"})")).size(), 100u);
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","max_matches":1000})")).size(), 500u);

    put("two.txt", "needle\nneedle\n");
    auto exact = run(*tool_, R"({"query":"needle","path_pattern":"two.txt","max_matches":2})");
    EXPECT_EQ(hits(exact), (std::vector<std::string>{"two.txt:1", "two.txt:2"}));
    EXPECT_TRUE(truncated(exact));
    EXPECT_FALSE(truncated(run(*tool_, R"({"query":"needle","path_pattern":"two.txt","max_matches":3})")));
}

TEST_F(SearchText, SkipsGitBinaryInvalidAndOversizedFiles) {
    put(".git/objects/x", "needle");
    put("sub/.git", "needle");
    put("binary.bin", std::string("needle\0", 7));
    put("latin1.txt", "needle caf\xE9");
    std::string late_nul(8192, 'x');  // the NUL lies just past the probe
    late_nul += std::string("\0\nneedle\n", 9);
    put("late_nul.txt", late_nul);
    std::string exact(search_max_file_bytes, 'x');
    exact.replace(0, 7, "needle\n");
    put("exact.txt", exact);
    std::string over(search_max_file_bytes + 1, 'x');
    over.replace(0, 7, "needle\n");
    put("over.txt", over);
    auto outcome = run(*tool_, R"({"query":"needle"})");
    auto found = hits(outcome);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"exact.txt:1", "late_nul.txt:2"}));
    EXPECT_FALSE(truncated(outcome));
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","path_pattern":".git"})")), std::vector<std::string>{});
}

TEST_F(SearchText, PathPatternNamesAFileOrFolderInsideTheWorkspace) {
    put("a/x.txt", "needle\n");
    put("b/y.txt", "needle\n");
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","path_pattern":"a"})")), std::vector<std::string>{"a/x.txt:1"});
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","path_pattern":"b/y.txt"})")),
              std::vector<std::string>{"b/y.txt:1"});
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","path_pattern":"/etc"})")),
              std::vector<std::string>{"Access denied: path '/etc' is outside the workspace root boundary"});
    EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","path_pattern":"c"})")),
              std::vector<std::string>{"Not found: Search path '" + (root_ / "c").string() + "' does not exist"});
}

TEST_F(SearchText, ResultsFollowTheWalkOrder) {
    // Many small files read in parallel still come back in walk order: the
    // same order list_files would give, one line per file here.
    for (int k = 0; k < 300; ++k) put("d" + std::to_string(k % 7) + "/f" + std::to_string(k), "needle\n");
    auto first = hits(run(*tool_, R"({"query":"needle","max_matches":500})"));
    ASSERT_EQ(first.size(), 300u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(hits(run(*tool_, R"({"query":"needle","max_matches":500})")), first);
    // A limit takes a prefix of that order.
    auto prefix = hits(run(*tool_, R"({"query":"needle","max_matches":37})"));
    EXPECT_EQ(prefix, std::vector<std::string>(first.begin(), first.begin() + 37));
}

TEST_F(SearchText, EntryLimitTruncates) {
    for (int k = 0; k < static_cast<int>(search_max_entries); ++k) put("e/f" + std::to_string(k), "");
    auto outcome = run(*tool_, R"({"query":"needle"})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    EXPECT_TRUE(truncated(outcome));
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// The tool skips whole files and lines by searching the raw bytes first and
// counts lines only as far as it gets; whatever it skips, its answer (line
// numbers, lines and their context) must equal matching every line of the
// split file on its own.
TEST_F(SearchText, AgreesWithMatchingEachLineOnItsOwn) {
    std::mt19937 random(7);
    const std::vector<std::string> pieces = {"foo", "bar", " ", "\r", "\r\n", "\n", "\n\n", "x_1", ".", "(", "é"};
    std::vector<std::string> texts;
    for (int f = 0; f < 40; ++f) {
        std::string text;
        const int n = static_cast<int>(random() % 30);
        for (int k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
        put("t" + std::to_string(f) + ".txt", text);
        texts.push_back(text);
    }
    struct Query {
        std::string query;
        bool is_regex;
    };
    const Query queries[] = {
        {"foo", false},     {"o\rb", false},     {"foo bar", false}, {"\r", false},        {"é", false},
        {"(", false},       {"foo$", true},      {"^bar", true},     {"\\bfoo\\b", true},  {"\\Bar", true},
        {"o\\s+b", true},   {"\\r$", true},      {"^$", true},       {"x_\\d", true},      {"(?i)FOO", true},
        {"foo.*bar", true}, {"\\Abar", true},    {"foo\\z", true},   {"[^a-z]$", true},    {"é\\b", true},
        {"o[\\s\\S]*b", true}, {"(?s)o.r", true}, {"o\\C+b", true},  {"\\n", true},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.query);
        RE2::Options options;
        options.set_log_errors(false);
        const RE2 pattern(q.is_regex ? q.query : RE2::QuoteMeta(q.query), options);
        ASSERT_TRUE(pattern.ok());
        constexpr std::size_t kContext = 2;
        auto texts_of = [](auto begin, auto end) {
            json::Array out;
            for (auto it = begin; it != end; ++it) out.emplace_back(*it);
            return json::write_compact(json::Value(std::move(out)));
        };
        std::vector<std::string> expected;
        for (std::size_t f = 0; f < texts.size(); ++f) {
            const auto lines = split_lines(texts[f]);
            for (std::size_t k = 0; k < lines.size(); ++k) {
                if (RE2::PartialMatch(re2::StringPiece(lines[k].data(), lines[k].size()), pattern)) {
                    const auto before = lines.begin() + static_cast<std::ptrdiff_t>(k >= kContext ? k - kContext : 0);
                    const auto after = lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), k + 1 + kContext));
                    expected.push_back("t" + std::to_string(f) + ".txt:" + std::to_string(k + 1) + " " +
                                       json::write_compact(json::Value(lines[k])) + " " +
                                       texts_of(before, lines.begin() + static_cast<std::ptrdiff_t>(k)) + " " +
                                       texts_of(lines.begin() + static_cast<std::ptrdiff_t>(k + 1), after));
                }
            }
        }
        json::Object arguments{{"query", q.query},
                               {"is_regex", q.is_regex},
                               {"max_matches", 500},
                               {"context_lines", static_cast<std::uint64_t>(kContext)}};
        auto outcome = tool_->execute(workspace_, std::move(arguments));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        std::vector<std::string> found;
        for (const auto& match : outcome->content.find("matches")->as_array()) {
            found.push_back(match.find("path")->as_string() + ":" + std::to_string(match.find("line_number")->as_u64()) +
                            " " + json::write_compact(*match.find("line_content")) + " " +
                            json::write_compact(*match.find("context_before")) + " " +
                            json::write_compact(*match.find("context_after")));
        }
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

// Line numbers deep into a large file, where the line feeds before each
// match are counted in blocks: lines of every length from empty to longer
// than a block, some ended by a carriage return too, a long run of empty
// lines (a line feed in every byte), and matches at the first and last
// lines and right after the run.
TEST_F(SearchText, LineNumbersDeepIntoALargeFile) {
    std::mt19937 random(11);
    std::string text;
    std::vector<std::string> expected;
    constexpr int kLines = 30000;
    const auto in_empty_run = [](int line) { return line > 3000 && line <= 23000; };
    for (int line = 1; line <= kLines; ++line) {
        if (in_empty_run(line)) {
            text += "\n";
            continue;
        }
        if (line == 1 || line == kLines || in_empty_run(line - 1) || random() % 150 == 0) {
            text += "needle";
            expected.push_back("big.txt:" + std::to_string(line));
        }
        text.append(random() % 45, random() % 2 == 0 ? 'a' : 'b');
        text += random() % 5 == 0 ? "\r\n" : "\n";
    }
    put("big.txt", text);
    const auto outcome =
        tool_->execute(workspace_, json::Object{{"query", "needle"}, {"max_matches", 500}});
    EXPECT_EQ(hits(outcome), expected);
}

// Every match carries its own context lines: asked for a context of every
// line, a few hundred matches in a large file would each copy the whole
// file. What the matches show is held to the limit of what a search reads,
// and a result cut there says so.
TEST_F(SearchText, ContextLinesOfManyMatchesStayWithinTheReadLimit) {
    constexpr int kLines = 200;
    std::string text;
    for (int line = 0; line < kLines; ++line) text += (line % 2 == 0 ? "needle " : "") + std::string(10000, 'x') + "\n";
    put("big.txt", text);
    const std::uint64_t file_bytes = text.size();
    const auto outcome = tool_->execute(
        workspace_, json::Object{{"query", "needle"}, {"max_matches", 500}, {"context_lines", std::uint64_t{1} << 40}});
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(truncated(outcome));
    std::uint64_t shown = 0;
    const auto& matches = outcome->content.find("matches")->as_array();
    for (const auto& match : matches) {
        shown += match.find("line_content")->as_string().size();
        for (const char* side : {"context_before", "context_after"}) {
            for (const auto& line : match.find(side)->as_array()) shown += line.as_string().size();
        }
    }
    EXPECT_LE(shown, search_max_total_bytes);
    // As many whole matches as fit, each with all the file's other lines.
    EXPECT_EQ(matches.size(), search_max_total_bytes / (file_bytes - kLines));
}

// A pattern whose match could run on past a line's end ([\s\S], say)
// tells the raw-bytes search that a match lies ahead even where no
// line holds one: each line that only starts such a run must not send the
// search through the rest of the file again, or a file of a few thousand
// lines takes minutes and the scan runs out of time.
TEST_F(SearchText, PatternsThatCouldSpanLinesStillFinishOnLargeFiles) {
    std::string text;
    for (int line = 0; line < 60000; ++line) text += "foo bar\n";
    text += "foo;\n;\n";
    put("big.txt", text);
    struct Case {
        std::string_view query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"foo[\\s\\S]*?;", {"big.txt:60001"}},
        {"foo\\D*;", {"big.txt:60001"}},
        {"(?s)foo.*;", {"big.txt:60001"}},
        {"foo\\C*;", {"big.txt:60001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto outcome = tool_->execute(workspace_, json::Object{{"query", std::string(c.query)}, {"is_regex", true}});
        EXPECT_EQ(hits(outcome), c.expected);
    }
}

TEST_F(SearchText, CancelledTurnStopsTheSearch) {
    put("a.txt", "needle\n");
    std::stop_source source;
    source.request_stop();
    ToolInvocationContext context;
    context.cancellation = ToolCancellation(source.get_token());
    auto outcome = tool_->execute_in_context(workspace_, json::Object{{"query", "needle"}}, std::move(context));
    EXPECT_EQ(shown(outcome), "Execution cancelled: Filesystem scan stopped");
}

}  // namespace
}  // namespace tools
