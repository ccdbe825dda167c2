#pragma once
// The journals of the long-session benchmarks, in two shapes:
//
// - checkpointed: turns of one 100 KB `read_file` step, with a compaction
//   checkpoint after every second turn holding a summary and the last
//   turn's exchange, as compaction would leave it;
// - small turns: turns of one ~8 KB `read_file` step and no checkpoint (a
//   history from before compaction, or one that never needed it).
//
// A journal is cloned from one the agent wrote itself against the scripted
// model server, with every turn and tool-call id rewritten per copy and the
// sequence numbers renumbered.
//
//   for_each_journal([](const JournalRow& row) {               // runs the agent once a shape
//       double anchor = simdjson_pass(row.journal);              // the rows' anchor
//       write_journal(row.source, row.journal, 200 * kMegabyte, true);  // written afresh
//   });

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_records.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace bench::long_session {

namespace fs = std::filesystem;

// The ids of the recorded turn and its tool call; the copy numbered n
// carries numbered(kTurnId, n) and numbered(kCallId, n).
inline constexpr std::string_view kTurnId = "tbench-00000000";
inline constexpr std::string_view kCallId = "cbench-00000000";
inline constexpr std::size_t kMegabyte = 1000 * 1000;

// VEZ_BENCH_LONG_SESSION_ROUNDS="9" runs more rounds, for a steadier median
// on a busy machine.
int rounds();
// VEZ_BENCH_LONG_SESSION_MB="200" runs only the sizes it lists.
std::vector<int> sizes();
// VEZ_BENCH_BASELINE_AGENT names another build of the executable (an older
// commit's, say) to run in the same rounds, alternately first and second.
std::optional<fs::path> baseline_agent();

// Ends the run with the reason on standard error.
[[noreturn]] void give_up(const std::string& why);

// The scripted answers of one turn: `steps` steps each reading "file.txt",
// then a final answer.
std::vector<test_support::ScriptedResponse> one_read_turn(int steps);
// The parameters of a `turn/start` in the session.
std::string start_params(const std::string& session, std::string_view turn_id, const fs::path& workspace);

// A root with one session holding one real turn; its folder and journal lines.
struct Source {
    test_support::TempDir dir{"vez-long-session-bench"};
    std::string session;
    std::vector<std::string> turn;  // the journal's lines after the turn
    fs::path workspace;
};
// Runs the agent through one turn of `steps` steps each reading a file of
// `file_bytes`, and keeps the journal it wrote.
void record_turn(Source& source, std::size_t file_bytes, int steps = 1);

// `id` (kTurnId or kCallId) as the copy numbered `copy` carries it.
std::string numbered(std::string_view id, std::size_t copy);

// Writes the session's journal: copies of the turn until `bytes`, with a
// checkpoint after every second copy when asked. It is synchronised before
// any agent reads it: the agent's first durable append would otherwise
// write back all of it, as no long session's journal needs.
void write_journal(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints);

// One journal of a row: its shape, its size as asked and as written.
struct JournalRow {
    bool checkpoints = false;
    int megabytes = 0;
    double journal_mb = 0;
    const Source& source;
    fs::path root;     // the storage root
    fs::path journal;  // the session's journal in it
};
// For each shape (checkpointed first) and each size sizes() lists: records
// the shape's turn once, writes the journal of that size and hands it on.
void for_each_journal(const std::function<void(const JournalRow& row)>& each);

// CPU seconds of one simdjson DOM parse of every line of the file, in this
// thread.
double simdjson_pass(const fs::path& path);

}  // namespace bench::long_session
