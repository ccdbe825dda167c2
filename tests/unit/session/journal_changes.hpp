#pragma once
// Journals changed behind the store between two readings, for the readings
// that go on from where an earlier one stopped: each change is made the
// same way to the journals of several sessions, so a reading that goes on
// can be compared with a whole reading of a twin journal.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "unit/session/store_test_support.hpp"
#include "support/journal_lines.hpp"

namespace session_test {

// A record line as the store writes it.
inline std::string record_line(std::uint64_t seq, std::string_view session_id, std::string_view kind,
                               std::string_view turn_id, std::string_view payload) {
    return test_support::journal_line(
        {.seq_num = seq, .event_kind = kind, .session_id = session_id, .turn_id = turn_id, .payload = payload});
}

enum class JournalChange {
    Appended,         // whole records of a new turn
    TornTail,         // the first bytes of a record, without its line feed
    TailCompleted,    // the rest of that record
    Damaged,          // a line that is no record
    NotUtf8,          // a line that is not UTF-8
    Replaced,         // another file renamed over it: the same lines, two texts changed, and one more line
    Truncated,        // cut back to its first two lines, in place
    RewrittenInPlace, // two texts changed, the size and the modification time kept
    Checkpoint,       // a checkpoint that replaces everything before it
    SteeringFailed,   // the steering "s1" accepted in the first turn failed after all
    FirstTurnWithdrawn,  // the first turn's start withdrawn
    TurnLeftOpen,     // a turn started and never ended
    EscapedTurnId,    // the end of turn "Q", its id written with an escape
    RetryOfItsOwnTurn,  // a retry journaled under turn "Q" whose record runs "Q", in another queue entry
};

// The first turn "A" of every journal here: its user message "first",
// steering "s1", a queued prompt for turn "Q", and its end.
inline std::vector<std::string> first_turn(std::string_view id) {
    return {
        record_line(1, id, "turn_started", "A", "{}"),
        record_line(2, id, "user_message", "A", R"({"text":"first"})"),
        record_line(3, id, "steer_accepted", "A", R"({"steer_id":"s1","instruction":"use tabs"})"),
        record_line(4, id, "prompt_queued", "Q", R"({"queue_id":"q1","submission_digest":"v1:q"})"),
        record_line(5, id, "assistant_response", "A", R"({"text":"ok"})"),
        record_line(6, id, "turn_completed", "A", "{}"),
    };
}

// `text` with the session's id written as "ID", so that what twin sessions
// say compares.
inline std::string without_id(std::string text, const std::string& id) {
    for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
        text.replace(at, id.size(), "ID");
    }
    return text;
}

inline void write_journal(const std::filesystem::path& journal, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_file(journal, text);
}

// Makes `change` to the journal of session `id`; `n` counts the changes
// made so far, so each adds records of turns of its own.
inline void change_journal(const std::filesystem::path& journal, std::string_view id, JournalChange change,
                           int n) {
    std::string text = read_file(journal);
    const std::size_t whole = text.rfind('\n') + 1;
    std::uint64_t next = 1;
    for (std::size_t i = 0; i < whole; ++i) next += text[i] == '\n' ? 1 : 0;
    const std::string turn = "T" + std::to_string(n);
    const auto append = [&](std::string_view bytes) { text += bytes; };
    const auto rewrite_text = [&](std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
    };
    switch (change) {
        case JournalChange::Appended:
            append(record_line(next, id, "turn_started", turn, "{}") + "\n");
            append(record_line(next + 1, id, "user_message", turn, R"({"text":"more"})") + "\n");
            append(record_line(next + 2, id, "prompt_queued", turn, R"({"queue_id":"q)" + turn + R"("})") + "\n");
            append(record_line(next + 3, id, "assistant_response", turn, R"({"text":"answer"})") + "\n");
            append(record_line(next + 4, id, "turn_completed", turn, "{}") + "\n");
            break;
        case JournalChange::TornTail:
            append(record_line(next, id, "user_message", "A", R"({"text":"torn"})").substr(0, 40));
            break;
        case JournalChange::TailCompleted:
            text.resize(whole);
            append(record_line(next, id, "user_message", "A", R"({"text":"torn"})") + "\n");
            break;
        case JournalChange::Damaged:
            append(R"({"seq_num":)" + std::to_string(next) + R"(,"turn_id":"Q")" + "\n");
            break;
        case JournalChange::NotUtf8:
            append("{\"\xff\"}\n");
            break;
        case JournalChange::Replaced: {
            rewrite_text("\"first\"", "\"FIRST\"");
            rewrite_text("v1:q", "v1:r");
            append(record_line(next, id, "prompt_queue_claimed", "Q", R"({"queue_id":"q1"})") + "\n");
            const std::filesystem::path beside = journal.string() + ".new";
            write_file(beside, text);
            std::filesystem::rename(beside, journal);
            return;
        }
        case JournalChange::Truncated: {
            std::size_t at = 0;
            for (int line = 0; line < 2; ++line) at = text.find('\n', at) + 1;
            text.resize(at);
            break;
        }
        case JournalChange::RewrittenInPlace:
            rewrite_text("\"first\"", "\"fir5t\"");
            rewrite_text("v1:q", "v1:s");
            break;
        case JournalChange::EscapedTurnId: {
            std::string line = record_line(next, id, "turn_completed", "Q", "{}");
            line.replace(line.find("\"Q\""), 3, "\"\\u0051\"");
            append(line + "\n");
            break;
        }
        case JournalChange::Checkpoint:
            append(record_line(next, id, "context_compacted", "A",
                               R"({"context_blocks":[{"UserMessage":{"content":"summary"}}]})") +
                   "\n");
            break;
        case JournalChange::SteeringFailed:
            append(record_line(next, id, "steer_delivery_failed", "A", R"({"steer_id":"s1"})") + "\n");
            break;
        case JournalChange::TurnLeftOpen:
            append(record_line(next, id, "turn_started", turn, "{}") + "\n");
            append(record_line(next + 1, id, "user_message", turn, R"({"text":"left open"})") + "\n");
            break;
        case JournalChange::RetryOfItsOwnTurn:
            append(record_line(next, id, "prompt_queue_retry_requested", "Q",
                               R"({"queue_id":"q9","record":{"queue_id":"q9","sequence":1,"session_id":")" +
                                   std::string(id) +
                                   R"(","request":{"user_message":"m","turn_id":"Q"},"provider_config":)"
                                   R"({"active_provider":"moradel_gateway","moradel":{"model":"g",)"
                                   R"("reasoning_effort":"auto"},"custom":{"base_url":"","model":"",)"
                                   R"("reasoning_effort":"auto"}}}})") +
                   "\n");
            break;
        case JournalChange::FirstTurnWithdrawn:
            append(record_line(next, id, "turn_start_rejected", "A", "{}") + "\n");
            break;
    }
    // In place, so the file stays the same one.
    const auto modified = std::filesystem::last_write_time(journal);
    write_file(journal, text);
    // As if within the tick of the last change, which leaves the
    // modification time as it was.
    if (change == JournalChange::RewrittenInPlace) std::filesystem::last_write_time(journal, modified);
}

}  // namespace session_test
