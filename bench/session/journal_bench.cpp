// Journal append with and without synchronisation, and reading back a long
// journal (what start-up recovery does for every session).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "session/store.hpp"
#include "support/paired.hpp"

namespace {

namespace fs = std::filesystem;

// A private storage root in the build's temporary folder, removed afterwards.
class BenchRoot {
public:
    BenchRoot() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_
        // takes the pattern only once it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "vez-journal-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~BenchRoot() {
        // With an error_code, remove_all reports a failed removal there instead of throwing; an
        // exception leaving a destructor would end the whole run.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

json::Value typical_payload() {
    json::Object payload;
    payload.set("content", std::string(200, 'a'));
    payload.set("tool_call_id", "call_0123456789");
    payload.set("status", "ok");
    return json::Value(std::move(payload));
}

void append_loop(benchmark::State& state, bool durable) {
    BenchRoot root;
    auto store = session::SessionStore::open(root.path());
    auto meta = store->create_session("bench");
    const json::Value payload = typical_payload();
    // Store, session and payload are made before the loop, so their cost is not timed. Each
    // iteration appends to the same session, so its journal grows through the run.
    for (auto _ : state) {
        auto event = store->append_event(meta->session_id, "tool_exchange", std::string("turn-1"), payload, durable);
        if (!event) state.SkipWithError(event.error().to_string().c_str());
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AppendRoutine(benchmark::State& state) { append_loop(state, false); }
void BM_AppendDurable(benchmark::State& state) { append_loop(state, true); }
BENCHMARK(BM_AppendRoutine);
BENCHMARK(BM_AppendDurable);

// One append against the bare system calls it cannot do without: the same
// line written with write() (and, for a durable append, fsync()) to a file
// beside the journal. Rounds of `batch` appends alternate with rounds of
// `batch` bare writes; the figures are per call, in microseconds.
void append_against_write(benchmark::State& state, bool durable, int batch, int rounds) {
    BenchRoot root;
    auto store = session::SessionStore::open(root.path());
    auto meta = store->create_session("bench");
    const json::Value payload = typical_payload();
    // The line is serialised once, ahead of the rounds, so the bare side pays for its system calls
    // alone.
    const std::string line = [&] {
        records::SessionEvent event;
        event.seq_num = 1;
        event.format_version = 1;
        event.event_kind = "tool_exchange";
        event.session_id = meta->session_id;
        event.turn_id = "turn-1";
        event.timestamp = 1765700000000;
        event.payload = payload;
        return event.serialize() + "\n";
    }();
    // The file sits in the session's own folder, so both sides write in the same place.
    // create_session has to come first, since O_CREAT makes the file but not its parent folders.
    const fs::path bare = root.path() / "sessions" / meta->session_id / "bare.jsonl";
    const int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the anchor file");
        return;
    }
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The reported figures come from these clock readings, not from the benchmark
            // library's own timer, which covers both sides together.
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < batch; ++i) {
                auto event = store->append_event(meta->session_id, "tool_exchange", std::string("turn-1"), payload,
                                                 durable);
                if (!event) {
                    state.SkipWithError(event.error().to_string().c_str());
                    ::close(fd);
                    return;
                }
            }
            // Seconds become microseconds per append: a round of 200 that takes 0.004 s gives
            // 0.004 * 1e6 / 200 = 20.
            const double agent = bench::seconds_since(start) * 1e6 / batch;
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < batch; ++i) {
                if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
                // The sync is inside the loop, one per line; a single sync per round would spread
                // its cost over the batch.
                if (durable && ::fsync(fd) != 0) std::abort();
            }
            pairs.add(agent, bench::seconds_since(start) * 1e6 / batch);
        }
    }
    ::close(fd);
    // The goals are text for the label and nothing here checks them: the durable one is a ratio to
    // the anchor, the routine one a time per append.
    if (durable) {
        bench::report(state, pairs, {"durable journal append", "write()+fsync() of the same line", "us", "<= 1.2x"});
    } else {
        bench::report(state, pairs, {"routine journal append", "write() of the same line", "us", "<= 50 us"});
    }
}

// 15 rounds of 200 make 3,000 appends and as many bare writes; the durable run makes 150 of each.
// With an odd number of rounds each median is a measured value, not an average of two.
void BM_Ratio_AppendRoutine(benchmark::State& state) { append_against_write(state, false, 200, 15); }
void BM_Ratio_AppendDurable(benchmark::State& state) { append_against_write(state, true, 10, 15); }
// One iteration already holds all 15 rounds; a second would add 15 more to the same pairs. The
// millisecond unit applies to the library's time, not to the two medians, which are in
// microseconds.
BENCHMARK(BM_Ratio_AppendRoutine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_AppendDurable)->Iterations(1)->Unit(benchmark::kMillisecond);

// A session whose journal holds `count` events, written straight to the file.
struct LongJournal {
    // Members are destroyed in reverse order, so root, declared first, removes the folder only
    // after the store is gone.
    BenchRoot root;
    std::optional<session::SessionStore> store;
    std::string session_id;
    std::size_t bytes = 0;

    explicit LongJournal(std::size_t count) {
        auto opened = session::SessionStore::open(root.path());
        store.emplace(std::move(*opened));
        session_id = store->create_session("long")->session_id;
        // Opening for output truncates, so the file holds just the lines written below. The stream
        // is local, so it is flushed and closed when the constructor ends, before a benchmark
        // reads the journal.
        std::ofstream out(root.path() / "sessions" / session_id / "events.jsonl", std::ios::binary);
        records::SessionEvent event;
        event.format_version = 1;
        event.event_kind = "tool_exchange";
        event.session_id = session_id;
        event.turn_id = "turn-1";
        event.timestamp = 1765700000000;
        event.payload = typical_payload();
        for (std::size_t i = 1; i <= count; ++i) {
            // Sequence numbers run from 1 to count without a gap; the rest of the event is the
            // same in every line.
            event.seq_num = i;
            const std::string line = event.serialize() + "\n";
            bytes += line.size();
            out << line;
        }
    }
};

constexpr std::size_t kLongJournal = 100'000;

void BM_LoadVerified100k(benchmark::State& state) {
    LongJournal journal(kLongJournal);
    for (auto _ : state) {
        auto events = journal.store->load_events_verified(journal.session_id);
        // Checking the size keeps a read that stopped early from passing as a fast one.
        if (!events || events->size() != kLongJournal) state.SkipWithError("strict read failed");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal.bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLongJournal));
}

void BM_LoadLenient100k(benchmark::State& state) {
    LongJournal journal(kLongJournal);
    for (auto _ : state) {
        auto events = journal.store->load_events(journal.session_id);
        if (!events || events->events.size() != kLongJournal) state.SkipWithError("lenient read failed");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal.bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLongJournal));
}

// The next sequence number comes from the journal's tail, so appending to a
// long journal should cost what appending to a short one does.
void BM_AppendTo100k(benchmark::State& state) {
    // The journal is built once, outside the timing, and keeps what the loop appends, so it starts
    // at 100,000 events and gets longer with the iterations.
    LongJournal journal(kLongJournal);
    const json::Value payload = typical_payload();
    for (auto _ : state) {
        auto event = journal.store->append_routine_event(journal.session_id, "tool_exchange", std::nullopt, payload);
        if (!event) state.SkipWithError(event.error().to_string().c_str());
        benchmark::DoNotOptimize(event);
    }
}

BENCHMARK(BM_LoadVerified100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLenient100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendTo100k);

}  // namespace
