// `initialize` on a large storage root: 1,000 sessions of 1,000 events each
// (about 0.3 GB of journals). Every journal is read and verified, references
// gathered, turns checked, the queue rebuilt and the audit replayed, so this
// is the agent's start-up cost for a heavily used root. It runs in turn
// with `cat` of the same files to /dev/null (the page cache is warm for
// both after the first round); wall seconds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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
            for (int e = 0; e < kEventsPerSession; ++e) {
                records::SessionEvent event;
                event.seq_num = static_cast<std::uint64_t>(e) + 1;
                event.format_version = 1;
                event.event_kind = kind_at(e);
                event.session_id = meta.session_id;
                event.turn_id = "turn-" + std::to_string(e / 10);
                event.timestamp = meta.created_at + static_cast<std::uint64_t>(e);
                event.payload = content;
                journal << event.serialize() << '\n';
                bytes_ += event.serialize().size() + 1;
            }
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

private:
    fs::path path_;
    std::size_t bytes_ = 0;
};

void BM_Ratio_InitializeLargeRoot(benchmark::State& state) {
    static const LargeRoot root;
    const json::Value params(json::Object{
        {"client_name", "bench"}, {"client_version", "1"}, {"storage_root", root.path().string()}});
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
            double ours = 0;
            {
                server::ServerState server_state;
                const auto start = std::chrono::steady_clock::now();
                auto answer =
                    server::handle_request(server_state, protocol::ProtocolRequest{"1", "initialize", params});
                ours = bench::seconds_since(start);
                const auto& response = std::get<protocol::ProtocolResponse>(answer->payload);
                if (response.error) {
                    state.SkipWithError(response.error->message.c_str());
                    return;
                }
            }
            auto theirs = bench::run_child(cat);
            if (!theirs || !bench::exited_with(*theirs, 0)) {
                state.SkipWithError("cat failed");
                return;
            }
            pairs.add(ours, theirs->wall_seconds);
        }
    }
    state.counters["journal_MB"] = static_cast<double>(root.bytes()) / 1e6;
    state.counters["events"] = static_cast<double>(kSessions) * kEventsPerSession;
    bench::report(state, pairs, {"initialize, 1,000 sessions x 1,000 events", "cat of the same files to /dev/null",
                                 "s", "<= 2x"});
}
BENCHMARK(BM_Ratio_InitializeLargeRoot)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
