// What the store remembers between calls: appends move a session's
// updated_at without rewriting metadata.json, which is written later; what
// other writers change on disk is still seen.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "platform/open_file.hpp"
#include "session/paths.hpp"
#include "session/session_cache.hpp"
#include "session/store.hpp"
#include "session/store_io.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::SessionStore;
using namespace session_test;

class StoreCacheTest : public ::testing::Test {
protected:
    void SetUp() override { store_.emplace(open()); }
    // A store reading the test's clock.
    SessionStore open() {
        auto store = SessionStore::open(root_.path());
        EXPECT_TRUE(store) << store.error().to_string();
        store->set_clock_for_testing(&clock_);
        return std::move(*store);
    }
    std::string create(SessionStore& store, std::string_view title) {
        auto meta = store.create_session(title);
        EXPECT_TRUE(meta) << meta.error().to_string();
        return meta->session_id;
    }
    std::vector<std::string> listed(SessionStore& store) {
        std::vector<std::string> ids;
        auto sessions = store.list_sessions();
        EXPECT_TRUE(sessions) << sessions.error().to_string();
        if (sessions) {
            for (const auto& m : *sessions) ids.push_back(m.session_id);
        }
        return ids;
    }
    std::uint64_t updated_at_in_file(const std::string& id) {
        return json::parse_value(read_file(metadata_of(root_.path(), id)))->find("updated_at")->as_u64();
    }

    ManualClock clock_;
    TempRoot root_;
    std::optional<SessionStore> store_;
};

TEST_F(StoreCacheTest, AppendsReportTheirTimeAtOnceAndWriteTheFileLater) {
    const std::string older = create(*store_, "older");
    clock_.advance(1ms);
    const std::string newer = create(*store_, "newer");
    const std::string file_before = read_file(metadata_of(root_.path(), older));

    clock_.advance(1ms);
    auto event = store_->append_durable_event(older, "turn_started", std::string("t1"), json::Object{});
    ASSERT_TRUE(event) << event.error().to_string();
    // Not rewritten by the append itself...
    EXPECT_EQ(read_file(metadata_of(root_.path(), older)), file_before);
    // ...yet reported as changed, and listed first.
    EXPECT_GE(store_->read_metadata(older)->updated_at, event->timestamp);
    EXPECT_EQ(listed(*store_), (std::vector<std::string>{older, newer}));

    // The writer thread replaces the file soon after, on its own time.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (updated_at_in_file(older) < event->timestamp && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(updated_at_in_file(older), event->timestamp);
}

TEST_F(StoreCacheTest, ClosingTheStoreWritesWhatIsStillPending) {
    const std::string id = create(*store_, "s");
    clock_.advance(1ms);
    auto event = store_->append_routine_event(id, "k", std::nullopt, nullptr);
    ASSERT_TRUE(event);
    store_.reset();
    EXPECT_GE(updated_at_in_file(id), event->timestamp);
}

TEST_F(StoreCacheTest, AFileLeftBehindByAKilledProcessTakesTheJournalsTime) {
    const std::string lagging = create(*store_, "lagging");
    clock_.advance(1ms);
    const std::string other = create(*store_, "other");
    store_.reset();
    // A record appended by a process killed before it wrote metadata.json.
    const std::uint64_t later = updated_at_in_file(other) + 60'000;
    write_file(journal_of(root_.path(), lagging),
               test_support::journal_line({.session_id = lagging, .timestamp = later}) + "\n");

    SessionStore reopened = open();
    EXPECT_EQ(reopened.read_metadata(lagging)->updated_at, later);
    EXPECT_EQ(listed(reopened), (std::vector<std::string>{lagging, other}));
    // Only reading never writes the file.
    EXPECT_LT(updated_at_in_file(lagging), later);
}

// Time passes while an append writes (a synchronised write takes
// milliseconds): each reading of this clock is a millisecond after the last.
class PassingClock final : public session::StoreClock {
public:
    [[nodiscard]] std::uint64_t unix_millis() const override { return base_ms_ + ++readings_; }
    [[nodiscard]] std::int64_t wall_ns() const override { return session::wall_clock_ns(); }

private:
    std::uint64_t base_ms_ = static_cast<std::uint64_t>(session::wall_clock_ns() / 1'000'000);
    mutable std::atomic<std::uint64_t> readings_{0};
};

// What a killed process leaves is its journal: the updated_at the store
// reported for an append is the one a restart reads back from it, never a
// later moment that only the lost metadata.json write would have kept.
TEST_F(StoreCacheTest, AnAppendReportsTheTimeItsJournalRecordKeeps) {
    const std::string id = create(*store_, "s");
    const std::string left_behind = read_file(metadata_of(root_.path(), id));
    PassingClock passing;
    store_->set_clock_for_testing(&passing);
    auto event = store_->append_durable_event(id, "turn_started", std::string("t1"), json::Object{});
    ASSERT_TRUE(event) << event.error().to_string();
    const std::uint64_t reported = store_->read_metadata(id)->updated_at;
    EXPECT_EQ(reported, event->timestamp);
    store_.reset();

    write_file(metadata_of(root_.path(), id), left_behind);
    SessionStore reopened = open();
    EXPECT_EQ(reopened.read_metadata(id)->updated_at, reported);
}

// The journal's last line counts exactly when the generic reader reads it
// as an object whose top-level "timestamp" is an unsigned integer, however
// the line is laid out or damaged.
TEST_F(StoreCacheTest, TheJournalsTimeIsTheLastLinesTimestampAsTheGenericReaderReadsIt) {
    const std::string id = create(*store_, "lagging");
    store_.reset();
    const std::uint64_t in_file = updated_at_in_file(id);
    const std::string later = std::to_string(in_file + 60'000);
    const std::string head = R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":")" + id + "\"";
    const std::vector<std::string> lines = {
        head + R"(,"turn_id":"t","timestamp":)" + later + R"(,"payload":{"a":[1,"x\n\u00e9"],"b":null}})",
        head + R"(,"timestamp":)" + later + R"(,"payload":"text"})",
        head + R"(,"timestamp":)" + later + R"(,"payload":{}}  )",
        head + R"(,"timestamp":)" + later + R"(,"payload":{}} x)",
        head + R"(,"timestamp":)" + later + R"(,"payload":{}})" + "\xff",
        head + R"(,"timestamp":)" + later + R"(,"payload":{},"timestamp":5})",
        head + R"(,"timestamp":)" + later + R"(,"payload":{"s":"\ud800"}})",
        head + R"(,"timestamp":)" + later + R"(,"payload":{"s":"\q"}})",
        head + R"(,"timestamp":)" + later + R"(,"payload":{"a":1,}})",
        head + R"(,"timestamp":)" + later + ".0" + R"(,"payload":{}})",
        head + R"(,"timestamp":-)" + later + R"(,"payload":{}})",
        head + R"(,"timestamp":99999999999999999999,"payload":{}})",
        head + R"(,"timestamp":)" + later + R"(,"payload":)" + std::string(200, '[') + std::string(200, ']') + "}",
        head + R"(, "timestamp":)" + later + R"(,"payload":{}})",
        R"({"timestamp":)" + later + R"(,"seq_num":1})",
        R"({"seq_num":"x","format_version":[],"event_kind":1,"session_id":{},"timestamp":)" + later +
            R"(,"payload":true})",
        "[" + later + "]",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        write_file(journal_of(root_.path(), id), line + "\n");
        std::uint64_t expected = in_file;
        if (auto value = json::parse_value(line); value && value->is_object()) {
            const json::Value* timestamp = value->find("timestamp");
            if (timestamp != nullptr && timestamp->kind() == json::Kind::U64) {
                expected = std::max(expected, timestamp->as_u64());
            }
        }
        SessionStore reopened = open();
        EXPECT_EQ(reopened.read_metadata(id)->updated_at, expected);
    }
}

// The tail is read from the end in blocks; a line may start in any of them,
// end without its line feed, or be followed by more line feeds than a
// block holds.
TEST_F(StoreCacheTest, TheLastLineIsFoundWhereverItStartsAndEnds) {
    constexpr std::size_t block = session::detail::kTailChunk;
    const std::string longer(2 * block + 7, 'y');
    struct Case {
        std::string name;
        std::string journal;
        std::optional<std::string> last;
    };
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"only line feeds", "\n\n\n", std::nullopt},
        {"line feeds beyond a block", std::string(block + 3, '\n'), std::nullopt},
        {"one line", "only\n", "only"},
        {"one line without its line feed", "only", "only"},
        {"two lines", "first\nsecond\n", "second"},
        {"torn tail", "first\nsec", "sec"},
        {"line feeds after the last line", "first\nsecond\n\n\n", "second"},
        {"line feeds beyond a block after it", "first\nsecond" + std::string(block + 1, '\n'), "second"},
        {"longer than a block", "first\n" + longer + "\n", longer},
        {"longer than a block, torn", "first\n" + longer, longer},
        {"longer than a block, alone", longer + "\n", longer},
        {"a block exactly", "first\n" + std::string(block - 1, 'z') + "\n", std::string(block - 1, 'z')},
        {"a block and its line feed", "first\n" + std::string(block, 'z') + "\n", std::string(block, 'z')},
        {"one past a block", "first\n" + std::string(block - 1, 'z') + "\n\n", std::string(block - 1, 'z')},
        {"the whole file a block", std::string(block, 'z'), std::string(block, 'z')},
        {"a line feed at the block's start", std::string(block, 'a') + "\n" + std::string(block - 1, 'z'),
         std::string(block - 1, 'z')},
    };
    const fs::path file = root_.path() / "tail.jsonl";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.journal);
        const platform::UniqueFd fd = platform::open_file(file, O_RDONLY);
        ASSERT_TRUE(fd);
        EXPECT_EQ(session::detail::last_journal_line(fd.get()), c.last);
    }
}

// A last record longer than what is read from the end at first still gives
// the session its time.
TEST_F(StoreCacheTest, ALongLastRecordStillGivesTheJournalsTime) {
    const std::string id = create(*store_, "long");
    store_.reset();
    const std::uint64_t later = updated_at_in_file(id) + 60'000;
    const std::string record = test_support::journal_line(
        {.session_id = id, .timestamp = later, .payload = "\"" + std::string(3 * session::detail::kTailChunk, 'p') + "\""});
    write_file(journal_of(root_.path(), id), "{}\n" + record + "\n");
    SessionStore reopened = open();
    EXPECT_EQ(reopened.read_metadata(id)->updated_at, later);
}

// Start-up's listing takes a journal's last record time from what the
// torn-tail pass just read of its end, but only from a journal still as it
// was then: it lists every session as a listing that reads each journal
// again does, whatever became of the journals and records in between.
TEST_F(StoreCacheTest, AListingAfterTheTornTailPassListsAsOneThatReadsEveryJournal) {
    store_.reset();
    const fs::path built = root_.path() / "built";
    SessionStore maker = *SessionStore::open(built);
    const std::uint64_t base = clock_.unix_millis() + 60'000;
    const auto record = [&](const std::string& id, std::uint64_t seq, std::uint64_t at) {
        return test_support::journal_line({.seq_num = seq, .session_id = id, .timestamp = at}) + "\n";
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> between;  // after the pass, before the listing
    };
    const auto journal_in = [](const fs::path& folder) { return folder / session::kJournalFileName; };
    const auto append_later = [&](const fs::path& folder) {
        const std::string id = folder.filename().string();
        std::ofstream(journal_in(folder), std::ios::app | std::ios::binary) << record(id, 2, base + 50);
    };
    // Another file of the same size and modification time takes its place.
    const auto replace_alike = [&](const fs::path& folder) {
        const std::string id = folder.filename().string();
        const fs::path journal = journal_in(folder);
        const auto when = fs::last_write_time(journal);
        write_file(folder / "swap", record(id, 1, base + 9));
        fs::last_write_time(folder / "swap", when);
        fs::rename(folder / "swap", journal);
    };
    const auto cut_to_nothing = [&](const fs::path& folder) { write_file(journal_in(folder), ""); };
    const auto no_metadata = [](const fs::path& folder) { fs::remove(folder / "metadata.json"); };
    const auto metadata_a_folder = [](const fs::path& folder) {
        fs::remove(folder / "metadata.json");
        fs::create_directory(folder / "metadata.json");
    };
    const auto nothing = [](const fs::path&) {};
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::function<void(const fs::path&)> between) {
        cases.push_back(Case{std::move(name), std::move(between)});
    };
    add("whole", nothing);
    add("whole, later", nothing);
    add("torn tail", nothing);
    add("appended to between", append_later);
    add("replaced by one alike between", replace_alike);
    add("emptied between", cut_to_nothing);
    add("empty", nothing);
    add("no journal", nothing);
    add("metadata gone between", no_metadata);
    add("metadata a folder between", metadata_a_folder);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = maker.create_session(cases[i].name)->session_id;
        ids.push_back(id);
        const fs::path journal = journal_of(built, id);
        if (cases[i].name == "no journal") {
            fs::remove(journal);
        } else if (cases[i].name == "torn tail") {
            write_file(journal, record(id, 1, base + 1) + record(id, 2, base + 70).substr(0, 30));
        } else if (cases[i].name == "whole, later") {
            write_file(journal, record(id, 1, base + 2) + record(id, 2, base + 80));
        } else if (cases[i].name != "empty") {
            write_file(journal, record(id, 1, base + 3 + i));
        }
    }
    const auto list = [&](const char* copy, bool with_seen) {
        const fs::path root = root_.path() / copy;
        fs::copy(built, root, fs::copy_options::recursive);
        age_files(root);
        SessionStore store = *SessionStore::open(root);
        store.set_clock_for_testing(&clock_);
        session::JournalTails seen;
        EXPECT_TRUE(store.set_aside_torn_tails(with_seen ? &seen : nullptr));
        for (std::size_t i = 0; i < cases.size(); ++i) cases[i].between(root / "sessions" / ids[i]);
        auto listed = with_seen ? store.list_sessions(seen) : store.list_sessions();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<records::SessionMetadata>{};
    };
    const std::vector<records::SessionMetadata> reading = list("reading", false);
    const std::vector<records::SessionMetadata> seen = list("seen", true);
    ASSERT_EQ(seen.size(), reading.size());
    EXPECT_EQ(reading.size(), cases.size() - 2);  // the two without metadata
    for (std::size_t i = 0; i < reading.size(); ++i) {
        SCOPED_TRACE(reading[i].title);
        EXPECT_EQ(seen[i].serialize_pretty(), reading[i].serialize_pretty());
    }
}

TEST_F(StoreCacheTest, ChangesMadeByAnotherStoreAreSeen) {
    const std::string first = create(*store_, "first");
    ASSERT_TRUE(store_->append_routine_event(first, "k", std::nullopt, nullptr));
    ASSERT_EQ(listed(*store_), std::vector<std::string>{first});
    // What this store remembers is trusted from here on.
    age_files(root_.path());
    ASSERT_EQ(listed(*store_), std::vector<std::string>{first});
    ASSERT_EQ(store_->read_metadata(first)->title, "first");

    SessionStore other = open();
    clock_.advance(1ms);
    const std::string second = create(other, "second");
    clock_.advance(1ms);
    ASSERT_TRUE(other.rename_session(first, "renamed elsewhere"));
    ASSERT_TRUE(other.append_routine_event(first, "k", std::nullopt, nullptr));

    EXPECT_EQ(listed(*store_), (std::vector<std::string>{first, second}));
    EXPECT_EQ(store_->read_metadata(first)->title, "renamed elsewhere");
    // The journal grew behind this store's back: its next number follows it.
    auto next = store_->append_routine_event(first, "k", std::nullopt, nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq_num, 3u);

    ASSERT_TRUE(other.delete_session(second));
    EXPECT_EQ(listed(*store_), std::vector<std::string>{first});
}

// Whatever another writer does to the root after a listing, the next
// listing shows it: with the root watched (nothing is looked at on disk
// unless a change was reported) and with stamps alone (no inotify). The
// files are made old before the listing, so its stamps have settled and
// only a reported change or a changed stamp can reveal what follows.
TEST_F(StoreCacheTest, TheNextListingShowsWhatAnotherWriterChanged) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const std::string& id)> change;
        std::vector<std::string> titles;  // listed afterwards, newest first
    };
    const auto rewrite_title = [](const fs::path& root, const std::string& id, bool in_place) {
        std::string text = read_file(metadata_of(root, id));
        text.replace(text.find("\"first\""), 7, "\"FIRST\"");
        if (in_place) {
            write_file(metadata_of(root, id), text);
            return;
        }
        write_file(root / "sessions" / id / "replacement", text);
        fs::rename(root / "sessions" / id / "replacement", metadata_of(root, id));
    };
    // The folder is moved out of the sessions folder, its files kept
    // (unchanged, so nothing reports a change of them), and another copy
    // with a changed title takes its place.
    const auto swap_folder = [](const fs::path& root, const std::string& id, bool moved_in) {
        const fs::path folder = root / "sessions" / id;
        const fs::path copy = moved_in ? root / "copy" : folder;
        fs::rename(folder, root / "moved-away");
        fs::copy(root / "moved-away", copy);
        std::string text = read_file(copy / "metadata.json");
        text.replace(text.find("\"first\""), 7, "\"FIRST\"");
        write_file(copy / "metadata.json", text);
        if (moved_in) fs::rename(copy, folder);
    };
    ManualClock& clock = clock_;
    const Case cases[] = {
        {"metadata rewritten in place", [&](const fs::path& r, const std::string& id) { rewrite_title(r, id, true); },
         {"second", "FIRST"}},
        {"metadata replaced", [&](const fs::path& r, const std::string& id) { rewrite_title(r, id, false); },
         {"second", "FIRST"}},
        {"metadata damaged", [](const fs::path& r, const std::string& id) { write_file(metadata_of(r, id), "{"); },
         {"second"}},
        {"metadata removed", [](const fs::path& r, const std::string& id) { fs::remove(metadata_of(r, id)); },
         {"second"}},
        {"session folder removed",
         [](const fs::path& r, const std::string& id) { fs::remove_all(r / "sessions" / id); }, {"second"}},
        {"session folder moved away and another copy moved in",
         [&](const fs::path& r, const std::string& id) { swap_folder(r, id, true); }, {"second", "FIRST"}},
        {"session folder moved away and another copy made in its place",
         [&](const fs::path& r, const std::string& id) { swap_folder(r, id, false); }, {"second", "FIRST"}},
        {"sessions folder moved away and another copy moved in",
         [](const fs::path& r, const std::string& id) {
             fs::copy(r / "sessions", r / "copy", fs::copy_options::recursive);
             std::string text = read_file(r / "copy" / id / "metadata.json");
             text.replace(text.find("\"first\""), 7, "\"FIRST\"");
             write_file(r / "copy" / id / "metadata.json", text);
             fs::rename(r / "sessions", r / "moved-away");
             fs::rename(r / "copy", r / "sessions");
         },
         {"second", "FIRST"}},
        {"session created elsewhere",
         [&](const fs::path& r, const std::string&) {
             auto other = SessionStore::open(r);
             ASSERT_TRUE(other);
             other->set_clock_for_testing(&clock);
             clock.advance(1ms);
             ASSERT_TRUE(other->create_session("third"));
         },
         {"third", "second", "first"}},
    };
    for (const bool watching : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (watching ? ", watched" : ", stamps alone"));
            TempRoot root;
            auto store = SessionStore::open(root.path());
            ASSERT_TRUE(store);
            store->set_clock_for_testing(&clock_);
            if (!watching) store->stop_watching_for_testing();
            const std::string first = create(*store, "first");
            clock_.advance(1ms);
            create(*store, "second");
            ASSERT_EQ(listed(*store).size(), 2u);
            age_files(root.path());
            ASSERT_EQ(listed(*store).size(), 2u);

            c.change(root.path(), first);
            auto sessions = store->list_sessions();
            ASSERT_TRUE(sessions);
            std::vector<std::string> titles;
            for (const auto& m : *sessions) titles.push_back(m.title);
            EXPECT_EQ(titles, c.titles);
        }
    }
}

// Listings as of one moment can share one look at what changed, but a
// listing as of a moment after a change always shows it.
TEST_F(StoreCacheTest, AListingAsOfAMomentShowsEveryChangeMadeBeforeIt) {
    const std::string id = create(*store_, "first");
    age_files(root_.path());
    const auto titles_as_of = [&](std::chrono::steady_clock::time_point as_of) {
        std::vector<std::string> titles;
        auto sessions = store_->list_sessions(as_of);
        EXPECT_TRUE(sessions) << sessions.error().to_string();
        if (sessions) {
            for (const auto& m : *sessions) titles.push_back(m.title);
        }
        return titles;
    };
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(titles_as_of(before), std::vector<std::string>{"first"});

    SessionStore other = open();
    ASSERT_TRUE(other.rename_session(id, "renamed elsewhere"));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(titles_as_of(after), std::vector<std::string>{"renamed elsewhere"});
    ASSERT_TRUE(other.create_session("second"));
    EXPECT_EQ(titles_as_of(std::chrono::steady_clock::now()).size(), 2u);
}

TEST_F(StoreCacheTest, ADeletedSessionIsNotWrittenBackByTheWriter) {
    const std::string id = create(*store_, "gone");
    clock_.advance(1ms);
    ASSERT_TRUE(store_->append_routine_event(id, "k", std::nullopt, nullptr));
    ASSERT_TRUE(store_->delete_session(id));
    // Time for the writer thread to wake while the session is gone.
    std::this_thread::sleep_for(session::SessionCache::kWriteDelay + 100ms);
    store_.reset();
    EXPECT_FALSE(fs::exists(root_.path() / "sessions" / id));
}

}  // namespace
