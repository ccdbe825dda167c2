// A journal another program wrote, or a hand edited, may spell ids, kinds
// and keys with escapes, or put its keys in another order. Whatever reads
// such a journal by its bytes first must answer as a strict reading of its
// records does: each answer here is compared with the one given for the
// same records written in the store's own layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "server/turn/continuation.hpp"
#include "server/turn/submission_state.hpp"
#include "session/recovery.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::parse_json;

// The test writes the same records twice, once in the store's layout and once with escapes or
// moved keys, and requires the same answers from both. Fixture builds the plain lines and writes a
// journal, while each case supplies a function that rewrites one line. For both journals the
// submission lookups and the continuation check are run and reduced to text for comparison. Both
// versions go into the same file, so the plain answers must be collected before the rewritten
// lines replace them.
constexpr std::string_view kSettings =
    R"({"version":1,"provider_kind":"custom_openai_compatible","model_id":"m","reasoning":"auto",)"
    R"("task_mode":"agent","approval_policy":"allow_all_actions","reasoning_resolution":{"x":1}})";

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. The searched text must not be empty, or the loop would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The line with its own turn id moved after its payload.
std::string turn_id_last(std::string line) {
    // The first match is the line's own id, because the store writes it before the payload; a
    // queued request inside the payload has one too.
    const std::size_t at = line.find(R"(,"turn_id":")");
    if (at == std::string::npos) return line;
    // The searched text is 12 characters long, so the scan for the closing quote starts at the
    // id's first character. It assumes an id without quotes.
    const std::size_t end = line.find('"', at + 12) + 1;
    const std::string member = line.substr(at, end - at);
    line.erase(at, end - at);
    // The comma moves along with the member, which goes in before the final brace:
    // {"a":1,"turn_id":"x","payload":{}} becomes {"a":1,"payload":{},"turn_id":"x"}.
    line.insert(line.size() - 1, member);
    return line;
}

struct Fixture {
    test_support::TempDir dir;
    // Depends on the directory declared above, as the session below depends on the store; the
    // order must stay.
    session::SessionStore store = *session::SessionStore::open(dir.path());
    std::string session = store.create_session("m")->session_id;

    // Turn "turn-7" ending in `end`; with `retry`, a retry of it journaled
    // under its id that runs as "turn-8". Each line as the store writes it.
    [[nodiscard]] std::vector<std::string> lines(std::string_view end, bool retry) const {
        struct Line {
            std::string_view kind;
            std::string payload;
        };
        std::vector<Line> records = {
            {"user_message", R"({"text":"objective"})"},
            {"turn_started", R"({"submission_digest":"v1:7","tool_execution_tracking_version":1,"turn_settings":)" +
                                 std::string(kSettings) + "}"},
            {"tool_exchange", "{}"},
            {"assistant_response", R"({"text":"done"})"},
            {end, "{}"},
        };
        if (retry) {
            // The event is journaled under "turn-7", while the request inside it names "turn-8". A
            // lookup of "turn-8" therefore has to look into the payload, not just at each line's
            // own id.
            records.push_back({"prompt_queue_retry_requested",
                               R"({"queue_id":"q8","submission_digest":"v1:8","record":{"queue_id":"q8","sequence":1,)"
                               R"("session_id":")" + session +
                                   R"(","request":{"user_message":"m","turn_id":"turn-8"},"provider_config":)"
                                   R"({"active_provider":"moradel_gateway","moradel":{"model":"g","reasoning_effort":"auto"},)"
                                   R"("custom":{"base_url":"","model":"","reasoning_effort":"auto"}}}})"});
        }
        std::vector<std::string> out;
        for (std::size_t i = 0; i < records.size(); ++i) {
            out.push_back(json::write_compact(records::SessionEvent{.seq_num = i + 1,
                                                                    .format_version = 1,
                                                                    .event_kind = std::string(records[i].kind),
                                                                    .session_id = session,
                                                                    .turn_id = "turn-7",
                                                                    .timestamp = 1,
                                                                    .payload = parse_json(records[i].payload)}));
        }
        return out;
    }

    // Replaces the whole journal. The stream closes on return, so the next read sees complete
    // lines.
    void write(const std::vector<std::string>& lines) const {
        std::ofstream out(dir.path() / "sessions" / session / "events.jsonl", std::ios::trunc | std::ios::binary);
        for (const std::string& line : lines) out << line << '\n';
    }
};

// Every answer about a submission of `turn_id`, and the strict replay's.
struct SubmissionAnswers {
    // The first answer is the reference, replayed from fully parsed records; the other three come
    // from the lookups under test.
    std::expected<std::optional<server::SubmissionState>, std::string> strict, found, found_ahead, indexed;
};

SubmissionAnswers submission_answers(const Fixture& f, std::string_view turn_id) {
    auto events = f.store.load_events_verified(f.session);
    EXPECT_TRUE(events) << events.error().to_string();
    // The reading and the indexes are new on each call, so nothing remembered from the plain
    // journal can answer for the rewritten one.
    session::RecoveryReading ahead;
    server::SubmissionIndexes indexes;
    // If loading failed, an empty history is replayed so that the remaining lookups still run; the
    // EXPECT above has already recorded the failure.
    return SubmissionAnswers{
        .strict = server::replay_submission_state(events ? *events : std::vector<records::SessionEvent>{}, f.session,
                                                  turn_id),
        .found = server::find_submission_state(f.store, f.session, turn_id),
        .found_ahead = server::find_submission_state(f.store, f.session, turn_id, ahead),
        .indexed = indexes.find(f.store, f.session, turn_id),
    };
}

// Status, digest and queue id are compared, with "-" for an absent one. Errors and missing
// submissions get texts of their own, so they cannot pass for each other.
std::string shown(const std::expected<std::optional<server::SubmissionState>, std::string>& answer) {
    if (!answer) return "error: " + answer.error();
    if (!*answer) return "none";
    return (*answer)->status + " " + (*answer)->submission_digest.value_or("-") + " " +
           (*answer)->queue_id.value_or("-");
}

// The answer to a continuation of "turn-7", as text: the record or the refusal.
std::string continuation_answer(Fixture& f) {
    protocol::TurnStartParams p;
    p.turn_id = "new";
    p.user_message = "go on";
    p.continuation = protocol::TurnContinuation{"turn-7", records::ContinuationReason::RetryAfterFailure, false,
                                                std::nullopt};
    // Both flags are false, so the answer depends on the journal alone.
    auto answer = server::validate_turn_continuation(&f.store, f.session, p, false, false);
    if (!answer) return "refused: " + answer.error();
    // The whole record is compared, including the event numbers in its checkpoint.
    return *answer ? json::write_compact(**answer) : "none";
}

TEST(JournalEscapes, EveryFastPathAnswersAsTheStrictReading) {
    struct Case {
        std::string name;
        std::function<std::string(std::string line, const std::string& session)> rewrite;
    };
    const std::vector<Case> cases = {
        {"turn id escaped",
         [](std::string line, const std::string&) {
             return replaced(line, R"("turn_id":"turn-7")", R"("turn_id":"\u0074urn-7")");
         }},
        {"turn id escaped in the terminal record only",
         [](std::string line, const std::string&) {
             // Both endings are checked because the test runs once with each. The other lines keep
             // the plain id, so a reader that compares bytes would find the turn but miss its end.
             if (line.find(R"("event_kind":"turn_completed")") == std::string::npos &&
                 line.find(R"("event_kind":"turn_failed")") == std::string::npos) {
                 return line;
             }
             return replaced(line, R"("turn_id":"turn-7")", R"("turn_id":"turn\u002d7")");
         }},
        {"turn id after the payload", [](std::string line, const std::string&) { return turn_id_last(line); }},
        {"turn id after the payload and escaped",
         [](std::string line, const std::string&) {
             // The escaping comes first, which is possible because the move looks for the key and
             // not for the id.
             return turn_id_last(replaced(line, R"("turn_id":"turn-7")", R"("turn_id":"\u0074urn-7")"));
         }},
        {"the retried record's turn id escaped",
         [](std::string line, const std::string&) {
             // This id occurs only in the retry line, so without a retry nothing changes and the
             // round is skipped.
             return replaced(line, R"("turn_id":"turn-8")", R"("turn_id":"turn-\u0038")");
         }},
        {"kinds escaped",
         [](std::string line, const std::string&) {
             return replaced(replaced(line, R"("event_kind":"turn_)", R"("event_kind":"turn\u005f)"),
                             R"("event_kind":"prompt_)", R"("event_kind":"\u0070rompt_)");
         }},
        {"turn id key escaped",
         [](std::string line, const std::string&) { return replaced(line, R"("turn_id":)", R"("turn\u005fid":)"); }},
        {"kind key escaped",
         [](std::string line, const std::string&) {
             return replaced(line, R"("event_kind":)", R"("event\u005fkind":)");
         }},
        {"sequence key escaped",
         [](std::string line, const std::string&) { return replaced(line, R"({"seq_num":)", R"({"seq\u005fnum":)"); }},
        {"session id escaped",
         [](std::string line, const std::string& session) {
             // Eight bytes hold the six characters of the escape and the terminating zero.
             char escape[8];
             std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(session[0]));
             // The id in the retry's inner record is rewritten as well, since each match in the
             // line is replaced.
             return replaced(line, R"("session_id":")" + session + '"',
                             R"("session_id":")" + std::string(escape) + session.substr(1) + '"');
         }},
    };
    for (const Case& c : cases) {
        for (const std::string_view end : {"turn_completed", "turn_failed"}) {
            SCOPED_TRACE(c.name + ", ending in " + std::string(end));
            Fixture f;
            for (const bool retry : {true, false}) {
                const std::vector<std::string> plain = f.lines(end, retry);
                std::vector<std::string> escaped;
                for (const std::string& line : plain) escaped.push_back(c.rewrite(line, f.session));
                // A rewrite that touches no line would only compare the journal with itself.
                if (escaped == plain) continue;

                f.write(plain);
                const auto plain_records = f.store.load_events_verified(f.session);
                ASSERT_TRUE(plain_records);
                // A retry waiting in the queue would block every continuation.
                const std::string plain_continuation = retry ? "" : continuation_answer(f);
                std::vector<SubmissionAnswers> plain_answers;
                // The order "turn-7", "turn-8" must match the index used in the comparison loop
                // below.
                for (const std::string_view turn : {"turn-7", "turn-8"}) plain_answers.push_back(submission_answers(f, turn));

                f.write(escaped);
                const auto escaped_records = f.store.load_events_verified(f.session);
                ASSERT_TRUE(escaped_records) << escaped_records.error().to_string();
                // Checks the test's own premise: the rewritten lines must decode to equal records,
                // otherwise a differing answer would prove nothing about the lookups.
                ASSERT_EQ(*escaped_records, *plain_records) << "the rewrite changed the records";
                if (!retry) {
                    EXPECT_EQ(continuation_answer(f), plain_continuation);
                }
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::string_view turn = i == 0 ? "turn-7" : "turn-8";
                    const SubmissionAnswers answers = submission_answers(f, turn);
                    const std::string strict = shown(answers.strict);
                    // The strict answer is tied to the plain journal's, and the three lookups
                    // below are tied to the strict answer, so a deviation shows which reader
                    // caused it.
                    EXPECT_EQ(strict, shown(plain_answers[i].strict)) << turn;
                    EXPECT_EQ(shown(answers.found), strict) << turn;
                    EXPECT_EQ(shown(answers.found_ahead), strict) << turn;
                    EXPECT_EQ(shown(answers.indexed), strict) << turn;
                }
            }
        }
    }
}

}  // namespace
