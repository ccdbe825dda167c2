// search_text against ripgrep on the same files and the same query: a
// generated tree of about 15,000 source-like files (50 MB) with a query that
// matches rarely, so the whole tree is read, and the system's C and C++
// header folder. ripgrep runs as `rg --no-ignore --hidden -g '!.git'`, a
// whole process with its output thrown away; search_text runs in-process.
// Each BM_Paired_* iteration runs one of each; read its counters.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/free_memory.hpp"
#include "support/paired.hpp"
#include "support/source_text.hpp"
#include "tools/search_text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int generated_files = 15'000;
constexpr std::size_t generated_bytes = 50'000'000;
using bench::rare_literal;

// The generated tree: 150 folders of 100 files in two levels, each file
// lines of C++-like text; the rare token in five files.
class GeneratedTree {
public:
    explicit GeneratedTree(int files = generated_files) {
        std::string pattern = (fs::temp_directory_path() / "vez-search-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = fs::canonical(pattern);
        std::mt19937 random(42);
        const char* words[] = {"int",    "return", "const",  "auto",   "std::string", "value",  "index", "count",
                               "buffer", "if",     "else",   "for",    "while",       "struct", "class", "namespace",
                               "void",   "size_t", "result", "error",  "handle",      "item",   "node",  "next"};
        const std::size_t per_file = generated_bytes / generated_files;
        for (int f = 0; f < files; ++f) {
            const fs::path dir = root_ / ("module" + std::to_string(f / 1000)) / ("part" + std::to_string(f / 100));
            if (f % 100 == 0) fs::create_directories(dir);
            std::string text;
            text.reserve(per_file + 100);
            int line = 0;
            while (text.size() < per_file) {
                text.append(static_cast<std::size_t>(line % 4) * 4, ' ');
                const int n = 3 + static_cast<int>(random() % 8);
                for (int w = 0; w < n; ++w) {
                    text += words[random() % std::size(words)];
                    text += w + 1 == n ? ";" : " ";
                }
                text += "  // line " + std::to_string(line++) + "\n";
            }
            if (f % 3000 == 1234) text += "auto marker = " + std::string(rare_literal) + ";\n";
            std::ofstream(dir / ("file" + std::to_string(f) + ".cpp"), std::ios::binary) << text;
        }
    }
    ~GeneratedTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    GeneratedTree(const GeneratedTree&) = delete;
    GeneratedTree& operator=(const GeneratedTree&) = delete;

    [[nodiscard]] const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

const fs::path& generated_root() {
    static const GeneratedTree tree;
    return tree.root();
}

// The whole folder holds more than the 64 MiB one search reads, so
// search_text stops there (truncated) while ripgrep reads it all; the LLVM
// headers below it fit within every limit.
const fs::path& header_root() {
    static const fs::path root = fs::canonical("/usr/include");
    return root;
}

const fs::path& llvm_header_root() {
    static const fs::path root = fs::canonical("/usr/include/llvm-14");
    return root;
}

using Clock = std::chrono::steady_clock;

using bench::median;

// One search_text call on the tree; false (and the benchmark skipped) on
// failure.
bool run_search_text(benchmark::State& state, const tools::Tool& tool, const tools::ToolWorkspace& workspace,
                     std::string_view query, bool is_regex) {
    json::Object arguments{{"query", query}, {"is_regex", is_regex}};
    auto outcome = tool.execute(workspace, std::move(arguments));
    if (!outcome) {
        state.SkipWithError(outcome.error().to_string().c_str());
        return false;
    }
    state.counters["matches"] = static_cast<double>(outcome->content.find("total_matches")->as_u64());
    state.counters["truncated"] = outcome->content.find("truncated")->as_bool() ? 1 : 0;
    return true;
}

// One ripgrep run over the same tree and query, its output thrown away.
bool run_ripgrep(benchmark::State& state, const fs::path& root, std::string_view query, bool is_regex) {
    std::vector<std::string> args{"rg", "--no-ignore", "--hidden", "-g", "!.git"};
    if (!is_regex) args.emplace_back("-F");
    args.emplace_back("-e");
    args.emplace_back(query);
    args.emplace_back(root.string());
    const auto run = bench::run_child(args);
    if (!run) {
        state.SkipWithError("rg could not be started");
        return false;
    }
    if (!bench::exited_with(*run, 1)) {
        state.SkipWithError("rg failed");
        return false;
    }
    return true;
}

// search_text and ripgrep in turn, each iteration one of each, so the two
// see the same machine; the counters give the median of each (ms) and the
// median of the per-pair ratios search_text / ripgrep.
void paired(benchmark::State& state, const fs::path& root, std::string_view query, bool is_regex) {
    // The slow-search log line would otherwise interleave with the table.
    spdlog::set_level(spdlog::level::warn);
    const auto tool = tools::make_search_text_tool();
    const tools::ToolWorkspace workspace{root, true};
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!run_search_text(state, *tool, workspace, query, is_regex)) return;
        const auto t1 = Clock::now();
        if (!run_ripgrep(state, root, query, is_regex)) return;
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
    }
    state.counters["search_text_ms"] = median(ours);
    state.counters["rg_ms"] = median(theirs);
    state.counters["ratio"] = median(ratios);
}

void search_text(benchmark::State& state, const fs::path& root, std::string_view query, bool is_regex) {
    spdlog::set_level(spdlog::level::warn);
    const auto tool = tools::make_search_text_tool();
    const tools::ToolWorkspace workspace{root, true};
    for (auto _ : state) {
        if (!run_search_text(state, *tool, workspace, query, is_regex)) return;
    }
}

void BM_Paired_GeneratedLiteral(benchmark::State& state) { paired(state, generated_root(), rare_literal, false); }
void BM_Paired_GeneratedRegex(benchmark::State& state) { paired(state, generated_root(), "XYZZY_[A-Z]+_TOKEN", true); }
void BM_Paired_HeadersLiteral(benchmark::State& state) { paired(state, header_root(), "EPOLLEXCLUSIVE", false); }
void BM_Paired_HeadersRegex(benchmark::State& state) {
    paired(state, header_root(), "EPOLL(EXCLUSIVE|WAKEUP)\\b", true);
}
void BM_Paired_LlvmHeadersLiteral(benchmark::State& state) { paired(state, llvm_header_root(), "EPOLLEXCLUSIVE", false); }
void BM_Paired_LlvmHeadersRegex(benchmark::State& state) {
    paired(state, llvm_header_root(), "getNum[A-Z][a-z]+Bundles\\(", true);
}

// The fixed cost of one search: ten small files.
void BM_SearchText_TenFiles(benchmark::State& state) {
    static const GeneratedTree tree(10);
    search_text(state, tree.root(), "needle", false);
}

// One 10 MB file of source-like lines, with a literal on a line now and
// then through it: search_text in-process against GNU grep (`grep -n -F`, a
// whole process), CPU seconds of each, in turn. Grep writes its lines to a
// file: with its output on /dev/null it would stop at the first match, as
// -q does, and read a few hundred KB of the file instead of all of it.
class TenMegabyteFile {
public:
    TenMegabyteFile() : folder_(0) {
        std::ofstream(root() / "big.cpp", std::ios::binary) << bench::ten_megabyte_source_text();
    }

    [[nodiscard]] const fs::path& root() const { return folder_.root(); }
    // Where grep's lines go: outside the searched folder.
    [[nodiscard]] fs::path grep_output() const { return output_.root() / "grep-output.txt"; }

private:
    GeneratedTree folder_;  // of no generated files: only the folder
    GeneratedTree output_{0};
};

// Each round is one call as the first of a turn (after the end of turn's
// release of free memory) and one as a later call of the same turn, then
// grep; the row pairs the later call with grep, the note gives the first.
void BM_Ratio_SearchTenMegabyteFile(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    static const TenMegabyteFile file;
    const auto tool = tools::make_search_text_tool();
    const tools::ToolWorkspace workspace{file.root(), true};
    const std::vector<std::string> grep{"grep", "-n", "-F", "-e", std::string(rare_literal),
                                        (file.root() / "big.cpp").string()};
    const auto search_cpu = [&]() -> std::optional<double> {
        const double before = bench::process_cpu_seconds();
        if (!run_search_text(state, *tool, workspace, rare_literal, false)) return std::nullopt;
        return bench::process_cpu_seconds() - before;
    };
    bench::Paired pairs;
    std::vector<double> first_calls;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            platform::release_free_memory();
            const auto first = search_cpu();
            const auto later = first ? search_cpu() : std::nullopt;
            if (!later) return;
            auto theirs = bench::run_child(grep, "/dev/null", file.grep_output());
            if (!theirs || !bench::exited_with(*theirs, 0)) {
                state.SkipWithError("grep failed");
                return;
            }
            first_calls.push_back(*first);
            pairs.add(*later, theirs->cpu_seconds);
        }
    }
    state.counters["first_call_of_turn"] = bench::median(first_calls);
    const std::string note = "first call of a turn: " + std::to_string(bench::median(first_calls) * 1e3) + " ms CPU";
    bench::report(state, pairs,
                  {"search_text, one 10 MB file, literal, a later call of a turn (agent's allocator settings)",
                   "GNU grep -n -F", "s CPU", "<= 1.5x", note});
}
BENCHMARK(BM_Ratio_SearchTenMegabyteFile)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SearchText_TenFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Paired_GeneratedLiteral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Paired_GeneratedRegex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Paired_HeadersLiteral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Paired_HeadersRegex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Paired_LlvmHeadersLiteral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Paired_LlvmHeadersRegex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
