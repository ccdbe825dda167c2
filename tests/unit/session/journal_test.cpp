#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/file_lock.hpp"
#include "platform/unique_fd.hpp"
#include "session/store.hpp"
#include "platform/try.hpp"
#include "session/event_scan.hpp"
#include "support/file_size_limit.hpp"
#include "unit/session/journal_changes.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using session::JournalMark;
using session::LinePlace;
using session::RecordIdentity;
using session::SessionStore;
using session::SessionStoreErrorKind;
using session::SyncTarget;
using namespace session_test;

class SessionStoreJournalTest : public OneSessionStoreTest {
protected:
    fs::path journal() const { return journal_of(root_.path(), id_); }
    std::uint64_t append_seq() {
        auto event = store_->append_routine_event(id_, "k", std::nullopt, nullptr);
        EXPECT_TRUE(event) << event.error().to_string();
        return event ? event->seq_num : 0;
    }
};

TEST_F(SessionStoreJournalTest, AppendWritesOneCompactLinePerRecord) {
    json::Object payload;
    payload.set("b", 1);
    payload.set("a", "x");
    auto first = store_->append_durable_event(id_, "turn_started", std::string("turn-1"), json::Value(payload));
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = store_->append_routine_event(id_, "assistant_response", std::nullopt, nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->seq_num, 1u);
    EXPECT_EQ(first->format_version, 1u);
    EXPECT_EQ(second->seq_num, 2u);

    EXPECT_EQ(read_file(journal()),
              "{\"seq_num\":1,\"format_version\":1,\"event_kind\":\"turn_started\",\"session_id\":\"" + id_ +
                  "\",\"turn_id\":\"turn-1\",\"timestamp\":" + std::to_string(first->timestamp) +
                  ",\"payload\":{\"a\":\"x\",\"b\":1}}\n"
                  "{\"seq_num\":2,\"format_version\":1,\"event_kind\":\"assistant_response\",\"session_id\":\"" +
                  id_ + "\",\"timestamp\":" + std::to_string(second->timestamp) + ",\"payload\":null}\n");

    auto strict = store_->load_events_verified(id_);
    ASSERT_TRUE(strict);
    EXPECT_EQ(*strict, (std::vector<records::SessionEvent>{*first, *second}));
    // The append moved the session's timestamp.
    EXPECT_GE(store_->read_metadata(id_)->updated_at, second->timestamp);
}

TEST_F(SessionStoreJournalTest, SequenceNumbersKeepRisingAcrossReopenedStores) {
    EXPECT_EQ(append_seq(), 1u);
    EXPECT_EQ(append_seq(), 2u);
    store_.reset();
    auto reopened = SessionStore::new_durable(root_.path());
    ASSERT_TRUE(reopened);
    store_.emplace(std::move(*reopened));
    EXPECT_EQ(append_seq(), 3u);
    fs::remove(journal());  // an append that finds the record but no journal creates it
    EXPECT_EQ(append_seq(), 1u);
    EXPECT_EQ(mode_of(journal()), 0600u);
}

// The store keeps a journal open from one append to the next. Between
// appends it holds no lock on it; another writer's records are counted; a
// journal put in its place by a rename is the one written to; and a deleted
// session's journal is let go, so that its space is freed.
TEST_F(SessionStoreJournalTest, AJournalKeptOpenBetweenAppendsBehavesAsOneOpenedEachTime) {
    const auto lockable_by_another = [&] {
        const platform::UniqueFd other(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
        return other && platform::lock_exclusively(other.get(), platform::LockWait::No).has_value();
    };
    EXPECT_EQ(append_seq(), 1u);
    EXPECT_TRUE(lockable_by_another());
    {
        auto second_store = SessionStore::open(root_.path());
        ASSERT_TRUE(second_store);
        ASSERT_TRUE(second_store->append_routine_event(id_, "k", std::nullopt, nullptr));
    }
    EXPECT_EQ(append_seq(), 3u);
    EXPECT_TRUE(lockable_by_another());

    write_file(root_.path() / "replacement", event_line(7, id_) + "\n");
    fs::rename(root_.path() / "replacement", journal());
    EXPECT_EQ(append_seq(), 8u);
    EXPECT_NE(read_file(journal()).find("\"seq_num\":8"), std::string::npos);

    const auto open_on_journal = [&] {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec && target.string().find(id_) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(open_on_journal());
    ASSERT_TRUE(store_->delete_session(id_));
    EXPECT_FALSE(open_on_journal());
}

// A held journal is locked from the store's first append under the hold to
// the end of the last hold, and each append still finds its place from what
// the journal holds: a writer that ignored the lock, the store's own repair
// and its removal of the session all come between two held appends.
TEST_F(SessionStoreJournalTest, AHeldJournalStaysLockedBetweenAppendsUntilItsLastHoldEnds) {
    auto opened = SessionStore::open(root_.path());
    ASSERT_TRUE(opened);
    const auto store = std::make_shared<SessionStore>(std::move(*opened));
    const auto lockable_by_another = [&] {
        const platform::UniqueFd other(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
        return other && platform::lock_exclusively(other.get(), platform::LockWait::No).has_value();
    };
    const auto append = [&] {
        auto event = store->append_routine_event(id_, "k", std::nullopt, nullptr);
        EXPECT_TRUE(event) << event.error().to_string();
        return event ? event->seq_num : 0;
    };
    EXPECT_EQ(append(), 1u);
    {
        auto hold = SessionStore::hold_journal(store, id_);
        EXPECT_TRUE(lockable_by_another());  // nothing appended under it yet
        EXPECT_EQ(append(), 2u);
        EXPECT_FALSE(lockable_by_another());
        {
            auto overlapping = SessionStore::hold_journal(store, id_);
            EXPECT_EQ(append(), 3u);
        }
        EXPECT_FALSE(lockable_by_another());  // one hold is left

        // A line written past the lock, then a torn one.
        std::string written = read_file(journal()) + event_line(4, id_) + "\n";
        write_file(journal(), written);
        EXPECT_EQ(append(), 5u);
        write_file(journal(), read_file(journal()) + "{\"seq_num\":6,\"form");
        EXPECT_EQ(append(), 6u);
        EXPECT_TRUE(store->load_events_verified(id_));

        // The store's own repair takes the lock it held.
        write_file(journal(), read_file(journal()) + "{\"seq");
        auto aside = store->set_aside_torn_tail(id_);
        ASSERT_TRUE(aside) << aside.error().to_string();
        EXPECT_TRUE(aside->has_value());
        EXPECT_EQ(append(), 7u);
        EXPECT_FALSE(lockable_by_another());
    }
    EXPECT_TRUE(lockable_by_another());
    // What the hold's end remembered is what the journal holds: another
    // store's append after it is seen.
    {
        auto second_store = SessionStore::open(root_.path());
        ASSERT_TRUE(second_store);
        ASSERT_TRUE(second_store->append_routine_event(id_, "k", std::nullopt, nullptr));
    }
    EXPECT_EQ(append(), 9u);
    EXPECT_TRUE(store->load_events_verified(id_));

    // A session removed under a hold takes no more records, and the hold
    // ends quietly.
    auto hold = SessionStore::hold_journal(store, id_);
    EXPECT_EQ(append(), 10u);
    ASSERT_TRUE(store->delete_session(id_));
    auto refused = store->append_routine_event(id_, "k", std::nullopt, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SessionStoreErrorKind::NotFound);
    hold = {};
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(SessionStoreJournalTest, NextSequenceComesFromTheTailOrFromCounting) {
    const std::string big_payload(5000, 'p');
    struct Case {
        std::string name, content;
        std::uint64_t next;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"empty lines after the last record", event_line(7, id_) + "\n\n\n\n", 8, 0},
        {"last line longer than a chunk",
         event_line(3, id_) + "\n" +
             test_support::journal_line({.seq_num = 41, .session_id = id_, .payload = "\"" + big_payload + "\""}) +
             "\n",
         42, 0},
        {"damage in the middle, valid tail", event_line(1, id_) + "\nnot json\n" + event_line(9, id_) + "\n", 10, 0},
        {"tail without seq_num counts the readable records",
         event_line(1, id_) + "\n" + event_line(2, id_) + "\n{\"other\":1}\n", 3, 1},
        {"negative seq_num counts", event_line(5, id_) + "\n{\"seq_num\":-1}\n", 2, 1},
        {"fractional seq_num counts", event_line(5, id_) + "\n{\"seq_num\":1.5}\n", 2, 1},
        {"text seq_num counts", "{\"seq_num\":\"7\"}\n", 1, 1},
        {"only newlines", "\n\n", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(journal(), c.content);
        testing::internal::CaptureStderr();
        EXPECT_EQ(append_seq(), c.next);
        const std::string err = testing::internal::GetCapturedStderr();
        std::size_t warnings = 0;
        for (std::size_t at = err.find("Warning: Skipping"); at != std::string::npos;
             at = err.find("Warning: Skipping", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings) << err;
    }
}

TEST_F(SessionStoreJournalTest, AppendNeedsAReadableMetadataRecord) {
    auto missing = store_->append_routine_event("sess-none", "k", std::nullopt, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Session not found: sess-none");
    EXPECT_FALSE(fs::exists(root_.path() / "sessions" / "sess-none"));

    write_file(metadata_of(root_.path(), id_), "not json");
    auto invalid = store_->append_durable_event(id_, "k", std::nullopt, nullptr);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, SessionStoreErrorKind::Serialization);
    EXPECT_EQ(read_file(journal()), "");
}

TEST_F(SessionStoreJournalTest, LenientReaderSkipsDamagedLinesWithAWarning) {
    write_file(journal(), event_line(1, id_) + "\n   \n{\"seq_num\":\n" + event_line(9, "other-session") + "\r\n" +
                              R"({"seq_num":2,"format_version":1,"event_kind":"k","session_id":")" + id_ +
                              R"(","turn_id":null,"timestamp":5,"payload":null})" + "\n");
    // format_version 7 is the strict reader's business, not this one's.
    const std::string v7 = test_support::journal_line({.seq_num = 4, .session_id = id_, .format_version = 7});
    write_file(journal(), read_file(journal()) + v7 + "\n");
    testing::internal::CaptureStderr();
    auto loaded = store_->load_events(id_);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->events.size(), 4u);
    EXPECT_EQ(loaded->events[1].session_id, "other-session");
    EXPECT_FALSE(loaded->events[2].turn_id.has_value());
    EXPECT_EQ(loaded->events[3].format_version, 7u);
    ASSERT_EQ(loaded->warnings.size(), 1u);
    EXPECT_EQ(loaded->warnings[0], "Warning: Skipping corrupted session event at line 3 in session " + id_ +
                                       ": EOF while parsing a value at line 1 column 11");
    EXPECT_EQ(err, loaded->warnings[0] + "\n");

    write_file(journal(), event_line(1, id_) + "\n\xff\n");
    EXPECT_EQ(store_->load_events(id_).error().to_string(), "I/O error: stream did not contain valid UTF-8");
    fs::remove(journal());
    EXPECT_EQ(store_->load_events(id_).error().kind, SessionStoreErrorKind::NotFound);
}

TEST_F(SessionStoreJournalTest, StrictReaderRefusesTheFirstInconsistency) {
    const std::string s = "session " + id_;
    const std::string l1 = event_line(1, id_), l2 = event_line(2, id_);
    struct Case {
        std::string content, error;  // empty error: accepted
    };
    const std::vector<Case> cases = {
        {"", ""},
        {l1 + "\r\n" + l2 + "\n", ""},
        {"\n", s + " contains a blank record at line 1"},
        {l1 + "\n\n" + l2 + "\n", s + " contains a blank record at line 2"},
        {l1 + "\n \t\n", s + " contains a blank record at line 2"},
        {l1 + "\n" + l2 + "\n" + event_line(4, id_) + "\n", s + " has inconsistent identity, sequence, or unsupported format at line 3"},
        {event_line(2, id_) + "\n", s + " has inconsistent identity, sequence, or unsupported format at line 1"},
        {l1 + "\n" + event_line(2, "other") + "\n", s + " has inconsistent identity, sequence, or unsupported format at line 2"},
        {l1.substr(0, 30) + "2" + l1.substr(31) + "\n", s + " has inconsistent identity, sequence, or unsupported format at line 1"},
        {l1.substr(0, 30) + "0" + l1.substr(31) + "\n", ""},
        {l1 + "\n]\n", s + " has invalid JSON at line 2: expected value at line 1 column 1"},
        {l1 + "\n" + l2 + "\r\r\n", ""},
        {l1 + "\n" + l2 + " x\n", s + " has invalid JSON at line 2: trailing characters at line 1 column " +
                                      std::to_string(l2.size() + 2)},
        {l1 + "\n" + l2.substr(0, l2.size() - 5) + "\"\\ud800\"}\n",
         s + " has invalid JSON at line 2: unexpected end of hex escape at line 1 column " +
             std::to_string(l2.size() + 3)},
        {l1 + "\n" + l2.substr(0, l2.size() - 5) + "\"\xc3\"}\n",
         s + " has invalid JSON at line 2: invalid unicode code point at line 1 column " + std::to_string(l2.size() - 2)},
        {l1 + "\n" + l2.substr(0, l2.size() - 5) + "1e400}\n",
         s + " has invalid JSON at line 2: number out of range at line 1 column " + std::to_string(l2.size())},
        {l1 + "\n" + l2 + "\n" + event_line(3, id_).substr(0, 20), ""},
    };
    // The start-up reader, which keeps only some records, judges every
    // journal as the reader of whole records does.
    const auto any_kind = [](std::string_view) { return true; };
    const auto no_kind = [](std::string_view) { return false; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(journal(), c.content);
        testing::internal::CaptureStderr();
        auto loaded = store_->load_events_verified(id_);
        const std::string warned = testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().to_string();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().to_string(), "Corrupted session event log: " + c.error);
        }
        for (const session::KindTest kept : {+any_kind, +no_kind}) {
            testing::internal::CaptureStderr();
            std::vector<records::SessionEvent> kept_events;
            session::StrictReading strict;
            strict.reading.read =
                session::read_records(kept, no_kind, [&](records::SessionEvent event, const session::JournalLine&) {
                    kept_events.push_back(std::move(event));
                });
            auto read = store_->read_journal_strict(id_, strict);
            auto scanned = read ? session::StoreResult<std::vector<records::SessionEvent>>(std::move(kept_events))
                                : std::unexpected(read.error());
            EXPECT_EQ(testing::internal::GetCapturedStderr(), warned);
            ASSERT_EQ(scanned.has_value(), loaded.has_value());
            if (!loaded) {
                EXPECT_EQ(scanned.error().to_string(), loaded.error().to_string());
                continue;
            }
            if (kept == +no_kind) {
                EXPECT_TRUE(scanned->empty());
                continue;
            }
            ASSERT_EQ(scanned->size(), loaded->size());
            for (std::size_t i = 0; i < loaded->size(); ++i) {
                records::SessionEvent want = (*loaded)[i];
                want.payload = json::Value();
                EXPECT_EQ((*scanned)[i], want);
            }
        }
        // Made in the same pass as a lenient reading, the strict reading
        // judges alike and writes the same; the lenient one gives what it
        // gives alone, or its own failure beside.
        std::vector<records::SessionEvent> strict_kept;
        session::StrictJournalReading alongside;
        alongside.read = session::read_records(any_kind, no_kind, [&](records::SessionEvent event, const session::JournalLine&) {
            strict_kept.push_back(std::move(event));
        });
        std::optional<session::SessionStoreError> lenient_failure;
        std::vector<records::SessionEvent> lenient_kept;
        session::LenientLines lenient;
        lenient.warnings = session::LenientLines::Warnings::Keep;
        lenient.reading.lines.kinds = any_kind;
        lenient.reading.read = session::read_records(any_kind, no_kind, [&](records::SessionEvent event, const session::JournalLine&) {
            lenient_kept.push_back(std::move(event));
        });
        testing::internal::CaptureStderr();
        auto both = store_->read_journal_both(id_, session::BothReadings{.lenient = lenient, .strict = alongside});
        if (both) lenient_failure = both->lenient_failure;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warned);
        ASSERT_EQ(both.has_value(), loaded.has_value());
        if (!loaded) {
            EXPECT_EQ(both.error().to_string(), loaded.error().to_string());
            continue;
        }
        ASSERT_EQ(strict_kept.size(), loaded->size());
        for (std::size_t i = 0; i < loaded->size(); ++i) {
            records::SessionEvent want = (*loaded)[i];
            want.payload = json::Value();
            EXPECT_EQ(strict_kept[i], want);
        }
        testing::internal::CaptureStderr();
        auto alone = store_->load_events(id_);
        (void)testing::internal::GetCapturedStderr();
        ASSERT_EQ(alone.has_value(), !lenient_failure.has_value());
        if (alone) {
            EXPECT_EQ(both->warnings, alone->warnings);
            EXPECT_EQ(lenient_kept.size(), alone->events.size());
        } else {
            EXPECT_EQ(lenient_failure->to_string(), alone.error().to_string());
        }
    }
    fs::remove(journal());
    EXPECT_EQ(store_->load_events_verified(id_).error().kind, SessionStoreErrorKind::NotFound);
    fs::create_directory(journal());
    EXPECT_EQ(store_->load_events_verified(id_).error().kind, SessionStoreErrorKind::Io);
}

// Read from its end, a journal gives the lines a forward reading gives, in
// the other order and at the same places, whatever their lengths against
// the reading's blocks: blank lines and a torn tail are passed over, a line
// feed's carriage return is dropped, lines of unwanted kinds are never
// handed on, a line that is not UTF-8 fails the reading, and the reading
// stops at the line its reader wants.
// Readers keep their room for lines from one journal to the next. A
// journal read while another is being read on the same thread, and one read
// after a line longer than that room, still give exactly their own lines.
TEST_F(SessionStoreJournalTest, ReadingsInsideAndAfterOthersGiveTheirOwnLines) {
    const std::string other = store_->create_session("other")->session_id;
    const auto fill = [&](const std::string& id, char letter, std::size_t lines, std::size_t bytes) {
        for (std::size_t k = 0; k < lines; ++k) {
            ASSERT_TRUE(store_->append_routine_event(id, "k", std::nullopt,
                                                     json::Object{{"text", std::string(bytes, letter)}}));
        }
    };
    fill(id_, 'a', 60, 5000);
    fill(other, 'b', 50, 6000);
    const auto lines_of = [&](const std::string& id) {
        std::vector<std::string> lines;
        std::istringstream in(read_file(journal_of(root_.path(), id)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    const auto read = [&](const std::string& id, const std::function<void(std::size_t)>& inside) {
        std::vector<std::string> lines;
        session::EventScanner scanner([](std::string_view) { return false; });
        session::StrictReading query;
        query.reading.read = [&](const session::JournalLine& line)
            -> std::expected<session::RecordIdentity, json::Error> {
            lines.emplace_back(line.text);
            inside(lines.size());
            return scanner.read(line.text, nullptr);
        };
        EXPECT_TRUE(store_->read_journal_strict(id, query));
        return lines;
    };
    std::vector<std::string> inner;
    const std::vector<std::string> outer = read(id_, [&](std::size_t n) {
        if (n == 3) inner = read(other, [](std::size_t) {});
    });
    EXPECT_EQ(outer, lines_of(id_));
    EXPECT_EQ(inner, lines_of(other));

    fill(other, 'c', 1, 300'000);
    EXPECT_EQ(read(other, [](std::size_t) {}), lines_of(other));
    EXPECT_EQ(read(id_, [](std::size_t) {}), lines_of(id_));
}

TEST_F(SessionStoreJournalTest, ReadingBackwardsGivesTheForwardLinesInTheOtherOrder) {
    const auto line_of = [&](std::uint64_t seq, std::string_view kind, std::size_t text_bytes) {
        return test_support::journal_line({.seq_num = seq,
                                           .event_kind = kind,
                                           .session_id = id_,
                                           .timestamp = 1,
                                           .payload = R"({"text":")" + std::string(text_bytes, 'x') + R"("})"});
    };
    const std::size_t block = 64 * 1024;
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"torn tail alone", line_of(1, "a", 10)},
        {"short lines", line_of(1, "a", 10) + "\n" + line_of(2, "b", 10) + "\n" + line_of(3, "a", 10) + "\n"},
        {"long first line", line_of(1, "a", 3 * block) + "\n" + line_of(2, "b", 10) + "\n"},
        {"lines across blocks", line_of(1, "a", block - 200) + "\n" + line_of(2, "b", block) + "\n" +
                                    line_of(3, "a", 5) + "\n" + line_of(4, "b", 2 * block + 7) + "\n" +
                                    line_of(5, "a", 1) + "\n"},
        {"blank lines, a carriage return and a torn tail",
         "\n" + line_of(1, "a", 10) + "\r\n \n\n" + line_of(2, "b", block) + "\n" + line_of(3, "a", 10)},
        {"a line whose kind does not show", std::string(R"({"event_kind":"a","seq_num":1})") + "\n" +
                                                line_of(2, "b", 10) + "\n"},
    };
    using Seen = std::vector<std::pair<std::uint64_t, std::string>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(journal(), c.content);
        for (const bool only_a : {false, true}) {
            Seen forward;
            const auto wanted = only_a ? +[](std::string_view kind) { return kind == "a"; }
                                       : +[](std::string_view) { return true; };
            session::LenientReading forwards;
            forwards.warnings = session::LenientReading::Warnings::Keep;
            if (only_a) forwards.reading.lines.kinds = wanted;
            forwards.reading.read = [&](const session::JournalLine& line)
                -> std::expected<session::AfterLine, json::Error> {
                forward.emplace_back(line.place.offset, std::string(line.text));
                return session::AfterLine::ReadOn;
            };
            testing::internal::CaptureStderr();
            ASSERT_TRUE(store_->read_journal_lenient(id_, forwards));
            (void)testing::internal::GetCapturedStderr();
            std::reverse(forward.begin(), forward.end());

            Seen backward;
            session::BackwardReading backwards;
            backwards.lines.kinds = wanted;
            backwards.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
                backward.emplace_back(line.place.offset, std::string(line.text));
                return session::AfterLine::ReadOn;
            };
            ASSERT_TRUE(store_->read_journal_backward(id_, backwards));
            EXPECT_EQ(backward, forward);

            if (forward.size() < 2) continue;
            Seen until_second;
            backwards.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
                until_second.emplace_back(line.place.offset, std::string(line.text));
                return until_second.size() == 2 ? session::AfterLine::EndReading : session::AfterLine::ReadOn;
            };
            ASSERT_TRUE(store_->read_journal_backward(id_, backwards));
            EXPECT_EQ(until_second, Seen(forward.begin(), forward.begin() + 2));
        }
    }
    write_file(journal(), line_of(1, "a", 10) + "\n" + std::string(R"({"bad":")") + "\xff" + R"("})" + "\n" +
                              line_of(3, "a", 10) + "\n");
    session::BackwardReading backwards;
    backwards.lines.kinds = [](std::string_view) { return true; };
    backwards.read = [](const session::JournalLine&) -> std::expected<session::AfterLine, json::Error> {
        return session::AfterLine::ReadOn;
    };
    auto failed = store_->read_journal_backward(id_, backwards);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "I/O error: stream did not contain valid UTF-8");
}

// The last bytes of a journal without their line feed are an append that
// never reported success (the process died inside the write).
class TornJournalTailTest : public SessionStoreJournalTest {
protected:
    std::string whole() const { return event_line(1, id_) + "\n" + event_line(2, id_) + "\n"; }
    std::vector<fs::path> set_aside_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(journal().parent_path())) {
            if (e.path().filename().string().starts_with("events.jsonl.torn-")) out.push_back(e.path());
        }
        return out;
    }
    static std::string warning_for(const std::string& id, const std::string& why) {
        return "Warning: Skipping corrupted session event at line 3 in session " + id + ": " + why;
    }
};

// Reading changes nothing on disk: the torn line is skipped with the
// damaged-line warning, and the journal keeps every byte.
TEST_F(TornJournalTailTest, ReadersSkipItAndLeaveTheJournalAsItWas) {
    struct Case {
        std::string label;
        std::string torn;
        std::string why;  // the warning's reason
    };
    const std::string cut_character = event_line(3, id_).substr(0, 40) + "\xC3";
    const std::vector<Case> cases = {
        {"cut inside the JSON", "{\"seq_num\":3,\"format_ver", "EOF while parsing a string at line 1 column 24"},
        {"cut inside a character", cut_character, "the record lacks its final line feed"},
        {"cut just before the line feed", event_line(3, id_), "the record lacks its final line feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = whole() + c.torn;
        write_file(journal(), bytes);

        testing::internal::CaptureStderr();
        auto lenient = store_->load_events(id_);
        auto strict = store_->load_events_verified(id_);
        const std::string err = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(lenient) << lenient.error().to_string();
        EXPECT_EQ(lenient->events.size(), 2u);
        EXPECT_EQ(lenient->warnings, std::vector<std::string>{warning_for(id_, c.why)});
        ASSERT_TRUE(strict) << strict.error().to_string();
        EXPECT_EQ(strict->size(), 2u);
        EXPECT_EQ(err, warning_for(id_, c.why) + "\n" + warning_for(id_, c.why) + "\n");

        EXPECT_EQ(read_file(journal()), bytes);
        EXPECT_TRUE(set_aside_files().empty());
    }
    // Blank bytes after the last record are passed over silently.
    write_file(journal(), whole() + "  ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_->load_events(id_)->events.size(), 2u);
    EXPECT_EQ(store_->load_events_verified(id_)->size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An append, and start-up recovery for every journal, copy the torn bytes
// aside and cut the journal back before anything follows them.
TEST_F(TornJournalTailTest, OwnersSetItAsideFirst) {
    const std::string torn = "{\"seq_num\":3,\"format_ver";
    using Repair = std::function<void()>;
    const std::vector<std::pair<std::string, Repair>> owners = {
        {"append", [&] { EXPECT_EQ(append_seq(), 3u); }},
        {"one session", [&] {
             auto aside = store_->set_aside_torn_tail(id_);
             ASSERT_TRUE(aside);
             EXPECT_TRUE(aside->has_value());
         }},
        {"every session", [&] {
             auto found = store_->set_aside_torn_tails();
             ASSERT_TRUE(found);
             EXPECT_EQ(*found, 1u);
         }},
    };
    for (const auto& [name, repair] : owners) {
        SCOPED_TRACE(name);
        for (const auto& f : set_aside_files()) fs::remove(f);
        write_file(journal(), whole() + torn);
        repair();
        const auto files = set_aside_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(read_file(files[0]), torn);
        EXPECT_EQ(mode_of(files[0]), 0600u);
        EXPECT_TRUE(read_file(journal()).starts_with(whole()));
        EXPECT_TRUE(store_->load_events_verified(id_));
    }

    // A journal that is only a torn record is emptied after the copy.
    for (const auto& f : set_aside_files()) fs::remove(f);
    write_file(journal(), torn);
    auto aside = store_->set_aside_torn_tail(id_);
    ASSERT_TRUE(aside && *aside);
    EXPECT_EQ(read_file(journal()), "");
    EXPECT_EQ(read_file(**aside), torn);
    // A whole journal, or none, is left alone.
    EXPECT_FALSE(*store_->set_aside_torn_tail(id_));
    EXPECT_EQ(*store_->set_aside_torn_tails(), 0u);
    fs::remove(journal());
    EXPECT_FALSE(*store_->set_aside_torn_tail(id_));
    EXPECT_EQ(*store_->set_aside_torn_tails(), 0u);
}

// Start-up recovery looks at every folder under "sessions", also one whose
// metadata is gone, and counts the tails it found.
TEST_F(TornJournalTailTest, EverySessionFolderIsRepairedAtOnce) {
    const std::string other = store_->create_session("other")->session_id;
    write_file(journal(), whole() + "{");
    write_file(journal_of(root_.path(), other), event_line(1, other) + "\n{\"seq");
    fs::remove(metadata_of(root_.path(), other));
    fs::create_directories(root_.path() / "sessions" / "empty-folder");
    auto found = store_->set_aside_torn_tails();
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, 2u);
    EXPECT_EQ(read_file(journal()), whole());
    EXPECT_EQ(read_file(journal_of(root_.path(), other)), event_line(1, other) + "\n");
}

TEST_F(SessionStoreJournalTest, OnlyDurableAppendsSynchroniseAndBeforeReturning) {
    std::vector<std::pair<SyncTarget, std::string>> syncs;
    auto hook = [&](SyncTarget target, int fd) {
        // What the journal holds at the moment of the sync.
        syncs.emplace_back(target, target == SyncTarget::JournalData ? read_file(journal()) : std::string());
        return ::fsync(fd) == 0 ? 0 : errno;
    };
    store_->set_sync_function_for_testing(hook);

    ASSERT_TRUE(store_->append_routine_event(id_, "k", std::nullopt, nullptr));
    EXPECT_TRUE(syncs.empty());

    auto durable = store_->append_durable_event(id_, "k", std::nullopt, nullptr);
    ASSERT_TRUE(durable);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].first, SyncTarget::JournalData);
    EXPECT_NE(syncs[0].second.find("\"seq_num\":2"), std::string::npos);
    EXPECT_TRUE(syncs[0].second.ends_with("\n"));

    // A failed sync is an error, never a success.
    store_->set_sync_function_for_testing([](SyncTarget, int) { return EIO; });
    auto failed = store_->append_durable_event(id_, "k", std::nullopt, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SessionStoreErrorKind::Io);
    EXPECT_EQ(failed.error().io, platform::IoError{EIO});

    // A durable store synchronises routine appends too.
    auto durable_store = SessionStore::new_durable(root_.path());
    ASSERT_TRUE(durable_store);
    int journal_syncs = 0;
    durable_store->set_sync_function_for_testing([&](SyncTarget target, int) {
        if (target == SyncTarget::JournalData) ++journal_syncs;
        return 0;
    });
    ASSERT_TRUE(durable_store->append_routine_event(id_, "k", std::nullopt, nullptr));
    EXPECT_EQ(journal_syncs, 1);
}

// An append that reports failure adds nothing: neither its record (the
// write went through but its sync failed) nor part of it (the write
// stopped halfway), and the next append takes the number it would have had.
TEST_F(SessionStoreJournalTest, FailedAppendLeavesTheJournalAsItWas) {
    ASSERT_EQ(append_seq(), 1u);
    const std::string before = read_file(journal());

    store_->set_sync_function_for_testing([](SyncTarget, int) { return EIO; });
    ASSERT_FALSE(store_->append_durable_event(id_, "lost", std::nullopt, nullptr));
    store_->set_sync_function_for_testing(nullptr);
    EXPECT_EQ(read_file(journal()), before);
    {
        // Room for a few bytes of the next line only.
        const test_support::FileSizeLimit limit(before.size() + 10);
        ASSERT_FALSE(store_->append_routine_event(id_, "lost", std::nullopt, nullptr));
    }
    EXPECT_EQ(read_file(journal()), before);

    auto events = store_->load_events(id_);
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_TRUE(events->warnings.empty());
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(append_seq(), 2u);
    EXPECT_TRUE(store_->load_events_verified(id_));
}

// Records appended together are the lines single appends would have
// written, numbered on from the last; a failure of the write part-way or
// of its sync leaves none of them, and the next append takes the first
// number the lost ones had.
TEST_F(SessionStoreJournalTest, RecordsAppendedTogetherAreWholeOrAbsent) {
    ASSERT_EQ(append_seq(), 1u);
    const SessionStore::PayloadWriter write_last = [](json::Writer& w) {
        w.begin_object();
        w.key("b");
        w.string("y");
        w.end_object();
    };
    const std::vector<SessionStore::WrittenRecord> three = {{"model_invocation_started", R"({"a":"\"x\"\n"})"},
                                                            {"k", "null"},
                                                            {"tool_exchange", {}, &write_last}};
    const std::vector<std::string_view> payloads = {R"({"a":"\"x\"\n"})", "null", R"({"b":"y"})"};
    ASSERT_TRUE(store_->append_written_records(id_, std::string("turn-1"), three, false));
    EXPECT_EQ(append_seq(), 5u);

    auto events = store_->load_events_verified(id_);
    ASSERT_TRUE(events) << events.error().to_string();
    ASSERT_EQ(events->size(), 5u);
    for (std::size_t i = 0; i < three.size(); ++i) {
        const records::SessionEvent& event = (*events)[i + 1];
        EXPECT_EQ(event.seq_num, i + 2);
        EXPECT_EQ(event.event_kind, three[i].event_kind);
        EXPECT_EQ(event.turn_id, std::optional<std::string>("turn-1"));
        EXPECT_EQ(json::write_compact(event.payload), payloads[i]);
        // The line a single append of the same record writes.
        EXPECT_NE(read_file(journal()).find(event.serialize() + "\n"), std::string::npos);
    }
    EXPECT_TRUE(store_->append_written_records(id_, std::nullopt, {}, true));

    const std::string before = read_file(journal());
    store_->set_sync_function_for_testing([](SyncTarget, int) { return EIO; });
    ASSERT_FALSE(store_->append_written_records(id_, std::string("turn-1"), three, true));
    store_->set_sync_function_for_testing(nullptr);
    EXPECT_EQ(read_file(journal()), before);
    {
        // Room for the first record and a few bytes of the second only.
        const test_support::FileSizeLimit limit(before.size() + (*events)[1].serialize().size() + 10);
        ASSERT_FALSE(store_->append_written_records(id_, std::string("turn-1"), three, false));
    }
    EXPECT_EQ(read_file(journal()), before);
    EXPECT_EQ(append_seq(), 6u);
    EXPECT_TRUE(store_->load_events_verified(id_));
}

// An append that creates the journal must also make its folder entry
// durable; when it cannot, the append reports failure and, as every other
// failed append, leaves nothing behind.
TEST_F(SessionStoreJournalTest, AnAppendThatCannotSyncTheFolderOfItsNewJournalLeavesNothing) {
    struct Case {
        const char* name;
        bool fail_folder_open;
    };
    for (const Case& c : {Case{"folder sync fails", false}, Case{"folder open fails", true}}) {
        SCOPED_TRACE(c.name);
        auto meta = store_->create_session("new journal");
        ASSERT_TRUE(meta);
        const fs::path events = journal_of(root_.path(), meta->session_id);
        fs::remove(events);
        bool folder_synced = false;
        store_->set_sync_function_for_testing([&](SyncTarget target, int) {
            if (target != SyncTarget::Directory) return 0;
            folder_synced = true;
            return EIO;
        });
        std::optional<rlimit> saved;
        if (c.fail_folder_open) {
            // Room for the journal's descriptor and none after it, so the
            // folder cannot be opened once the journal is.
            const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lowest, 0);
            ::close(lowest);
            saved.emplace();
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &*saved), 0);
            rlimit tight = *saved;
            tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        }
        auto appended = store_->append_durable_event(meta->session_id, "turn_started", std::string("turn-1"), nullptr);
        if (saved) {
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &*saved), 0);
        }
        store_->set_sync_function_for_testing(nullptr);
        EXPECT_FALSE(appended);
        // The journal itself was created, so the failure came after it.
        ASSERT_TRUE(fs::exists(events));
        EXPECT_EQ(folder_synced, !c.fail_folder_open);
        EXPECT_EQ(read_file(events), "");
        auto next = store_->append_durable_event(meta->session_id, "turn_started", std::string("turn-1"), nullptr);
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ(next->seq_num, 1u);
    }
}

TEST_F(SessionStoreJournalTest, NewSessionsSynchroniseTheirFolderAndParent) {
    std::vector<SyncTarget> syncs;
    store_->set_sync_function_for_testing([&](SyncTarget target, int) {
        syncs.push_back(target);
        return 0;
    });
    ASSERT_TRUE(store_->create_session("x"));
    EXPECT_EQ(syncs, (std::vector<SyncTarget>{SyncTarget::File, SyncTarget::Directory, SyncTarget::Directory}));
}

TEST_F(SessionStoreJournalTest, SlowAppendsAreReportedOnce) {
    std::ostringstream captured;
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(captured));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    // A sync that takes 12 ms makes the whole append slower than 10 ms.
    store_->set_sync_function_for_testing([](SyncTarget, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        return 0;
    });
    auto slow = store_->append_durable_event(id_, "turn_started", std::string("turn-9"), nullptr);
    store_->set_sync_function_for_testing(nullptr);
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(slow);

    const std::string text = captured.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.starts_with("info session event persistence was slow diagnostic=slow_session_event_append "
                                 "session_id=" + id_ + " turn_id=turn-9 event_kind=turn_started sequence=1 "))
        << text;
}

}  // namespace

namespace {

// The lines a reading from `mark` hands on (each as "number: text"), both
// readings alike: the lenient one, and the strict one whose reader takes
// every line as the record of its place, so that only the lines' places
// count.
std::vector<std::string> lines_from(const SessionStore& store, const std::string& id, JournalMark& mark,
                                    bool strict) {
    std::vector<std::string> seen;
    if (strict) {
        const std::size_t before = mark.last.number;
        session::StrictReading query;
        query.span.mark = mark;
        query.reading.read = [&](const session::JournalLine& line) -> std::expected<RecordIdentity, json::Error> {
            seen.emplace_back(line.text);
            return RecordIdentity{line.place.number, 1, id};
        };
        auto read = store.read_journal_strict(id, query);
        EXPECT_TRUE(read) << read.error().to_string();
        if (read) mark = *read->mark;
        std::size_t number = mark.resumed ? before : 0;
        for (std::string& line : seen) line = std::to_string(++number) + ": " + line;
        return seen;
    }
    session::LenientReading query;
    query.span.mark = mark;
    query.reading.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
        seen.push_back(std::to_string(line.place.number) + ": " + std::string(line.text));
        return session::AfterLine::ReadOn;
    };
    testing::internal::CaptureStderr();
    auto read = store.read_journal_lenient(id, query);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read || read.error().detail == "stream did not contain valid UTF-8");
    if (read) mark = *read->mark;
    return seen;
}

}  // namespace

// A reading goes on from its mark only while the journal is the same file
// and only grew; it then hands on the lines after the mark, numbered on,
// and reads the torn tail anew each time. Otherwise it reads nothing, and a
// reading without a mark reads the journal whole.
TEST_F(SessionStoreJournalTest, AReadingGoesOnFromItsMarkOnlyWhileTheJournalOnlyGrew) {
    ManualClock clock;  // standing still: no stamp settles
    store_->set_clock_for_testing(&clock);
    struct Case {
        JournalChange change;
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {JournalChange::Appended, true},   {JournalChange::TornTail, true},
        {JournalChange::Damaged, true},    {JournalChange::NotUtf8, true},
        {JournalChange::Replaced, false},  {JournalChange::Truncated, false},
        {JournalChange::RewrittenInPlace, false}, {JournalChange::Checkpoint, true},
    };
    for (const bool strict : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.change)) + (strict ? " strict" : " lenient"));
            write_journal(journal(), first_turn(id_));
            JournalMark mark;
            EXPECT_EQ(lines_from(*store_, id_, mark, strict).size(), 6u);
            EXPECT_FALSE(mark.resumed);
            change_journal(journal(), id_, c.change, 0);

            const std::vector<std::string> after = lines_from(*store_, id_, mark, strict);
            JournalMark none;
            const std::vector<std::string> whole = lines_from(*store_, id_, none, strict);
            // A reading that fails (a line that is not UTF-8, read leniently)
            // gives no mark back; the lines it handed on still tell that it
            // went on from the mark.
            const bool failed = !strict && c.change == JournalChange::NotUtf8;
            if (!failed) {
                EXPECT_EQ(mark.resumed, c.goes_on);
            }
            if (!c.goes_on) {
                EXPECT_TRUE(after.empty());
                continue;
            }
            ASSERT_GE(whole.size(), 6u);
            EXPECT_EQ(after, std::vector<std::string>(whole.begin() + 6, whole.end()));
            if (!failed) {
                EXPECT_EQ(mark.last.number, none.last.number);
            }
            if (c.change == JournalChange::TornTail) {
                change_journal(journal(), id_, JournalChange::TailCompleted, 0);
                const std::vector<std::string> completed = lines_from(*store_, id_, mark, strict);
                EXPECT_TRUE(mark.resumed);
                ASSERT_EQ(completed.size(), 1u);
                EXPECT_TRUE(completed[0].starts_with("7: ")) << completed[0];
            }
        }
    }
    store_->set_clock_for_testing(nullptr);
}
