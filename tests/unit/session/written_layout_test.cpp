// The readers that judge a journal line by the writer's layout read what the
// journal record's serializer writes: the texts they expect before each
// value are the ones the writer puts there, and each skim is sure of every
// line the writer writes (texts without escapes), with the values the
// record holds. Were the writer and the skims to part, every line would go
// the slow way with the same answers, which no other test would notice.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "records/session_event_layout.hpp"
#include "records/session_records.hpp"
#include "session/line_kind.hpp"

namespace {

using records::SessionEvent;
using Layout = records::SessionEventLayout;

SessionEvent event(std::uint64_t seq, std::uint32_t version, std::string kind, std::string session,
                   std::optional<std::string> turn, std::uint64_t timestamp, json::Value payload) {
    SessionEvent e;
    e.seq_num = seq;
    e.format_version = version;
    e.event_kind = std::move(kind);
    e.session_id = std::move(session);
    e.turn_id = std::move(turn);
    e.timestamp = timestamp;
    e.payload = std::move(payload);
    return e;
}

// Records as the store writes them: with and without a turn id, numbers at
// both ends of their ranges, empty and non-ASCII texts, payloads of every
// kind.
std::vector<SessionEvent> written_records() {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    json::Object nested;
    nested.set("b", json::Value(json::Array{json::Value(1), json::Value("x\n\"y\""), json::Value(nullptr)}));
    nested.set("a", json::Value(json::Object{{"c", 2.5}}));
    return {
        event(12, 1, "turn_started", "sess-1", "turn-1", 1'700'000'000'000, json::Value(nested)),
        event(13, 1, "assistant_response", "sess-1", std::nullopt, 1'700'000'000'001, json::Value(nullptr)),
        event(0, 0, "", "", "", 0, json::Value(json::Object{})),
        event(kMax, std::numeric_limits<std::uint32_t>::max(), "k", "s", "t", kMax, json::Value(json::Array{})),
        event(7, 1, "caf\xc3\xa9", "s\xe2\x82\xac", "t\xf0\x9f\x98\x80", 9, json::Value("text \\ \"quoted\"")),
        event(8, 1, "k", "s", std::nullopt, 9, json::Value(-1.5e-7)),
        event(9, 1, "k", "s", "t", 9, json::Value(true)),
    };
}

std::string quoted(const std::string& text) { return json::write_compact(json::Value(text)); }

// The whole line, put together from the layout's texts and each value as
// the writer writes it alone.
std::string laid_out(const SessionEvent& e) {
    std::string out;
    out += Layout::seq_num;
    out += std::to_string(e.seq_num);
    out += Layout::format_version;
    out += std::to_string(e.format_version);
    out += Layout::event_kind;
    out += quoted(e.event_kind);
    out += Layout::session_id;
    out += quoted(e.session_id);
    if (e.turn_id) {
        out += Layout::turn_id;
        out += quoted(*e.turn_id);
    }
    out += Layout::timestamp;
    out += std::to_string(e.timestamp);
    out += Layout::payload;
    out += json::write_compact(e.payload);
    out += "}";
    return out;
}

TEST(SessionEventLayout, IsWhatTheWriterWritesBeforeEachValue) {
    for (const SessionEvent& e : written_records()) {
        const std::string line = e.serialize();
        SCOPED_TRACE(line);
        EXPECT_EQ(line, laid_out(e));
        // The writer that takes the payload from its caller lays out the
        // rest alike.
        const std::string payload = json::write_compact(e.payload);
        EXPECT_EQ(e.serialize({}, [&](json::Writer& w) { w.raw(payload); }), line);
    }
}

TEST(WrittenLayout, EverySkimIsSureOfWhatTheWriterWrites) {
    for (const SessionEvent& e : written_records()) {
        const std::string line = e.serialize();
        SCOPED_TRACE(line);
        ASSERT_EQ(json::parse<SessionEvent>(line), e);

        EXPECT_EQ(session::written_event_kind(line), e.event_kind);

        const std::optional<session::WrittenHead> head = session::skim_written_head(line);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->seq_num, e.seq_num);
        EXPECT_EQ(head->format_version, e.format_version);
        EXPECT_EQ(head->event_kind, e.event_kind);
        EXPECT_EQ(head->session_id, e.session_id);
        EXPECT_EQ(head->turn_id, e.turn_id);
        EXPECT_EQ(head->timestamp, e.timestamp);
        EXPECT_EQ(line.substr(head->payload_offset), json::write_compact(e.payload) + "}");

        const std::optional<session::WrittenHeader> header = session::written_event_header(line);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->kind, e.event_kind);
        EXPECT_EQ(header->turn_id, e.turn_id);

        EXPECT_EQ(session::skim_written_timestamp(line), e.timestamp);
    }
}

// The kind is seen in the first bytes of a line whose rest is not there
// yet, as when only a line's head has been read.
TEST(WrittenLayout, TheKindIsSeenInTheHeadAlone) {
    for (const SessionEvent& e : written_records()) {
        const std::string line = e.serialize();
        const std::string head = line.substr(0, line.find(Layout::session_id));
        SCOPED_TRACE(head);
        EXPECT_EQ(session::written_event_kind(head), e.event_kind);
    }
}

}  // namespace
