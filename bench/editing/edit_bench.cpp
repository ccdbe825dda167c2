// Editing a large file: the edit_file tool on a 50,000-line source file
// (arguments, path guard, read, hash, replace, diff, atomic write, result
// JSON), the engine alone with one and with a hundred edits, beside the
// floor of the same file's plain read, hash and atomic write; and the line
// diff alone on a few shapes of change.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "editing/apply.hpp"
#include "editing/atomic_replace.hpp"
#include "editing/content_hash.hpp"
#include "editing/line_diff.hpp"
#include "editing/regular_file.hpp"
#include "platform/beneath.hpp"
#include "tools/edit_file.hpp"

namespace {

namespace fs = std::filesystem;

// The edits below rely on this size: the highest item number they look for is 99 x 499 + 7 =
// 49,408, so a file with fewer lines than that would lack some of their targets.
constexpr int kLines = 50'000;

// Owns a fresh temporary directory for one benchmark run and removes it with its contents on
// destruction, including when the run stops early on an error.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vez-edit-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets the string's mutable
        // buffer and why the pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Resolves symbolic links, so the stored path is the real one even where the temporary
        // directory is reached through a link.
        path_ = fs::canonical(pattern);
    }
    ~BenchFolder() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing a filesystem error,
        // which must not escape a destructor.
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Source-like lines, each unique (the line number is in it), about 55 bytes.
std::string source_file(int lines) {
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * 56);
    for (int i = 0; i < lines; ++i) {
        // The comma after the number matters to the searches below: "item_7," matches one line,
        // while "item_7" would also match item_70 and item_700.
        text += "    total += compute_value(item_" + std::to_string(i) + ", options); // step\n";
    }
    return text;
}

void write_text(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<const platform::BeneathRoot> open_root(const fs::path& root) {
    auto opened = platform::BeneathRoot::open(root);
    if (!opened) std::abort();
    // Shared ownership lets the resolver and each target it hands out hold the same opened root.
    return std::make_shared<const platform::BeneathRoot>(std::move(*opened));
}

editing::EditEnvironment environment(const fs::path& root) {
    // The root is opened once, when the capture is initialised, and not on each call. The edits
    // therefore share one handle, and opening it stays outside the timed loop.
    return {.resolve = [root, beneath = open_root(root)](std::string_view requested) -> std::optional<editing::FileTarget> {
        return editing::FileTarget{beneath, std::string(requested), root / requested};
    }};
}

// Alternates between two versions of the file, so every iteration is a real
// edit with a known expected hash.
void edit_loop(benchmark::State& state, std::vector<records::TextReplacement> forward) {
    BenchFolder folder;
    const std::string original = source_file(kLines);
    write_text(folder.path() / "big.cpp", original);

    std::vector<records::TextReplacement> backward;
    std::string edited = original;
    for (const auto& edit : forward) {
        // Applies the edits in order to a running copy, giving the text the file should hold after
        // the forward request. Each old text must be present: a failed find returns npos, and
        // replace would then throw out_of_range.
        edited.replace(edited.find(edit.old_text), edit.old_text.size(), edit.new_text);
        // The reverse edit swaps the two texts, so each new text must also be unique in the edited
        // file for the way back to hit the same place.
        backward.push_back({edit.new_text, edit.old_text});
    }
    // Each request expects the hash of the state the other one leaves behind. Hashing both
    // versions here keeps that work out of the loop.
    const records::FileEditRequest there{"big.cpp", editing::content_hash(original), forward};
    const records::FileEditRequest back{"big.cpp", editing::content_hash(edited), backward};
    const editing::EditEnvironment env = environment(folder.path());

    bool forward_next = true;
    std::uint64_t changed_lines = 0;
    for (auto _ : state) {
        auto result = editing::apply_file_edit(env, forward_next ? there : back);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            break;
        }
        changed_lines = result->lines_added + result->lines_removed;
        benchmark::DoNotOptimize(result);
        // Flipped only after a successful edit, so the next request matches what is now on disk.
        forward_next = !forward_next;
    }
    state.counters["changed_lines"] = static_cast<double>(changed_lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(original.size()));
}

void BM_EditFile_OneLine(benchmark::State& state) {
    edit_loop(state, {{"item_25000,", "item_25000_renamed,"}});
}

void BM_EditFile_HundredSpreadEdits(benchmark::State& state) {
    std::vector<records::TextReplacement> edits;
    for (int i = 0; i < 100; ++i) {
        // Spreads the targets over the file: 7, 506, 1005 and so on up to 49,408. For 506 the edit
        // turns "item_506," into "renamed_item_506, extra".
        const std::string key = "item_" + std::to_string(i * 499 + 7) + ",";
        edits.push_back({key, "renamed_" + key + " extra"});
    }
    edit_loop(state, std::move(edits));
}

// The whole tool call, as the dispatcher makes it.
void BM_EditFileTool_OneLine(benchmark::State& state) {
    BenchFolder folder;
    const std::string original = source_file(kLines);
    write_text(folder.path() / "big.cpp", original);
    std::string edited = original;
    // 11 is the length of "item_25000,"; the comma is part of the replaced text and is put back by
    // the new one.
    edited.replace(edited.find("item_25000,"), 11, "item_25000_renamed,");
    auto arguments = [](std::string_view hash, std::string_view old_text, std::string_view new_text) {
        return json::Value(json::Object{
            {"path", "big.cpp"},
            {"expected_hash", hash},
            {"edits", json::Array{json::Object{{"old_text", old_text}, {"new_text", new_text}}}}});
    };
    // As in edit_loop, the two argument sets undo each other. They are built once, so the loop
    // times the tool's handling of the JSON and not its construction.
    const json::Value there = arguments(editing::content_hash(original), "item_25000,", "item_25000_renamed,");
    const json::Value back = arguments(editing::content_hash(edited), "item_25000_renamed,", "item_25000,");
    const tools::ToolHandle tool = tools::make_edit_file_tool();
    const tools::ToolWorkspace workspace{folder.path(), true};

    bool forward_next = true;
    for (auto _ : state) {
        auto result = tool->execute_in_context(workspace, forward_next ? there : back, {});
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
        forward_next = !forward_next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(original.size()));
}

// What any whole-file replacement pays: read, hash, write a temporary file
// and rename it. The edit's own work is what it adds to this.
void BM_ReadHashReplaceFloor(benchmark::State& state) {
    BenchFolder folder;
    write_text(folder.path() / "big.cpp", source_file(kLines));
    const editing::FileTarget target{open_root(folder.path()), "big.cpp", folder.path() / "big.cpp"};
    for (auto _ : state) {
        // The bytes just read are written back unchanged, so each iteration starts from the same
        // content and needs no second version of the file.
        auto bytes = editing::read_regular_file(*target.root, target.relative, editing::kMaxEditedFileBytes);
        benchmark::DoNotOptimize(editing::content_hash(*bytes));
        if (!editing::write_file_atomically(target, *bytes)) state.SkipWithError("write failed");
    }
}

void diff_loop(benchmark::State& state, int every_nth_changed) {
    const std::string before = source_file(kLines);
    std::string after;
    // The replacement line is 15 bytes, shorter than any source line, so the changed text never
    // outgrows this reservation.
    after.reserve(before.size() + 1024);
    int line = 0;
    for (const std::string_view text : editing::split_lines(before)) {
        if (every_nth_changed > 0 && line % every_nth_changed == 0) {
            after += "    changed();\n";
        } else {
            after += text;
        }
        ++line;
    }
    for (auto _ : state) {
        // Both texts are ready before the loop and no file is touched, so only the comparison and
        // its description are timed.
        auto change = editing::describe_change(before, after, "big.cpp", editing::kDiffByteCap);
        benchmark::DoNotOptimize(change);
    }
}

void BM_Diff_OnePercentChanged(benchmark::State& state) { diff_loop(state, 100); }
void BM_Diff_EveryLineChanged(benchmark::State& state) { diff_loop(state, 1); }

}  // namespace

// Without UseRealTime the library picks the iteration count from CPU time, so time spent waiting
// for the disk shows in the wall column but does not shorten the run.
BENCHMARK(BM_EditFileTool_OneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditFile_OneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditFile_HundredSpreadEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHashReplaceFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff_OnePercentChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff_EveryLineChanged)->Unit(benchmark::kMillisecond);
