// Continuing an earlier turn: what the journal must prove, how the source
// is chosen, and what the new turn inherits.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>

#include "json/json.hpp"
#include "server/turn/continuation.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::parse_json;

// These tests put a turn history into a temporary session journal, ask the server whether one of
// its turns can be continued, and compare the returned record or the refusal text. The earlier
// tests append events through the store, which numbers them from 1; the later ones overwrite the
// journal file, so that damaged lines and unusual layouts can sit at known line numbers.
// Checkpoints are checked against those numbers. Validation also writes into the request it is
// given, so a test either builds a new request for its next question or relies on what the
// previous call filled in.
constexpr std::string_view kSettings =
    R"({"version":1,"provider_kind":"custom_openai_compatible","model_id":"m","reasoning":"auto",)"
    R"("task_mode":"agent","approval_policy":"allow_all_actions","reasoning_resolution":{"x":1}})";

// Members are initialised in declaration order: the store opens the directory above it, and the
// session is created through the store. Moving one above what it uses would read an unconstructed
// member.
struct Fixture {
    test_support::TempDir dir;
    session::SessionStore store = *session::SessionStore::open(dir.path());
    std::string session = store.create_session("m")->session_id;

    // Returns the sequence number the store assigned, so a test can build its expected checkpoint
    // from real numbers. The payload must be valid JSON text.
    std::uint64_t append(std::string_view kind, std::string turn, std::string_view payload = "{}") {
        return store.append_durable_event(session, kind, std::move(turn), parse_json(payload))->seq_num;
    }

    // A turn with an objective, tracked settings and the given end.
    void turn(std::string id, std::string_view end, std::string_view end_payload = "{}") {
        // A turn built here takes three consecutive numbers: the first turn of a journal holds
        // events 1 to 3, the second 4 to 6. Tests that expect fixed numbers depend on this.
        append("user_message", id, R"({"text":"objective"})");
        // The skill list deliberately holds a number beside the name "s". The settings text is
        // spliced in as an object, and the last brace closes the payload around it.
        append("turn_started", id,
               R"({"tool_execution_tracking_version":1,"selected_skill_names":["s",1],"turn_settings":)" +
                   std::string(kSettings) + "}");
        // The end decides whether the turn can be continued, and its payload carries what some
        // cases hinge on, such as an error text or a cleanup state.
        append(end, id, end_payload);
    }

    // The result has three outcomes: an error is a refusal, an empty optional means there was
    // nothing to continue, and a value is the continuation record. The request is passed by
    // reference because success replaces its message, skills and settings.
    std::expected<std::optional<json::Value>, std::string> validate(protocol::TurnStartParams& p,
                                                                    bool blocked = false, bool queued = false) {
        return server::validate_turn_continuation(&store, session, p, blocked, queued);
    }
};

// The new turn is always called "new", so asking to continue "new" makes source and target the
// same. The message is text that a successful validation must replace.
protocol::TurnStartParams continuing(std::string source,
                                     records::ContinuationReason reason = records::ContinuationReason::RetryAfterFailure) {
    protocol::TurnStartParams p;
    p.turn_id = "new";
    p.user_message = "ignored";
    // By default the request uses the source's saved settings and gives no additional direction;
    // tests set those two fields afterwards when they need them.
    p.continuation = protocol::TurnContinuation{std::move(source), reason, false, std::nullopt};
    return p;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. On an unexpected
// success the empty string keeps error() from being called on a result that holds a value, and the
// caller's comparison then fails as well.
std::string refusal(const std::expected<std::optional<json::Value>, std::string>& result) {
    EXPECT_FALSE(result);
    return result ? std::string() : result.error();
}

// A request without a continuation succeeds with an empty optional and keeps its own message.
TEST(TurnContinuation, NothingToContinueReadsNothing) {
    protocol::TurnStartParams p;
    p.user_message = "hello";
    // The store is null, the session is absent and both blocking flags are set. If one of those
    // were examined before the missing continuation, this call would be refused.
    auto result = server::validate_turn_continuation(nullptr, std::nullopt, p, true, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(p.user_message, "hello");
}

// The journal here has no events, so a lookup of "a" would give the "not present in this session"
// refusal. Getting a different message each time shows that these checks come first.
TEST(TurnContinuation, ChecksBeforeTheJournal) {
    Fixture f;
    protocol::TurnStartParams p = continuing("a");
    EXPECT_EQ(refusal(server::validate_turn_continuation(&f.store, std::nullopt, p, false, false)),
              "Continuation requires the existing session; no session ID was supplied");
    EXPECT_EQ(refusal(server::validate_turn_continuation(nullptr, f.session, p, false, false)),
              "Safe continuation requires durable session history; this runtime has no SessionStore");
    // A source id made only of whitespace counts as empty.
    p.continuation->source_turn_id = " \t";
    EXPECT_EQ(refusal(f.validate(p)), "Continuation source_turn_id must not be empty");
    // The request is built anew because the blank source id would otherwise still be refused
    // first.
    p = continuing("new");
    EXPECT_EQ(refusal(f.validate(p)), "Continuation must create a distinct new turn ID");
    p = continuing("a");
    // The queued flag alone is enough to refuse: the blocked flag is false and the journal holds
    // no queue event.
    EXPECT_EQ(refusal(f.validate(p, false, true)),
              "Continuation is blocked while cleanup or durable queued work is unresolved. Resolve the queue before "
              "continuing.");
}

// The request asks for a plain retry, but the record says "retry_after_timeout": the reason is
// refined from the error text of the source's end, whatever its letter case.
TEST(TurnContinuation, FailedTurnContinuesWithItsSavedStateAndCheckpoint) {
    Fixture f;
    // The events are appended one by one because an exchange and a response must fall between
    // start and end, and the number of each is needed below. They become events 1 to 5.
    f.append("user_message", "a", R"({"text":"objective"})");
    const std::uint64_t started = f.append(
        "turn_started", "a",
        R"({"tool_execution_tracking_version":1,"selected_skill_names":["s",1],"turn_settings":)" + std::string(kSettings) + "}");
    const std::uint64_t exchange = f.append("tool_exchange", "a");
    const std::uint64_t answer = f.append("assistant_response", "a");
    // The partial response makes this end count as assistant progress too, so its number appears
    // both in the progress list and as the terminal event.
    const std::uint64_t failed = f.append("turn_failed", "a", R"({"error":"Request TIMED OUT","partial_response":" x "})");

    protocol::TurnStartParams p = continuing("a");
    // The spaces around the direction tell two uses apart: the record keeps the text exactly as
    // given, while the new user message takes it trimmed.
    p.continuation->additional_direction = "  be careful ";
    auto result = f.validate(p);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    // The response is event 4 and the failure event 5, so the progress list must read "4,5".
    const std::string seqs = std::to_string(answer) + "," + std::to_string(failed);
    // Comparing the whole compact text means that a missing, additional or reordered key fails the
    // test, not just a wrong value.
    EXPECT_EQ(json::write_compact(**result),
              R"({"additional_direction":"  be careful ","checkpoint":{"assistant_progress_event_seqs":[)" + seqs +
                  R"(],"completed_tool_exchange_event_seqs":[)" + std::to_string(exchange) +
                  R"(],"objective_event_seq":1,"original_objective_event_seq":1,"pending_work":"Reassess from the persisted objective, completed exchanges, assistant progress, and current workspace; no unfinished action is presumed complete.","root_source_turn_id":"a","session_id":")" +
                  f.session + R"(","settings_event_seq":)" + std::to_string(started) +
                  R"(,"source_turn_id":"a","terminal_event_seq":)" + std::to_string(failed) +
                  R"(,"version":1},"reason":"retry_after_timeout","source_turn_id":"a","use_current_settings":false})");
    // The caller's "ignored" is gone: the message is now the fixed objective followed by the
    // trimmed direction.
    EXPECT_EQ(p.user_message, std::string(server::kContinuationObjective) + " Additional direction: be careful");
    // The number in the saved skill list is dropped without refusing the continuation.
    EXPECT_EQ(p.selected_skill_names, std::vector<std::string>{"s"});
    ASSERT_TRUE(p.turn_settings);
    EXPECT_EQ(p.turn_settings->model_id, "m");
    // The saved settings name no step count, so 24 is the value filled in when that field is
    // absent.
    EXPECT_EQ(p.turn_settings->max_steps, 24u);
}

// Turn "a" takes events 1 to 3 and "b" events 4 to 6. Continuing "b" must still lead back to "a"
// and its objective, while the direct source is "b".
TEST(TurnContinuation, ChainKeepsTheRootAndAccumulates) {
    Fixture f;
    f.turn("a", "turn_failed");
    protocol::TurnStartParams first = continuing("a");
    // This call is also needed for its side effect: it fills the first request's settings, which
    // the second request borrows below.
    auto record = f.validate(first);
    ASSERT_TRUE(record && *record);
    f.append("user_message", "b", R"({"text":"again"})");
    // The record goes into the start event of "b", which is what links "b" to "a". This payload
    // saves no turn settings.
    json::Object payload{{"tool_execution_tracking_version", 1}, {"continuation", **record}};
    // The store is called directly because the payload is already a JSON value, while the
    // fixture's helper takes text.
    f.store.append_durable_event(f.session, "turn_started", "b", json::Value(std::move(payload)));
    f.append("turn_cancelled", "b");

    protocol::TurnStartParams second = continuing("b", records::ContinuationReason::ContinueAfterCancel);
    // "b" saved no settings, so the request has to supply current ones; the "no saved settings"
    // case of the refusals shows the answer otherwise.
    second.continuation->use_current_settings = true;
    second.turn_settings = first.turn_settings;
    auto chained = f.validate(second);
    ASSERT_TRUE(chained) << chained.error();
    const json::Value& checkpoint = *(*chained)->find("checkpoint");
    EXPECT_EQ(checkpoint.find("root_source_turn_id")->as_string(), "a");
    // The objective of "b" is event 4, so a 1 here can only come from the record carried in its
    // start event.
    EXPECT_EQ(checkpoint.find("original_objective_event_seq")->as_u64(), 1u);
    EXPECT_EQ(checkpoint.find("source_turn_id")->as_string(), "b");
    EXPECT_EQ((*chained)->find("reason")->as_string(), "continue_after_cancel");
}

// The newest ended turn decides. With "a" failed and "b" completed, "a" is refused; once "c"
// fails, a request for "b" is answered with "c".
TEST(TurnContinuation, SourceMustBeTheLatestCheckpoint) {
    Fixture f;
    f.turn("a", "turn_failed");
    // A completed turn cannot be continued itself, yet it still supersedes the failed turn before
    // it.
    f.turn("b", "turn_completed");
    protocol::TurnStartParams p = continuing("a");
    EXPECT_EQ(refusal(f.validate(p)),
              "The requested source turn is no longer the latest checkpoint in this session. Reopen the latest failed "
              "or stopped turn before continuing.");
    // A completed source falls forward to a later failed turn that ended last.
    f.turn("c", "turn_failed");
    // The source in the record can differ from the one asked for, so the turn actually continued
    // has to be read from the record.
    p = continuing("b");
    auto result = f.validate(p);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)->find("source_turn_id")->as_string(), "c");
    // An id the journal does not know is accepted here because a failed turn ended last; with an
    // empty journal the same kind of request is refused as absent. Just the acceptance is checked.
    p = continuing("nowhere");
    EXPECT_TRUE(f.validate(p));
}

// Each case journals its own history for turn "a" and expects the complete refusal text, so
// rewording a message means changing it here too.
TEST(TurnContinuation, Refusals) {
    struct Case {
        std::string_view name;
        std::function<void(Fixture&)> journal;
        records::ContinuationReason reason;
        std::string_view message;
    };
    using R = records::ContinuationReason;
    // Some histories have more than one obstacle, so the expected message also fixes the order of
    // the checks. The last row has an error that does not mention a step limit, which makes the
    // requested reason itself the ground for refusal.
    const Case cases[] = {
        {"absent source", [](Fixture&) {}, R::RetryAfterFailure,
         "The continuation source is not present in this session. Reopen the originating chat or select a "
         "recoverable failed turn."},
        {"still running",
         [](Fixture& f) {
             // There is no end event, so the turn has to be treated as still running.
             f.append("user_message", "a");
             f.append("turn_started", "a");
         },
         R::RetryAfterFailure, "The source turn has no durable terminal boundary yet"},
        {"completed", [](Fixture& f) { f.turn("a", "turn_completed"); }, R::RetryAfterFailure,
         "Only failed, timed-out, or cancelled turns can be continued"},
        {"legacy interruption",
         [](Fixture& f) {
             f.append("user_message", "a");
             // Neither a tracking version nor settings are saved. The audit refusal is expected,
             // so that check comes before the one for missing settings. The rows below that end in
             // "turn_failed" also lack the version but get other answers.
             f.append("turn_started", "a", R"({"turn_settings":null})");
             f.append("turn_interrupted", "a");
         },
         R::RetryAfterFailure,
         "This legacy interrupted turn has no durable tool-execution audit. Review its workspace effects before "
         "continuing."},
        {"cleanup unknown", [](Fixture& f) { f.turn("a", "turn_failed", R"({"cleanup_state":"unknown"})"); },
         R::RetryAfterFailure, "Continuation is blocked because the source turn has unresolved tool or process cleanup"},
        {"unknown outcome",
         [](Fixture& f) {
             // The settings are valid here, so that the open tool operation is what stops the
             // continuation and not missing settings.
             f.append("user_message", "a");
             f.append("turn_started", "a", std::string(R"({"turn_settings":)") + std::string(kSettings) + "}");
             // No later event tells how this invocation ended. The turn's failure does not settle
             // whether the file was written, so a retry could repeat the effect.
             f.append("tool_invocation_started", "a", R"({"tool_invocation_id":"a:tool:1","tool_name":"write_file"})");
             f.append("turn_failed", "a");
         },
         R::RetryAfterFailure,
         "Continuation is blocked because a tool operation may have side effects with an unknown outcome. Review "
         "that operation before retrying."},
        {"no saved settings",
         [](Fixture& f) {
             f.append("user_message", "a");
             // Settings are present but unusable: the version is a string and the other fields are
             // absent. That is answered like having none, not with a parse error.
             f.append("turn_started", "a", R"({"turn_settings":{"version":"x"}})");
             f.append("turn_failed", "a");
         },
         R::RetryAfterFailure,
         "The source turn has no saved Turn Settings; choose explicit current settings to continue this legacy turn"},
        {"not a step limit", [](Fixture& f) { f.turn("a", "turn_failed", R"({"error":"boom"})"); },
         R::ContinueAfterStepLimit, "Continue after a step limit is available only for a turn that reached its step limit"},
    };
    for (const Case& c : cases) {
        // A new store for each case keeps one history from changing which turn is the latest in
        // another.
        Fixture f;
        c.journal(f);
        protocol::TurnStartParams p = continuing("a", c.reason);
        // The case name is printed when the message differs, to show which row of the table
        // failed.
        EXPECT_EQ(refusal(f.validate(p)), c.message) << c.name;
    }
}

// A plain retry becomes "continue_after_step_limit" when the error names the limit; neither the
// capital letters nor the count after it prevents that.
TEST(TurnContinuation, StepLimitIsRecognised) {
    Fixture f;
    f.turn("a", "turn_failed", R"({"error":"Step Limit Reached: 24 steps"})");
    protocol::TurnStartParams p = continuing("a");
    auto result = f.validate(p);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)->find("reason")->as_string(), "continue_after_step_limit");
}

// The queued flag passed in is false, so the block has to come from the journal. The queue event
// belongs to turn "q", which shows that pending work blocks the session and not just its own turn.
TEST(TurnContinuation, PendingDurableWorkOfTheSessionBlocks) {
    Fixture f;
    f.turn("a", "turn_failed");
    // The queued record names its session, so the id is spliced in at run time.
    const std::string record =
        R"({"queue_id":"q1","sequence":1,"session_id":")" + f.session +
        R"(","request":{"user_message":"m","turn_id":"q"},)"
        R"("provider_config":{"active_provider":"moradel_gateway","moradel":{"model":"g","reasoning_effort":"auto"},)"
        R"("custom":{"base_url":"","model":"","reasoning_effort":"auto"}}})";
    f.append("prompt_queued", "q", R"({"queue_id":"q1","record":)" + record + "}");
    protocol::TurnStartParams p = continuing("a");
    EXPECT_EQ(refusal(f.validate(p)),
              "Continuation is blocked while durable queued work is pending. Resolve queued prompts first.");
}

// Only lines naming the asked turn or the latest one are parsed beyond the
// boundaries and the queue's records: other turns' records, damaged lines
// among them and checkpoints on either side of the source's records leave
// the answer as it is, and a damaged line of the source turn is warned
// about once.
TEST(TurnContinuation, OtherTurnsAndCheckpointsLeaveTheAnswerAsItIs) {
    Fixture f;
    const std::string settings =
        R"({"tool_execution_tracking_version":1,"selected_skill_names":[],"turn_settings":)" + std::string(kSettings) + "}";
    // Kind, turn and payload of each line; a line of kind "damaged" is
    // written as its payload says. Sequence numbers are line numbers.
    const std::vector<std::array<std::string, 3>> lines = {
        {"user_message", "b", R"({"text":"objective"})"},
        {"turn_started", "b", settings},
        {"turn_completed", "b", "{}"},
        {"context_compacted", "b", R"({"context_blocks":[{"UserMessage":{"content":"b summary"}}]})"},
        {"damaged", "", R"({"seq_num":5,"format_version":1,"event_kind":"tool_exchange","turn_id":"b",)"},
        {"user_message", "a", R"({"text":"objective"})"},
        {"turn_started", "a", settings},
        {"tool_exchange", "a", "{}"},
        {"context_compacted", "a", R"({"context_blocks":[{"UserMessage":{"content":"a summary"}}]})"},
        {"damaged", "", R"({"seq_num":10,"format_version":1,"event_kind":"tool_exchange","turn_id":"a",)"},
        {"assistant_response", "a", "{}"},
        {"turn_failed", "a", R"({"error":"boom"})"},
    };
    {
        // The path repeats the store's directory layout and must follow it if that changes, since
        // a failed open is not reported here. The enclosing block closes the stream, so the text
        // is flushed before validation reads it.
        std::ofstream out(f.dir.path() / "sessions" / f.session / "events.jsonl", std::ios::trunc);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& [kind, turn, payload] = lines[i];
            // The word "damaged" never reaches the file. The payload breaks off after a comma, so
            // the line is not valid JSON although its number, kind and turn can still be read from
            // its bytes.
            if (kind == "damaged") {
                out << payload << "\n";
                continue;
            }
            // Damaged lines use up an index as well, so each record's number stays equal to its
            // line number.
            out << json::write_compact(records::SessionEvent{.seq_num = i + 1,
                                                             .format_version = 1,
                                                             .event_kind = kind,
                                                             .session_id = f.session,
                                                             .turn_id = turn,
                                                             .timestamp = 1,
                                                             .payload = parse_json(payload)})
                << "\n";
        }
    }

    protocol::TurnStartParams p = continuing("a");
    testing::internal::CaptureStderr();
    auto result = f.validate(p);
    // The capture ends before the first ASSERT, because a failing ASSERT returns from the test and
    // would leave stderr captured.
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    const json::Value* checkpoint = (*result)->find("checkpoint");
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(json::write_compact(*checkpoint->find("completed_tool_exchange_event_seqs")), "[8]");
    EXPECT_EQ(json::write_compact(*checkpoint->find("assistant_progress_event_seqs")), "[11]");
    EXPECT_EQ(checkpoint->find("objective_event_seq")->as_u64(), 6u);
    EXPECT_EQ(checkpoint->find("settings_event_seq")->as_u64(), 7u);
    EXPECT_EQ(warned.find("at line 5 "), std::string::npos) << warned;
    const std::size_t first = warned.find("at line 10 ");
    ASSERT_NE(first, std::string::npos) << warned;
    // Searching from just past the first match finds a repeat, which would mean that the line was
    // reported by more than one pass.
    EXPECT_EQ(warned.find("at line 10 ", first + 1), std::string::npos) << warned;
}

}  // namespace

namespace {

// A journal written line by line: records as the store writes them (the
// sequence number is the line number), or raw bytes.
struct JournalLine {
    std::string kind;  // "raw" writes `payload` as it is
    // Not used for raw lines, whose bytes carry their own turn id if they have one.
    std::string turn;
    std::string payload;
};

// The tail is written without a newline, like a last record whose writing was cut short. Binary
// mode keeps carriage returns and invalid bytes exactly as the cases give them.
void write_journal(Fixture& f, const std::vector<JournalLine>& lines, std::string_view tail = {}) {
    std::ofstream out(f.dir.path() / "sessions" / f.session / "events.jsonl", std::ios::trunc | std::ios::binary);
    // Raw lines count too, so a raw record that states a sequence number must state its own
    // position in the list.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const JournalLine& line = lines[i];
        if (line.kind == "raw") {
            out << line.payload << "\n";
            continue;
        }
        out << json::write_compact(records::SessionEvent{.seq_num = i + 1,
                                                         .format_version = 1,
                                                         .event_kind = line.kind,
                                                         .session_id = f.session,
                                                         .turn_id = line.turn,
                                                         .timestamp = 1,
                                                         .payload = parse_json(line.payload)})
            << "\n";
    }
    out << tail;
}

}  // namespace

// The latest boundary is found from the journal's end and the two turns by
// their ids; whatever shape the lines around them take, the answer and the
// warnings are those of reading the whole journal: a damaged boundary after
// the latest is warned about once and passed over, a boundary the writer did
// not lay out is still one, a long line is read whole, a line that is not
// UTF-8 fails the reading, and a damaged or blank line the queue's strict
// reading takes fails the queue's check.
TEST(TurnContinuation, TheLatestBoundaryAndTheTurnsReadAsTheWholeJournalWould) {
    const std::string settings =
        R"({"tool_execution_tracking_version":1,"selected_skill_names":[],"turn_settings":)" + std::string(kSettings) + "}";
    const std::vector<JournalLine> two_turns = {
        {"user_message", "a", R"({"text":"objective"})"},
        {"turn_started", "a", settings},
        {"turn_failed", "a", R"({"error":"boom"})"},
        {"user_message", "b", R"({"text":"objective"})"},
        {"turn_started", "b", settings},
        {"tool_exchange", "b", "{}"},
        {"turn_failed", "b", R"({"error":"boom"})"},
    };
    const auto with = [&](std::vector<JournalLine> more) {
        std::vector<JournalLine> lines = two_turns;
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    // This is 204,800 characters, so a reader that works backwards in smaller blocks has to join
    // several to get one line.
    const std::string long_text(200 * 1024, 'x');
    struct Case {
        std::string name;
        std::vector<JournalLine> lines;
        std::string tail;
        std::string asked;
        std::string answer;  // the source turn continued from, or the refusal's start
        std::vector<std::string> warned;  // "at line N " of each warning, each written once
    };
    // Answers are compared as prefixes, so the beginning of the message is enough.
    const std::string latest_gone = "The requested source turn is no longer the latest checkpoint";
    // Two rows need the session id, which exists only once the fixture does, so the loop below
    // fills in their raw lines. In the row where invalid UTF-8 lies in a completed turn, the
    // expected answer is the read error: a failed reading comes before the verdict on how the turn
    // ended.
    const std::vector<Case> cases = {
        {"plain", two_turns, "", "b", "source b", {}},
        {"earlier turn", two_turns, "", "a", latest_gone, {}},
        {"damaged boundary after the latest",
         with({{"raw", "", R"({"seq_num":8,"format_version":1,"event_kind":"turn_interrupted","turn_id":"b",)"},
               {"assistant_response", "b", R"({"text":"late"})"}}),
         "", "b", "source b", {"at line 8 "}},
        {"boundary laid out otherwise after the latest",
         with({{"raw", "", ""}}), "", "b", "Only failed, timed-out, or cancelled turns can be continued", {}},
        {"torn tail", two_turns, R"({"seq_num":8,"format_version":1,"event_kind":"turn_completed")", "b", "source b",
         {"at line 8 "}},
        {"blank line at the end", with({{"raw", "", "\r"}}), "", "b",
         "Could not verify the durable queue before continuation: Corrupted session event log: session ", {}},
        {"long lines around the latest",
         with({{"assistant_response", "b", R"({"text":")" + long_text + R"("})"},
               {"turn_failed", "b", R"({"error":")" + long_text + R"("})"},
               {"tool_exchange", "c", R"({"note":")" + long_text + R"("})"}}),
         "", "b", "source b", {}},
        {"a record of the turn laid out otherwise, and another turn's naming it",
         {{"user_message", "a", R"({"text":"objective"})"},
          {"turn_started", "a", settings},
          {"raw", "", "tool_invocation_started"},
          {"raw", "", R"({"seq_num":4,"format_version":1,"event_kind":"tool_exchange","session_id":"s","turn_id":"c","timestamp":1,"payload":{"x":"a")"},
          {"turn_failed", "a", R"({"error":"boom"})"}},
         "", "a", "Continuation is blocked because a tool operation may have side effects with an unknown outcome", {}},
        {"no boundary at all",
         {{"user_message", "a", R"({"text":"objective"})"}, {"tool_exchange", "a", "{}"}}, "", "a",
         "The source turn has no durable terminal boundary yet", {}},
        {"not UTF-8 in the asked turn",
         with({{"raw", "", std::string(R"({"seq_num":8,"format_version":1,"event_kind":"tool_exchange","session_id":"s","turn_id":"a","payload":")") + "\xff" + "\"}"}}),
         "", "a", "Could not read the source turn history: I/O error: stream did not contain valid UTF-8", {}},
        {"not UTF-8 in a completed turn, refused by its boundaries alone",
         {{"user_message", "a", R"({"text":"objective"})"},
          {"turn_started", "a", settings},
          {"raw", "", std::string(R"({"seq_num":3,"format_version":1,"event_kind":"tool_exchange","session_id":"s","turn_id":"a","payload":")") + "\xff" + "\"}"},
          {"turn_completed", "a", "{}"}},
         "", "a", "Could not read the source turn history: I/O error: stream did not contain valid UTF-8", {}},
        {"damaged queue line",
         with({{"raw", "", R"({"seq_num":8,"format_version":1,"event_kind":"prompt_queued","payload":)"}}), "", "b",
         "Could not verify the durable queue before continuation: Corrupted session event log: session ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // A copy, because the table is const and two of its rows are completed below.
        std::vector<JournalLine> lines = c.lines;
        // The size check guards the index, as the journal without a boundary has just two lines.
        if (lines.size() > 2 && lines[2].payload == "tool_invocation_started") {
            // The kind comes first here and the number second, so a reader that expects the
            // store's key order would miss an invocation whose outcome is unknown.
            lines[2].payload = R"({"event_kind":"tool_invocation_started","seq_num":3,"format_version":1,"session_id":")" +
                               f.session +
                               R"(","turn_id":"a","timestamp":1,"payload":{"tool_invocation_id":"a:tool:1","tool_name":"write_file"}})";
        }
        // The row is picked by its name, so renaming it in the table without changing this line
        // would leave its last line empty.
        if (c.name == "boundary laid out otherwise after the latest") {
            // The same record with its keys in another order: its kind does
            // not show in its first bytes.
            lines.back().payload = R"({"event_kind":"turn_completed","seq_num":8,"format_version":1,"session_id":")" +
                                   f.session + R"(","turn_id":"b","timestamp":1,"payload":{}})";
        }
        write_journal(f, lines, c.tail);
        protocol::TurnStartParams p = continuing(c.asked);
        testing::internal::CaptureStderr();
        auto result = f.validate(p);
        const std::string stderr_text = testing::internal::GetCapturedStderr();
        // The prefix "source " is seven characters long and marks the rows that must succeed:
        // "source b" leaves "b" after substr(7).
        if (c.answer.starts_with("source ")) {
            ASSERT_TRUE(result) << result.error();
            ASSERT_TRUE(*result);
            EXPECT_EQ((*result)->find("source_turn_id")->as_string(), c.answer.substr(7));
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.answer)) << result.error();
        }
        for (const std::string& where : c.warned) {
            const std::size_t first = stderr_text.find(where);
            ASSERT_NE(first, std::string::npos) << stderr_text;
            // Once by the continuation's reading; a torn tail once more by
            // the queue's strict reading, as each reading alone would.
            const std::size_t second = stderr_text.find(where, first + 1);
            // The ASSERT on the second match also protects the next search: npos plus one wraps to
            // zero and would start again from the beginning.
            if (c.name == "torn tail") {
                ASSERT_NE(second, std::string::npos) << stderr_text;
                EXPECT_EQ(stderr_text.find(where, second + 1), std::string::npos) << stderr_text;
            } else {
                EXPECT_EQ(second, std::string::npos) << stderr_text;
            }
        }
        // Rows that expect no warning reject one about any line; the other rows check just the
        // lines they list.
        if (c.warned.empty()) {
            EXPECT_EQ(stderr_text.find("Skipping corrupted"), std::string::npos) << stderr_text;
        }
    }
}
