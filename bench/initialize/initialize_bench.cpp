// `initialize` on a large storage root: 1,000 sessions of 1,000 events each
// (about 0.3 GB of journals). Every journal is read and verified, references
// gathered, turns checked, the queue rebuilt and the audit replayed, so this
// is the agent's start-up cost for a heavily used root. It runs in turn
// with `cat` of the same files to /dev/null (the page cache is warm for
// both after the first round); wall seconds.
//
// Memory: how far this process's resident memory peaks above where it
// stood before `initialize` (free memory handed back first, so each round
// starts alike), against the largest journal's size: start-up should hold
// about the journals being read at one time, not all of them.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/session_records.hpp"
#include "server/dispatcher.hpp"
#include "support/paired.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 1000;
constexpr int kEventsPerSession = 1000;

// Each session: turns of a user message, a start, assistant text and tool
// exchanges, and an end; no turn is left open, so every run reads and
// writes the same.
const char* kind_at(int index) {
    switch (index % 10) {
        case 0: return "user_message";
        case 1: return "turn_started";
        case 9: return "turn_completed";
        default: return index % 2 == 0 ? "assistant_message" : "tool_exchange";
    }
}

class LargeRoot {
public:
    LargeRoot() {
        std::string pattern = (fs::temp_directory_path() / "vez-initialize-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        json::Object payload;
        payload.set("content", std::string(200, 'a'));
        payload.set("tool_call_id", "call_0123456789");
        payload.set("status", "ok");
        const json::Value content(std::move(payload));
        for (int s = 0; s < kSessions; ++s) {
            records::SessionMetadata meta;
            meta.format_version = 1;
            meta.session_id = "sess-1700000000000-" + std::to_string(s);
            meta.title = "Session " + std::to_string(s);
            meta.created_at = 1700000000000 + static_cast<std::uint64_t>(s);
            meta.updated_at = meta.created_at;
            meta.status = records::SessionStatus::Idle;
            const fs::path folder = path_ / "sessions" / meta.session_id;
            fs::create_directories(folder);
            std::ofstream(folder / "metadata.json") << meta.serialize_pretty();
            std::ofstream journal(folder / "events.jsonl", std::ios::binary);
            std::size_t journal_bytes = 0;
            for (int e = 0; e < kEventsPerSession; ++e) {
                records::SessionEvent event;
                event.seq_num = static_cast<std::uint64_t>(e) + 1;
                event.format_version = 1;
                event.event_kind = kind_at(e);
                event.session_id = meta.session_id;
                event.turn_id = "turn-" + std::to_string(e / 10);
                event.timestamp = meta.created_at + static_cast<std::uint64_t>(e);
                event.payload = content;
                const std::string line = event.serialize();
                journal << line << '\n';
                journal_bytes += line.size() + 1;
            }
            bytes_ += journal_bytes;
            largest_ = std::max(largest_, journal_bytes);
        }
    }
    ~LargeRoot() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    LargeRoot(const LargeRoot&) = delete;
    LargeRoot& operator=(const LargeRoot&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    [[nodiscard]] std::size_t largest_journal() const { return largest_; }

private:
    fs::path path_;
    std::size_t bytes_ = 0;
    std::size_t largest_ = 0;
};

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
double status_bytes(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) * 1024.0;
    }
    return 0;
}

// Starts counting the peak resident set afresh from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const LargeRoot& large_root() {
    static const LargeRoot root;
    return root;
}

json::Value initialize_params(const LargeRoot& root) {
    return json::Value(json::Object{
        {"client_name", "bench"}, {"client_version", "1"}, {"storage_root", root.path().string()}});
}

// One `initialize` of a fresh server on the root: its wall seconds, or
// nothing (and the benchmark skipped) when it fails.
std::optional<double> initialize(benchmark::State& state, const LargeRoot& root) {
    server::ServerState server_state;
    const json::Value params = initialize_params(root);
    const auto start = std::chrono::steady_clock::now();
    auto answer = server::handle_request(server_state, protocol::ProtocolRequest{"1", "initialize", params});
    const double seconds = bench::seconds_since(start);
    const auto& response = std::get<protocol::ProtocolResponse>(answer->payload);
    if (response.error) {
        state.SkipWithError(response.error->message.c_str());
        return std::nullopt;
    }
    return seconds;
}

void BM_Ratio_InitializeLargeRoot(benchmark::State& state) {
    const LargeRoot& root = large_root();
    std::vector<std::string> cat{"cat"};
    for (const auto& entry : fs::directory_iterator(root.path() / "sessions")) {
        cat.push_back((entry.path() / "metadata.json").string());
        cat.push_back((entry.path() / "events.jsonl").string());
    }
    // The trace and diagnostic lines go to standard error; keep them out of
    // the figures' output.
    std::fflush(stderr);
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            const auto ours = initialize(state, root);
            if (!ours) return;
            auto theirs = bench::run_child(cat);
            if (!theirs || !bench::exited_with(*theirs, 0)) {
                state.SkipWithError("cat failed");
                return;
            }
            pairs.add(*ours, theirs->wall_seconds);
        }
    }
    state.counters["journal_MB"] = static_cast<double>(root.bytes()) / 1e6;
    state.counters["events"] = static_cast<double>(kSessions) * kEventsPerSession;
    bench::report(state, pairs, {"initialize, 1,000 sessions x 1,000 events", "cat of the same files to /dev/null",
                                 "s", "<= 2x"});
}
BENCHMARK(BM_Ratio_InitializeLargeRoot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_InitializeMemory(benchmark::State& state) {
    const LargeRoot& root = large_root();
    std::fflush(stderr);
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            // Memory the previous round freed goes back first, so that every
            // round starts from the same footing.
            ::malloc_trim(0);
            const double before = status_bytes("VmRSS:");
            reset_peak();
            if (!initialize(state, root)) return;
            pairs.add((status_bytes("VmHWM:") - before) / 1e6, static_cast<double>(root.largest_journal()) / 1e6);
        }
    }
    const std::string note = "all journals: " + std::to_string(static_cast<double>(root.bytes()) / 1e6) + " MB";
    bench::report(state, pairs,
                  {"initialize, 1,000 sessions x 1,000 events: peak RSS growth", "the largest journal", "MB",
                   "near the largest journal, not the sum", note});
}
BENCHMARK(BM_Ratio_InitializeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
