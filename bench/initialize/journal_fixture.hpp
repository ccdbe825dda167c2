#pragma once
// A storage root of many sessions whose journals are copies of one the
// agent itself wrote: the real executable runs one 3-step `read_file` turn
// against the scripted model server, and that journal is cloned, 48 turns
// to a session, with every id rewritten per copy (session, turn, queue,
// launch and tool-call ids), so that no two sessions or turns share one.
//
//   bench::JournalFixture root;              // runs the turn
//   root.grow_to(1000);                      // 1,000 sessions of 1,008 events
//   root.grow_to(3000);                      // 2,000 more, the first kept

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace bench {

class JournalFixture {
public:
    // How many copies of the turn make one session's journal.
    static constexpr int kTurnsPerSession = 48;

    // Runs the turn; aborts when the agent cannot.
    JournalFixture();

    // Adds sessions until the root holds `sessions` of them.
    void grow_to(int sessions);

    // Writes session `session` into the storage root `root` (not the
    // fixture's own) with `turns` copies of the turn; returns its id and the
    // size of its journal.
    [[nodiscard]] std::pair<std::string, std::size_t> write_session(const std::filesystem::path& root, int session,
                                                                    int turns) const;

    [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "root"; }
    // Where the agent started for the fixture keeps its home and temporary files.
    [[nodiscard]] std::filesystem::path environment() const { return dir_.path() / "env"; }
    [[nodiscard]] int sessions() const { return sessions_; }
    [[nodiscard]] std::size_t events_per_session() const { return turn_.size() * kTurnsPerSession; }
    // Every journal and metadata file of the root, and their total size.
    [[nodiscard]] const std::vector<std::string>& files() const { return files_; }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }

private:
    test_support::TempDir dir_{"vez-initialize-bench"};
    std::vector<std::string> turn_;  // the journal lines of the turn, as the agent wrote them
    int sessions_ = 0;
    std::vector<std::string> files_;
    std::size_t bytes_ = 0;
};

}  // namespace bench
