// One reading of a journal, made every way it can be stated (strictly,
// leniently, backwards; from the start, after a line, from a mark), against
// a plain strict reading of the same journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/try.hpp"
#include "records/session_records.hpp"
#include "session/line_kind.hpp"
#include "session/store.hpp"
#include "unit/session/journal_changes.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

using records::SessionEvent;
using session::SessionStore;
using namespace session_test;

class JournalReadingsTest : public OneSessionStoreTest {};

bool is_a(std::string_view kind) { return kind == "a"; }

// The journal's lines: kinds "a" and "b" of turns "Q" and "R", among them
// lines a byte search cannot judge: the turn id written with an escape,
// and a record whose keys come in another order, so that its kind does
// not show in its first bytes.
std::vector<std::string> journal_lines(const std::string& id) {
    std::vector<std::string> lines;
    const auto add = [&](std::string_view kind, std::string_view turn) {
        lines.push_back(record_line(lines.size() + 1, id, kind, turn, R"({"n":)" + std::to_string(lines.size()) + "}"));
    };
    add("a", "Q");
    add("b", "Q");
    add("a", "R");
    add("b", "R");
    add("a", "Q");
    lines.back().replace(lines.back().find(R"("Q")"), 3, R"("\u0051")");
    lines.push_back(R"({"event_kind":"b","seq_num":6,"format_version":1,"session_id":")" + id +
                    R"(","turn_id":"Q","timestamp":5,"payload":{}})");
    lines.push_back(R"({"payload":{},"event_kind":"a","seq_num":7,"format_version":1,"session_id":")" + id +
                    R"(","turn_id":"Q","timestamp":5})");
    add("b", "R");
    add("a", "Q");
    add("b", "Q");
    return lines;
}

enum class Start : std::uint8_t { Beginning, AfterALine, Mark };

enum class ReadAs : std::uint8_t { Lenient, Strict };

// The reading's lines read leniently, forwards over `span` or backwards
// with the same choice and reader; the warnings of a reading forwards.
session::StoreResult<std::vector<std::string>> read_leniently(const SessionStore& store, const std::string& id,
                                                              const session::JournalSpan& span,
                                                              const session::JournalReading& reading, bool backward) {
    if (backward) {
        VEZ_TRY(store.read_journal_backward(id, session::BackwardReading{.lines = reading.lines, .read = reading.read}));
        return std::vector<std::string>();
    }
    session::LenientReading lenient;
    lenient.span = span;
    lenient.reading = reading;
    return VEZ_TRY(store.read_journal_lenient(id, lenient)).warnings;
}

// The reading's lines read forwards over `span`, leniently or strictly, or
// backwards with the same choice and reader (read_leniently: each line read
// on to the end); the warnings of a reading forwards.
session::StoreResult<std::vector<std::string>> read_either_way(const SessionStore& store, const std::string& id,
                                                               const session::JournalSpan& span,
                                                               const session::StrictJournalReading& reading,
                                                               ReadAs read_as, bool backward) {
    if (!backward && read_as == ReadAs::Strict) {
        const session::StrictReading strict{.span = span, .reading = reading};
        return VEZ_TRY(store.read_journal_strict(id, strict)).warnings;
    }
    const session::JournalReading reading_on{
        .lines = reading.lines,
        .read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
            VEZ_TRY(reading.read(line));
            return session::AfterLine::ReadOn;
        }};
    return read_leniently(store, id, span, reading_on, backward);
}

// Every combination of start, kinds, needle, judgement and direction hands
// on, of the records a plain strict reading gives after its start, every
// one it asks for (whatever the bytes of its line), each as that reading
// gives it, in the direction's order; beyond those, only lines it cannot
// judge by their bytes.
TEST_F(JournalReadingsTest, EveryWayOfStatingAQueryHandsOnWhatAPlainStrictReadingGives) {
    const std::vector<std::string> lines = journal_lines(id_);
    constexpr std::size_t kMarkedLines = 4;
    for (const Start start : {Start::Beginning, Start::AfterALine, Start::Mark}) {
        for (const bool backward : {false, true}) {
            if (backward && start != Start::Beginning) continue;
            for (const ReadAs read_as : {ReadAs::Lenient, ReadAs::Strict}) {
                if (backward && read_as == ReadAs::Strict) continue;
                for (const session::KindTest kinds : {static_cast<session::KindTest>(nullptr), &is_a}) {
                    for (const std::string& needle : {std::string(), std::string(R"("Q")")}) {
                        SCOPED_TRACE(std::to_string(static_cast<int>(start)) + (backward ? " backward " : " forward ") +
                                     (read_as == ReadAs::Strict ? "strict " : "lenient ") +
                                     (kinds != nullptr ? "kind a " : "any kind ") + needle);
                        // The journal's first lines only, for a mark taken
                        // of them; then all of it.
                        write_journal(journal_of(root_.path(), id_),
                                      std::vector<std::string>(lines.begin(), lines.begin() + kMarkedLines));
                        std::size_t after = 0;
                        session::JournalSpan span;
                        session::StrictJournalReading reading;
                        if (start == Start::Mark) {
                            session::LenientReading marking;
                            marking.span.mark = session::JournalMark{};
                            marking.reading.read =
                                [](const session::JournalLine&) -> std::expected<session::AfterLine, json::Error> {
                                return session::AfterLine::ReadOn;
                            };
                            auto marked = store_->read_journal_lenient(id_, marking);
                            ASSERT_TRUE(marked);
                            ASSERT_TRUE(marked->mark);
                            ASSERT_EQ(marked->mark->last.number, kMarkedLines);
                            span.mark = marked->mark;
                            after = kMarkedLines;
                        }
                        {
                            // Appended: the same file, only grown.
                            std::ofstream out(journal_of(root_.path(), id_), std::ios::app | std::ios::binary);
                            for (std::size_t i = kMarkedLines; i < lines.size(); ++i) out << lines[i] << "\n";
                        }
                        auto plain = store_->load_events_verified(id_);
                        ASSERT_TRUE(plain) << plain.error().to_string();
                        ASSERT_EQ(plain->size(), lines.size());
                        if (start == Start::AfterALine) {
                            // The place a reading gave of the third line.
                            const std::size_t offset = lines[0].size() + lines[1].size() + 2;
                            span.after = session::LinePlace{.offset = offset, .length = lines[2].size(), .number = 3};
                            after = 3;
                        }

                        std::vector<std::pair<session::LinePlace, SessionEvent>> handed;
                        reading.lines.kinds = kinds;
                        reading.lines.needle = needle;
                        reading.read = [&](const session::JournalLine& line)
                            -> std::expected<session::RecordIdentity, json::Error> {
                            SessionEvent event = VEZ_TRY(json::parse<SessionEvent>(line.text));
                            handed.emplace_back(line.place, event);
                            return session::RecordIdentity{handed.back().second.seq_num,
                                                           handed.back().second.format_version,
                                                           handed.back().second.session_id};
                        };
                        testing::internal::CaptureStderr();
                        const auto read = read_either_way(*store_, id_, span, reading, read_as, backward);
                        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                        ASSERT_TRUE(read) << read.error().to_string();
                        EXPECT_TRUE(read->empty());

                        std::vector<std::uint64_t> seqs;
                        for (const auto& [place, event] : handed) {
                            ASSERT_GE(event.seq_num, 1u);
                            ASSERT_LE(event.seq_num, plain->size());
                            EXPECT_EQ(event, (*plain)[event.seq_num - 1]);
                            const std::string& text = lines[event.seq_num - 1];
                            EXPECT_EQ(place.length, text.size());
                            if (!backward) {
                                EXPECT_EQ(place.number, event.seq_num);
                            }
                            // Beyond what it asks for, only a line whose
                            // kind does not show, or one with an escape.
                            const bool asked = (kinds == nullptr || kinds(event.event_kind)) &&
                                               (needle.empty() || event.turn_id == "Q");
                            if (!asked) {
                                EXPECT_TRUE(!session::written_event_kind(text) ||
                                            (!needle.empty() && text.find('\\') != std::string::npos))
                                    << text;
                            }
                            seqs.push_back(event.seq_num);
                        }
                        std::vector<std::uint64_t> ordered = seqs;
                        std::sort(ordered.begin(), ordered.end());
                        if (backward) std::reverse(ordered.begin(), ordered.end());
                        EXPECT_EQ(seqs, ordered);
                        for (const SessionEvent& event : *plain) {
                            const bool asked = event.seq_num > after &&
                                               (kinds == nullptr || kinds(event.event_kind)) &&
                                               (needle.empty() || event.turn_id == "Q");
                            const bool found = std::find(seqs.begin(), seqs.end(), event.seq_num) != seqs.end();
                            if (asked) {
                                EXPECT_TRUE(found) << event.seq_num;
                            }
                            if (event.seq_num <= after) {
                                EXPECT_FALSE(found) << event.seq_num;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A reading whose reader is done after a line reads no further, either
// way; the line at a place a reading gave is read back as it stands.
TEST_F(JournalReadingsTest, AReadingEndsWhereItsReaderIsDone) {
    const std::vector<std::string> lines = journal_lines(id_);
    write_journal(journal_of(root_.path(), id_), lines);
    for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward);
        std::vector<session::LinePlace> places;
        session::JournalReading reading;
        reading.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
            places.push_back(line.place);
            return places.size() == 3 ? session::AfterLine::EndReading : session::AfterLine::ReadOn;
        };
        ASSERT_TRUE(read_leniently(*store_, id_, session::JournalSpan{}, reading, backward));
        ASSERT_EQ(places.size(), 3u);
        for (const session::LinePlace& place : places) {
            const std::size_t index = static_cast<std::size_t>(
                std::find_if(lines.begin(), lines.end(),
                             [&, offset = std::uint64_t{0}](const std::string& line) mutable {
                                 const bool here = offset == place.offset;
                                 offset += line.size() + 1;
                                 return here;
                             }) -
                lines.begin());
            ASSERT_LT(index, lines.size());
            EXPECT_EQ(index, backward ? lines.size() - 1 - (&place - places.data()) : &place - places.data());
            auto again = store_->read_line_at(id_, place);
            ASSERT_TRUE(again) << again.error().to_string();
            EXPECT_EQ(*again, lines[index]);
        }
    }
}

bool is_b(std::string_view kind) { return kind == "b"; }

// A lenient reading that reads the kinds `apart` names for a use that may
// be dropped keeps their warnings aside, unwritten, and a line of theirs
// that is not UTF-8 ends only the reading of those kinds; every other line
// is warned about, written and refused as without them.
TEST_F(JournalReadingsTest, KindsReadApartKeepTheirWarningsAndFailureAside) {
    const std::string damaged_b = R"({"seq_num":2,"format_version":1,"event_kind":"b","payload":)";
    const std::string damaged_a = R"({"seq_num":3,"format_version":1,"event_kind":"a","payload":)";
    const std::string b_not_utf8 = R"({"seq_num":4,"format_version":1,"event_kind":"b","session_id":")" + id_ +
                                   "\",\"timestamp\":5,\"payload\":\"\xff\"}";
    const std::string damaged_unknown = R"({"damaged":)";
    write_journal(journal_of(root_.path(), id_),
                  {record_line(1, id_, "a", "Q", "{}"), damaged_b, damaged_a, b_not_utf8,
                   record_line(5, id_, "b", "Q", "{}"), record_line(6, id_, "a", "Q", "{}"), damaged_unknown});
    for (const bool apart : {true, false}) {
        SCOPED_TRACE(apart);
        std::vector<std::size_t> handed;
        session::LenientReading query;
        session::SharedPass shared;
        if (apart) shared.apart = &is_b;
        query.reading.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
            VEZ_TRY(json::parse<SessionEvent>(line.text));
            handed.push_back(line.place.number);
            return session::AfterLine::ReadOn;
        };
        testing::internal::CaptureStderr();
        auto read = store_->read_journal_lenient(id_, query, shared);
        const std::string written = testing::internal::GetCapturedStderr();
        if (!apart) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, session::SessionStoreErrorKind::Io);
            EXPECT_EQ(handed, (std::vector<std::size_t>{1}));
            continue;
        }
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(handed, (std::vector<std::size_t>{1, 6}));
        ASSERT_EQ(read->warnings.size(), 2u);
        EXPECT_NE(read->warnings[0].find("at line 3 "), std::string::npos);
        EXPECT_NE(read->warnings[1].find("at line 7 "), std::string::npos);
        EXPECT_EQ(written, read->warnings[0] + "\n" + read->warnings[1] + "\n");
        ASSERT_EQ(read->apart.warnings.size(), 1u);
        EXPECT_NE(read->apart.warnings[0].find("at line 2 "), std::string::npos);
        ASSERT_TRUE(read->apart.failure.has_value());
        EXPECT_EQ(read->apart.failure->kind, session::SessionStoreErrorKind::Io);
    }
}

}  // namespace
