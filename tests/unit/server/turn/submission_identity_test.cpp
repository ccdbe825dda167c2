// Submission identity: the digest of what a turn will do, the answers to a
// repeated submission, and what the journal says about an earlier one.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "server/turn/submission_identity.hpp"
#include "server/turn/submission_state.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "unit/session/journal_changes.hpp"

namespace {

using test_support::parse_json;
using test_support::session_event;

// Makes the custom provider the active one and fills in just its entry. The other provider's entry
// keeps its defaults, which lets the digest tests change one entry at a time and see whether it
// counts.
records::NonSecretConfig custom_config() {
    records::NonSecretConfig config;
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = "http://127.0.0.1:9/v1";
    config.custom.model = "m1";
    config.custom.reasoning_effort = records::NormalizedReasoning::High;
    return config;
}

// Sets the message and leaves the other parameters at their defaults, which show up as the false
// and null values in the expected intent.
protocol::TurnStartParams request(std::string message) {
    protocol::TurnStartParams p;
    p.user_message = std::move(message);
    return p;
}

TEST(SubmissionIdentity, IntentHasItsFixedForm) {
    // Mixes characters that JSON must escape with some it need not. The slash also ends the \x01
    // escape in C++, which would otherwise take in any hex digits that followed.
    protocol::TurnStartParams p = request("say \"hi\"\n\x01/\x7f");
    // The form is an array, so a value's position is its meaning. Quote, newline and the control
    // character 1 are escaped, while the slash and 0x7f go through as they are. Digests are
    // compared with recorded ones, so a change in order, spacing or escaping would make a repeat
    // of an already journaled submission look like a collision.
    EXPECT_EQ(server::execution_intent("s1", p, "/w", 9000, custom_config()),
              "[\"moradel.execution-intent\",1,\"s1\",\"say \\\"hi\\\"\\n\\u0001/\x7f\",[[],\"/w\"],"
              "\"ask_for_approval\",false,false,9000,null,null,\"custom_openai_compatible\",\"m1\",\"high\","
              "\"http://127.0.0.1:9/v1\",null]");
    const std::string digest = server::submission_digest("s1", p, "/w", 9000, custom_config());
    // The three characters of "v1:" and 64 more.
    EXPECT_EQ(digest.size(), 67u);
    EXPECT_TRUE(digest.starts_with("v1:"));
}

TEST(SubmissionIdentity, DigestFollowsTheExecutionPayloadOnly) {
    const protocol::TurnStartParams base = request("fix the build");
    const std::string digest = server::submission_digest("s1", base, "", 128000, custom_config());

    protocol::TurnStartParams skills = base;
    skills.selected_skill_names = {"a"};
    // The chosen skill names are left out of the digest, so a repeat that differs in them alone
    // still counts as the same submission.
    EXPECT_EQ(server::submission_digest("s1", skills, "", 128000, custom_config()), digest);

    // From here each call changes one input and keeps the rest, so a failing line names the input
    // that was ignored. The first one adds a trailing space: the message is not trimmed.
    EXPECT_NE(server::submission_digest("s1", request("fix the build "), "", 128000, custom_config()), digest);
    EXPECT_NE(server::submission_digest("s2", base, "", 128000, custom_config()), digest);
    EXPECT_NE(server::submission_digest("s1", base, "/w", 128000, custom_config()), digest);
    EXPECT_NE(server::submission_digest("s1", base, "", 64000, custom_config()), digest);
    records::NonSecretConfig other = custom_config();
    // Changes the entry that is active, so the digest must follow, in contrast to the inactive
    // entry below.
    other.custom.model = "m2";
    EXPECT_NE(server::submission_digest("s1", base, "", 128000, other), digest);
    // The inactive entry does not run the turn.
    other = custom_config();
    other.moradel.model = "elsewhere";
    EXPECT_EQ(server::submission_digest("s1", base, "", 128000, other), digest);
}

TEST(SubmissionIdentity, ClassifiesRecordedStatuses) {
    struct Case {
        std::string_view recorded, status, outcome;
    };
    // Several recorded words share one answer: claimed is reported as queued, and a steered
    // submission is as final as a completed one. The last row shows that a word the classifier
    // does not know is answered as unknown instead of failing.
    const Case cases[] = {
        {"queued", "queued", "duplicate_queued"},     {"claimed", "queued", "duplicate_queued"},
        {"active", "started", "duplicate_active"},    {"completed", "completed", "duplicate_terminal"},
        {"steered", "steered", "duplicate_terminal"}, {"rejected_before_start", "rejected_before_start", "duplicate_terminal"},
        {"unknown", "unknown", "outcome_unknown"},    {"whatever", "unknown", "outcome_unknown"},
    };
    for (const Case& c : cases) {
        const server::DuplicateClass got = server::classify_duplicate_submission(c.recorded);
        EXPECT_EQ(got.status, c.status) << c.recorded;
        EXPECT_EQ(got.outcome, c.outcome) << c.recorded;
    }
}

TEST(SubmissionIdentity, RecordedSubmissionIsAnsweredOrRefused) {
    // The fields are the recorded status, the payload digest and the queue id.
    const server::SubmissionState claimed{"claimed", "v1:aa", "queue-1-1"};
    // The digest equals the recorded one, so this is the same submission sent again and it gets a
    // success answer.
    auto duplicate = server::answer_recorded_submission(claimed, "v1:aa", "s1", "t1");
    ASSERT_TRUE(duplicate);
    // The two state fields differ on purpose: idempotency_state keeps the recorded word, claimed,
    // while status carries the simplified one, queued.
    EXPECT_EQ(json::write_compact(*duplicate),
              R"({"accepted":true,"duplicate":true,"idempotency_digest_version":1,)"
              R"("idempotency_outcome":"duplicate_queued","idempotency_state":"claimed","queue_id":"queue-1-1",)"
              R"("session_id":"s1","status":"queued","turn_id":"t1"})");

    // Same turn id, different digest: the id is taken by other content, so the request is refused
    // rather than answered with a turn the caller did not ask for.
    auto collision = server::answer_recorded_submission(claimed, "v1:bb", "s1", "t1");
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().error.code, protocol::error_code::kIdempotencyCollision);
    EXPECT_FALSE(collision.error().traced);
    // The recorded status moves to existing_state here, because idempotency_state now reports the
    // collision itself.
    EXPECT_EQ(json::write_compact(*collision.error().error.data),
              R"({"accepted":false,"duplicate":true,"existing_state":"claimed","idempotency_digest_version":1,)"
              R"("idempotency_outcome":"identity_collision","idempotency_state":"identity_collision",)"
              R"("kind":"idempotency_collision","session_id":"s1","turn_id":"t1"})");

    // Without a recorded digest nothing shows whether the payloads match, so the submission is
    // refused as well, even though no difference was found. Its own kind tells it apart from a
    // proven collision.
    auto legacy = server::answer_recorded_submission({"completed", std::nullopt, std::nullopt}, "v1:aa", "s1", "t1");
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().error.message,
              "This submission identity is already recorded without a verifiable payload digest; use a new turn_id");
    EXPECT_EQ(legacy.error().error.data->find("kind")->as_string(), "legacy_identity_occupied");
}

TEST(SubmissionIdentity, AmbiguousWriteSaysItMayHaveBeenAccepted) {
    // accepted is null, not false: after an unclear write the server knows neither answer. A
    // client that read false here might send the work again under a new id and have it done twice.
    EXPECT_EQ(json::write_compact(server::persistence_ambiguous_data("s", "t")),
              R"({"accepted":null,"admission_state":"unknown","duplicate":false,"idempotency_digest_version":1,)"
              R"("idempotency_outcome":"persistence_ambiguous","idempotency_state":"unknown",)"
              R"("kind":"idempotency_persistence_ambiguous","may_have_been_accepted":true,"session_id":"s","turn_id":"t"})");
}

// ---------------------------------------------------------------- journal

std::optional<server::SubmissionState> replay(const std::vector<records::SessionEvent>& events, std::string turn) {
    // The result has two layers: an error when the journal contradicts itself, and an empty
    // optional when no event concerns the turn. The helper fails the test on an error, so tests
    // that expect one call replay_submission_state directly.
    auto state = server::replay_submission_state(events, "s1", turn);
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? *state : std::nullopt;
}

TEST(SubmissionState, FollowsTheQueueAndTheTurn) {
    std::vector<records::SessionEvent> events{
        session_event("prompt_queued", "t1", R"({"queue_id":"q1","submission_digest":"v1:d"})"),
        session_event("prompt_queue_claimed", "t1", R"({"queue_id":"q1","status":"claimed"})"),
    };
    // A claim with no start after it reads as unknown, not as queued or active: the entry has left
    // the queue, but nothing shows that its turn began. The digest and queue id from the first
    // event are kept.
    EXPECT_EQ(replay(events, "t1"), (server::SubmissionState{"unknown", "v1:d", "q1"}));
    // The null digest must not wipe out the one recorded when the prompt was queued; the
    // comparison at the end still finds v1:d.
    events.push_back(session_event("turn_started", "t1", R"({"submission_digest":null})"));
    events.push_back(session_event("prompt_queue_started", "t1", R"({"queue_id":"q1","status":"started"})"));
    EXPECT_EQ(replay(events, "t1")->status, "active");
    events.push_back(session_event("turn_completed", "t1"));
    events.push_back(session_event("prompt_queue_terminal", "t1", R"({"queue_id":"q1","status":"completed"})"));
    // Terminal statuses stay, whatever follows.
    events.push_back(session_event("turn_started", "t1"));
    // The late turn_started would make a running turn active, but completed is final and stays.
    EXPECT_EQ(replay(events, "t1"), (server::SubmissionState{"completed", "v1:d", "q1"}));
    // No event names t2, so there is no state at all, which differs from a state of unknown.
    EXPECT_EQ(replay(events, "t2"), std::nullopt);
}

TEST(SubmissionState, RetryMovesTheEntryToItsNewTurn) {
    // The entry as the retry leaves it. Its request names t2, and that is the one place where the
    // new turn id appears.
    const std::string record =
        R"({"queue_id":"q1","sequence":1,"session_id":"s1","request":{"user_message":"m","turn_id":"t2"},)"
        R"("provider_config":{"active_provider":"moradel_gateway","moradel":{"model":"g","reasoning_effort":"auto"},)"
        R"("custom":{"base_url":"","model":"","reasoning_effort":"auto"}}})";
    // All three events are filed under t1, the retry too. Replaying t2 therefore has to look
    // inside the record, since matching on the event's turn id alone would miss it.
    std::vector<records::SessionEvent> events{
        session_event("prompt_queued", "t1", R"({"queue_id":"q1","submission_digest":"v1:d"})"),
        session_event("turn_start_rejected", "t1", R"({"queue_id":"q1"})"),
        session_event("prompt_queue_retry_requested", "t1", R"({"queue_id":"q1","record":)" + record + "}"),
    };
    // The old turn keeps its rejection; the retry does not put it back in the queue.
    EXPECT_EQ(replay(events, "t1")->status, "rejected_before_start");
    // The record has no context limit, so no digest can be derived for it.
    EXPECT_EQ(replay(events, "t2"), (server::SubmissionState{"queued", std::nullopt, "q1"}));
}

TEST(SubmissionState, RemovalsAndIgnoredKinds) {
    // The edit event carries a queue id other than q1 and still causes no conflict, because its
    // kind is not used for the state. A claim with a foreign queue id is an error, as the conflict
    // test shows.
    std::vector<records::SessionEvent> events{
        session_event("prompt_queued", "t1", R"({"queue_id":"q1","submission_digest":""})"),
        session_event("prompt_queue_edited", "t1", R"({"queue_id":"other"})"),
        session_event("prompt_queue_removed", "t1", R"({"queue_id":"q1"})"),
    };
    EXPECT_EQ(replay(events, "t1"), (server::SubmissionState{"removed", "", "q1"}));
    // A removal is plain unless its payload gives a status: the event above without one reads as
    // removed, this one as steered.
    events[2] = session_event("prompt_queue_removed", "t1", R"({"queue_id":"q1","status":"steered"})");
    EXPECT_EQ(replay(events, "t1")->status, "steered");
}

TEST(SubmissionState, ConflictsAreErrors) {
    // The start between the two prompts has no digest, which does not count as a disagreement. The
    // conflict is between v1:a and v1:b.
    std::vector<records::SessionEvent> events{
        session_event("prompt_queued", "t1", R"({"queue_id":"q1","submission_digest":"v1:a"})"),
        session_event("turn_started", "t1", R"({})"),
        session_event("prompt_queued", "t1", R"({"queue_id":"q1","submission_digest":"v1:b"})"),
    };
    auto state = server::replay_submission_state(events, "s1", "t1");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "session s1 contains conflicting digests for turn t1");
    // Replaces the second digest by a claim under q2. The digests now agree, and the queue ids q1
    // and q2 are what clash.
    events[2] = session_event("prompt_queue_claimed", "t1", R"({"queue_id":"q2"})");
    state = server::replay_submission_state(events, "s1", "t1");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "session s1 contains conflicting queue identities for turn t1");
}

TEST(SubmissionState, JournalIsReadStrictly) {
    test_support::TempDir dir;
    auto store = session::SessionStore::open(dir.path());
    ASSERT_TRUE(store);
    auto meta = store->create_session("m");
    ASSERT_TRUE(store->append_durable_event(meta->session_id, "prompt_queued", "t1",
                                            parse_json(R"({"queue_id":"q1","submission_digest":"v1:d"})")));
    auto found = server::find_submission_state(*store, meta->session_id, "t1");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->queue_id, "q1");
    {
        // Writes past the store, straight into the journal file. The block closes the stream, so
        // the line is on its way to the file before the next lookup opens it.
        std::ofstream journal(dir.path() / "sessions" / meta->session_id / "events.jsonl", std::ios::app);
        // The line names t1 in quotes, which is what makes the reader for that turn look at it.
        journal << "not json \"t1\"\n";
    }
    // One bad line that concerns the turn makes the whole lookup fail. Falling back on the good
    // first record could report a state that the damaged line had changed.
    EXPECT_FALSE(server::find_submission_state(*store, meta->session_id, "t1"));
}

// Only the lines that name the turn are read, and each is judged as the
// strict reader judges it: its JSON, its session and its sequence number,
// which must be its line's. Lines naming other turns are not read at all,
// nor lines whose kind shows and says nothing about a submission. A start's
// check, made in one pass with its context's reading ahead, judges alike.
TEST(SubmissionState, LinesNamingTheTurnAreJudgedStrictly) {
    struct Case {
        std::string name;
        std::string added;  // a line appended by hand after two records
        std::string error;  // empty: the state is found
    };
    const std::vector<Case> cases = {
        {"damaged, naming another turn", "not json \"t2\"", ""},
        {"damaged, naming the turn", R"({"seq_num":3,"turn_id":"t1")",
         "has invalid JSON at line 3: EOF while parsing an object at line 1 column 27"},
        {"out of sequence", R"({"seq_num":7,"format_version":1,"event_kind":"turn_started","session_id":"S",)"
                            R"("turn_id":"t1","timestamp":1,"payload":{}})",
         "has inconsistent identity, sequence, or unsupported format at line 3"},
        {"another session's", R"({"seq_num":3,"format_version":1,"event_kind":"turn_started","session_id":"x",)"
                              R"("turn_id":"t1","timestamp":1,"payload":{}})",
         "has inconsistent identity, sequence, or unsupported format at line 3"},
        {"damaged, of a kind that says nothing of submissions",
         R"({"seq_num":3,"format_version":1,"event_kind":"tool_exchange","turn_id":"t1")", ""},
        {"damaged, of a kind that says a status",
         R"({"seq_num":3,"format_version":1,"event_kind":"turn_completed","turn_id":"t1")",
         "has invalid JSON at line 3: EOF while parsing an object at line 1 column 76"},
        {"the turn's and well formed", R"({"seq_num":3,"format_version":1,"event_kind":"turn_started",)"
                                       R"("session_id":"S","turn_id":"t1","timestamp":1,"payload":{}})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        auto store = session::SessionStore::open(dir.path());
        ASSERT_TRUE(store);
        auto meta = store->create_session("m");
        const std::string& id = meta->session_id;
        // One record for each of two turns, so the line added by hand is the third and needs
        // seq_num 3 to be in sequence.
        ASSERT_TRUE(store->append_durable_event(id, "prompt_queued", "t1",
                                                parse_json(R"({"queue_id":"q1","submission_digest":"v1:d"})")));
        ASSERT_TRUE(store->append_durable_event(id, "prompt_queued", "t2",
                                                parse_json(R"({"queue_id":"q2","submission_digest":"v1:e"})")));
        std::string added = c.added;
        // The session id exists only once the session is created, so the rows write "S" in its
        // place. The 16 characters replaced are the whole of "session_id":"S" with its quotes. The
        // row with session "x" does not match and stays foreign.
        if (const auto at = added.find(R"("session_id":"S")"); at != std::string::npos) {
            added.replace(at, 16, R"("session_id":")" + id + '"');
        }
        {
            std::ofstream journal(dir.path() / "sessions" / id / "events.jsonl", std::ios::app);
            journal << added << "\n";
        }
        auto found = server::find_submission_state(*store, id, "t1");
        // Starts out empty and is filled during the lookup that reads ahead. That lookup must
        // agree with the plain one on success, state and error text alike.
        session::RecoveryReading ahead;
        auto found_ahead = server::find_submission_state(*store, id, "t1", ahead);
        // Comes before either result is opened: once both are known to have succeeded or failed
        // together, the checks below can use the two side by side.
        ASSERT_EQ(found_ahead.has_value(), found.has_value());
        if (!c.error.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "Corrupted session event log: session " + id + " " + c.error);
            EXPECT_EQ(found_ahead.error(), found.error());
            continue;
        }
        ASSERT_TRUE(found_ahead) << found_ahead.error();
        EXPECT_EQ(*found_ahead, *found);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->queue_id, "q1");
        EXPECT_EQ((*found)->submission_digest, "v1:d");
        // Verifies the complete journal, including lines the lookup skips, so it can refuse one
        // the lookup accepts, such as a journal damaged on a line for t2. The statuses are
        // compared where both readings succeed.
        auto whole = store->load_events_verified(id);
        if (whole) {
            auto replayed = server::replay_submission_state(*whole, id, "t1");
            ASSERT_TRUE(replayed && *replayed);
            EXPECT_EQ((*found)->status, (*replayed)->status);
        }
    }
}

}  // namespace

namespace {

// The answers for a few turn ids, and what was written to standard error,
// with the session's id written as "ID" so that twin sessions compare.
std::vector<std::string> answers(const std::string& id, const std::function<std::expected<
                                                            std::optional<server::SubmissionState>, std::string>(
                                                            std::string_view turn)>& find) {
    // Swaps the session's own id for a fixed text in messages and errors; otherwise the twins
    // would differ in every line that mentions it.
    const auto without_id = [&](std::string text) { return session_test::without_id(std::move(text), id); };
    std::vector<std::string> out;
    // The first check after a change is the one that goes on from the last
    // reading (the journal then stays as it is, and with a stamp that has
    // not settled, the next check reads it whole): it asks for the turn the
    // changes in place concern.
    for (const std::string_view turn : {"Q", "A", "T0", "T1", "T2", "missing"}) {
        // Captured for each turn by itself, so a warning printed by one side and not by the other
        // shows up as a difference at the turn that caused it.
        testing::internal::CaptureStderr();
        auto found = find(turn);
        std::string said = without_id(testing::internal::GetCapturedStderr());
        if (!found) {
            // The three outcomes get different texts, so an error cannot pass for a missing turn.
            // A queued state with queue id q1 and no digest becomes "queued - q1".
            said += "error: " + without_id(found.error());
        } else if (!*found) {
            said += "none";
        } else {
            said += (*found)->status + " " + (*found)->submission_digest.value_or("-") + " " +
                    (*found)->queue_id.value_or("-");
        }
        out.push_back(std::string(turn) + ": " + said);
    }
    return out;
}

}  // namespace

// Checks that go on from what earlier ones read answer as a whole reading
// of the same journal does, whatever happened to it in between: the twin
// session's journal gets the same changes and is read whole.
TEST(SubmissionState, ChecksGoingOnFromEarlierReadingsAnswerAsWholeReadings) {
    using session_test::JournalChange;
    test_support::TempDir dir;
    auto store = session::SessionStore::open(dir.path());
    ASSERT_TRUE(store);
    session_test::ManualClock clock;  // standing still: no stamp settles
    // The store is given a pointer to the clock. The clock is declared later and so destroyed
    // earlier, which is why the pointer is taken back at the end of the test.
    store->set_clock_for_testing(&clock);
    // Each row is a history played on a fresh pair of sessions. Most rows end with a plain append,
    // which shows whether reading goes on correctly after the unusual change before it.
    const std::vector<std::vector<JournalChange>> cases = {
        {JournalChange::Appended, JournalChange::Appended, JournalChange::Appended},
        {JournalChange::TornTail, JournalChange::TailCompleted, JournalChange::Appended},
        {JournalChange::Appended, JournalChange::Damaged, JournalChange::Appended},
        {JournalChange::NotUtf8, JournalChange::Appended},
        {JournalChange::Appended, JournalChange::Replaced, JournalChange::Appended},
        {JournalChange::Appended, JournalChange::Truncated, JournalChange::Appended},
        {JournalChange::RewrittenInPlace, JournalChange::Appended},
        {JournalChange::Checkpoint, JournalChange::FirstTurnWithdrawn, JournalChange::Appended},
        {JournalChange::EscapedTurnId, JournalChange::Appended},
        {JournalChange::Appended, JournalChange::RetryOfItsOwnTurn},
    };
    for (const auto& changes : cases) {
        SCOPED_TRACE(static_cast<int>(changes.front()));
        auto cached_meta = store->create_session("cached");
        auto whole_meta = store->create_session("whole");
        ASSERT_TRUE(cached_meta && whole_meta);
        const std::string cached = cached_meta->session_id;
        const std::string whole = whole_meta->session_id;
        const auto journal_of = [&](const std::string& id) { return dir.path() / "sessions" / id / "events.jsonl"; };
        // Overwrites both journals with the same opening records, so the twins differ in nothing
        // but their session id.
        session_test::write_journal(journal_of(cached), session_test::first_turn(cached));
        session_test::write_journal(journal_of(whole), session_test::first_turn(whole));
        // Lives through all the checks of one row and serves the cached session alone. What it
        // remembers from one check to the next is the thing under test.
        server::SubmissionIndexes indexes;
        const auto check = [&] {
            const auto went_on = answers(cached, [&](std::string_view turn) {
                return indexes.find(*store, cached, turn);
            });
            const auto read_whole = answers(whole, [&](std::string_view turn) {
                return server::find_submission_state(*store, whole, turn);
            });
            EXPECT_EQ(went_on, read_whole);
        };
        // Gives the index a reading to go on from. Without it the first change would be met by an
        // empty index, and the first step would test nothing but a fresh reading.
        check();
        int n = 0;
        for (const JournalChange change : changes) {
            SCOPED_TRACE(static_cast<int>(change));
            // Both twins get the same change with the same step number n, so their journals stay
            // alike.
            session_test::change_journal(journal_of(cached), cached, change, n);
            session_test::change_journal(journal_of(whole), whole, change, n);
            ++n;
            // Checked after every change, not just at the end, because each reading builds on the
            // one before and a later whole reading could hide an earlier wrong answer.
            check();
        }
    }
    // Must come before the clock goes out of scope.
    store->set_clock_for_testing(nullptr);
}

// A session naming more turns than the index holds is read whole at each
// check, and answers as such a reading does for its last turns too.
TEST(SubmissionState, ASessionOfMoreTurnsThanTheIndexHoldsIsReadWhole) {
    test_support::TempDir dir;
    auto store = session::SessionStore::open(dir.path());
    ASSERT_TRUE(store);
    auto meta = store->create_session("many");
    ASSERT_TRUE(meta);
    const std::string& id = meta->session_id;
    // Two turns more than the limit. With a limit of 100 this would give 102 turns, t0 to t101.
    const std::size_t turns = server::SubmissionIndexes::kTurnsPerSession + 2;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < turns; ++i) {
        lines.push_back(session_test::record_line(i + 1, id, "prompt_queued", "t" + std::to_string(i),
                                                  R"({"queue_id":"q)" + std::to_string(i) + R"("})"));
    }
    session_test::write_journal(dir.path() / "sessions" / id / "events.jsonl", lines);
    server::SubmissionIndexes indexes;
    // Asks for the first turn and then for the last two, the ones past the limit, through the same
    // index. An index that quietly stopped at its limit would report those two as not recorded.
    for (const std::size_t turn : {std::size_t{0}, turns - 1, turns - 2}) {
        const std::string turn_id = "t" + std::to_string(turn);
        auto found = indexes.find(*store, id, turn_id);
        ASSERT_TRUE(found) << found.error();
        // Agreement alone would also hold if both readings found nothing, so the checks below
        // require a state and the queue id that belongs to this very turn.
        EXPECT_EQ(*found, *server::find_submission_state(*store, id, turn_id));
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->queue_id, "q" + std::to_string(turn));
    }
}
