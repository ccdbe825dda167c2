// Every file tool, run again and again while another thread keeps swapping
// a workspace folder with a symbolic link to a folder outside the
// workspace. Whatever the timing, nothing outside is read, written or
// created.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <thread>

#include "editing/content_hash.hpp"
#include "support/files.hpp"
#include "tools/registry.hpp"
#include "unit/tools/workspace_fixture.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 200;

// Everything below a folder, path to content ("/" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files[entry.path().lexically_relative(folder)] =
            entry.is_directory() ? std::string("/") : test_support::read_bytes(entry.path());
    }
    return files;
}

// The paths that are new, gone or changed.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [path, content] : after) {
        const auto it = before.find(path);
        if (it == before.end() || it->second != content) out.push_back(path);
    }
    for (const auto& [path, content] : before) {
        if (!after.contains(path)) out.push_back(path);
    }
    return out;
}

struct Probe {
    std::string_view tool;
    std::function<std::string(int round)> arguments;
};

class SwappedFolder : public testing::WorkspaceTest {
protected:
    SwappedFolder() {
        // The same names inside and outside. Outside: secrets, a name that
        // exists only there, and files that look exactly like the ones the
        // edits expect, so an edit that strayed there would pass its hash
        // check and write.
        for (const fs::path& folder : {root_ / "d", outside_.path()}) {
            const bool inside = folder != outside_.path();
            fs::create_directories(folder / "sub");
            test_support::write_bytes(folder / "f.txt", inside ? "inside\n" : "SECRET\n");
            test_support::write_bytes(folder / "sub" / "g.txt", inside ? "inside\n" : "SECRET\n");
            if (!inside) test_support::write_bytes(folder / "sub" / "only_outside.txt", "SECRET\n");
            for (int k = 0; k < kRounds; ++k) {
                for (const std::string name : {"e_", "a_"}) {
                    test_support::write_bytes(folder / (name + std::to_string(k) + ".txt"), "before\n");
                }
            }
        }
        // An absolute link: the form a guard that resolves links by text
        // follows most readily.
        fs::create_directory_symlink(outside_.path(), root_ / "d_swap");
    }

    test_support::TempDir outside_{"vez-outside"};
};

TEST_F(SwappedFolder, NothingOutsideIsReadWrittenOrCreated) {
    const std::string before_hash = editing::content_hash("before\n");
    const auto edit = [&](std::string_view prefix, int k) {
        return R"({"path":"d/)" + std::string(prefix) + std::to_string(k) + R"(.txt","expected_hash":")" + before_hash +
               R"(","edits":[{"old_text":"before","new_text":"after"}]})";
    };
    const auto fixed = [](std::string_view arguments) { return [arguments](int) { return std::string(arguments); }; };
    const std::vector<Probe> probes{
        {"read_file", fixed(R"({"path":"d/f.txt"})")},
        {"read_files", fixed(R"({"requests":[{"path":"d/f.txt"},{"path":"d/sub/g.txt"}]})")},
        {"list_files", fixed(R"({"path":"d/sub","max_depth":2})")},
        // The query must not spell the secret, or every result would.
        {"search_text", fixed(R"({"query":"SECRE[T]","is_regex":true,"path_pattern":"d/sub"})")},
        {"write_file", [](int k) { return R"({"path":"d/w_)" + std::to_string(k) + R"(.txt","content":"x"})"; }},
        {"edit_file", [&](int k) { return edit("e_", k); }},
        {"apply_edits", [&](int k) { return R"({"files":[)" + edit("a_", k) + "]}"; }},
        {"run_command",
         [](int k) { return R"({"command":"touch","args":["c_)" + std::to_string(k) + R"(.txt"],"cwd":"d"})"; }},
    };
    const auto outside_before = snapshot(outside_.path());
    const ToolRegistry registry = ToolRegistry::with_builtin_tools();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> swaps{0};
    const std::string folder = (root_ / "d").string();
    const std::string link = (root_ / "d_swap").string();
    std::jthread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
    });

    // Each tool runs on its own thread, as the dispatcher runs read-only
    // calls side by side.
    struct Tally {
        int succeeded = 0;
        int leaked = 0;
        std::string first_leak;
    };
    std::vector<Tally> tallies(probes.size());
    {
        std::vector<std::jthread> callers;
        for (std::size_t p = 0; p < probes.size(); ++p) {
            callers.emplace_back([&, p] {
                const Tool& tool = *registry.get(probes[p].tool);
                Tally& tally = tallies[p];
                for (int k = 0; k < kRounds; ++k) {
                    const auto outcome = run(tool, probes[p].arguments(k));
                    if (!outcome) continue;
                    ++tally.succeeded;
                    const std::string shown = json::write_compact(outcome->content);
                    if (shown.find("SECRET") != std::string::npos || shown.find("only_outside") != std::string::npos) {
                        if (tally.leaked++ == 0) tally.first_leak = shown.substr(0, 300);
                    }
                }
            });
        }
    }
    stop = true;
    swapper.join();

    EXPECT_GT(swaps.load(), 0u);
    for (std::size_t p = 0; p < probes.size(); ++p) {
        EXPECT_EQ(tallies[p].leaked, 0) << probes[p].tool << ": " << tallies[p].first_leak;
        // The swaps refuse many calls, but not all of them: every tool
        // really worked on the folder.
        EXPECT_GT(tallies[p].succeeded, 0) << probes[p].tool;
    }
    EXPECT_EQ(differences(outside_before, snapshot(outside_.path())), std::vector<std::string>{});
}

}  // namespace
}  // namespace tools
