// The tool phase of one answer, driven directly with scripted tools and
// handlers: event order, batching, the permit bound, call-order outcomes,
// every outcome word, approvals, the gates and the exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <variant>

#include "agent/tool_exchange.hpp"
#include "json/json.hpp"
#include "tool_phase_fixture.hpp"

namespace tool_phase_test {
namespace {

using agent::AgentEvent;
namespace event = agent::event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One short line per event: enough to pin the order and the outcome words.
std::string describe(const AgentEvent& e) {
    // Visits whichever event is held and picks the wording at compile time by its type. The tests
    // compare these lines exactly, so a change of wording here touches most of them.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, event::ToolInvocationStarted>) {
                // Keeps what follows the last colon: "turn-1:invocation:1:tool:s" becomes "s".
                // Without a colon, npos + 1 wraps to 0 and the whole id is kept.
                return "inv-start " + v.record.tool_invocation_id.substr(v.record.tool_invocation_id.rfind(':') + 1);
            } else if constexpr (std::is_same_v<T, event::ToolInvocationFinished>) {
                return "inv-end " + v.record.tool_invocation_id.substr(v.record.tool_invocation_id.rfind(':') + 1) +
                       " " + v.record.status;
            } else if constexpr (std::is_same_v<T, event::ToolStarted>) {
                return "started " + v.call_id;
            } else if constexpr (std::is_same_v<T, event::ToolOutput>) {
                return "output " + v.call_id;
            } else if constexpr (std::is_same_v<T, event::ToolCompleted>) {
                return "completed " + v.call_id + " " + v.status;
            } else if constexpr (std::is_same_v<T, event::ApprovalRequested>) {
                return "approval " + v.call_id;
            } else if constexpr (std::is_same_v<T, event::UserInputRequested>) {
                return "question " + v.call_id;
            } else if constexpr (std::is_same_v<T, event::ProcessCleanup>) {
                return "cleanup " + v.report.call_id;
            } else if constexpr (std::is_same_v<T, event::ToolExchangeCompleted>) {
                return "exchange";
            } else {
                // Events without a branch of their own show their name, such as "SkillSelected",
                // so an unexpected one still appears in the list and breaks the comparison.
                return std::string(agent::event_name(v));
            }
        },
        e);
}

std::vector<std::string> describe_all(const std::vector<AgentEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& e : events) lines.push_back(describe(e));
    return lines;
}

template <class T>
std::vector<T> all_of(const std::vector<AgentEvent>& events) {
    // Copies the matching events in send order, so indexes into the result follow the order of
    // sending, which is not always call order.
    std::vector<T> found;
    for (const auto& e : events) {
        if (const auto* v = std::get_if<T>(&e)) found.push_back(*v);
    }
    return found;
}

template <class T>
T only(const std::vector<AgentEvent>& events) {
    auto found = all_of<T>(events);
    // An ASSERT would need a function returning void, so a wrong count is recorded here and the
    // next line copes with an empty list.
    EXPECT_EQ(found.size(), 1U);
    // Falls back to a default value, so front() is not called on an empty vector and the test goes
    // on to report its other failures.
    return found.empty() ? T{} : found.front();
}

// The events of one call that ran through a batch, in their fixed order.
std::vector<std::string> ran(const std::string& id, const std::string& status) {
    // The two start lines are left out, because the starts of a parallel batch all come before its
    // first result.
    return {"inv-end " + id + " " + status, "output " + id, "completed " + id + " " + status};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const records::ContextBlock::ToolExchange& last_exchange(const records::AgentContext& context) {
    // Needs a context whose last block is a tool exchange: std::get throws for another kind, and
    // back() needs a block to be there. The reference points into the context, so take it afresh
    // after another run.
    return std::get<records::ContextBlock::ToolExchange>(context.blocks.back().kind);
}

std::string error_text(const records::ToolContent& held) {
    // Held in a local because find returns a pointer into it; the text is copied out before it
    // goes away.
    const json::Value content = held.value();
    const json::Value* error = content.find("error");
    // A missing or non-string error gives an empty string, so a comparison with the expected text
    // fails without a crash.
    return error != nullptr && error->is_string() ? error->as_string() : "";
}

class ToolPhaseTest : public ::testing::Test {
protected:
    // read: answers {"read": id} at once; slow_read: waits until fast_read
    // has ended, which only a concurrent run allows; write: mutating, logs
    // its start and end.
    void SetUp() override {
        h.add("read", false, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
            probe.note("read:" + c.call_id);
            return result_of(json::Object{{"read", json::Value(c.call_id)}});
        });
        h.add("fast_read", false, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
            probe.note("fast:" + c.call_id);
            return result_of(json::Object{{"fast", json::Value(true)}});
        });
        h.add("slow_read", false, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
            // The awaited entry is fixed, so a test using slow_read must give its fast_read call
            // the id f. Otherwise the wait takes all of kStuck and overtaken is false.
            const bool overtaken = probe.wait_for("fast:f");
            probe.note("slow:" + c.call_id);
            return result_of(json::Object{{"overtaken", json::Value(overtaken)}});
        });
        h.add("write", true, [this](const json::Value& arguments, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
            probe.note("write:" + c.call_id);
            // Hands its arguments back, so a test can see exactly what reached the tool.
            return result_of(json::Object{{"arguments", arguments}});
        });
    }

    // Declared before the harness and so destroyed after it: the registered tools hold lambdas
    // that write to this probe.
    Probe probe;
    Harness h;
};

// The four calls fall into three batches: s and f together, then w alone, then r. A read after a
// mutation does not join the reads before it.
TEST_F(ToolPhaseTest, ReadsRunTogetherAndEachMutationAloneWithEventsInCallOrder) {
    const auto events = h.run({call("s", "slow_read"), call("f", "fast_read"), call("w", "write", R"({"x":1})"),
                               call("r", "read")});

    // The slow read finished after the fast one, yet everything is reported
    // in call order; the write starts only after both reads, the last read
    // only after the write.
    EXPECT_THAT(probe.snapshot(), ElementsAre("fast:f", "slow:s", "write:w", "read:r"));
    // Both reads are announced before either result, and the lines of s come before those of f
    // although f ended first.
    EXPECT_THAT(describe_all(events),
                ElementsAreArray(concat({{"inv-start s", "started s", "inv-start f", "started f"},
                                         ran("s", "succeeded"),
                                         ran("f", "succeeded"),
                                         {"inv-start w", "started w"},
                                         ran("w", "succeeded"),
                                         {"inv-start r", "started r"},
                                         ran("r", "succeeded"),
                                         {"exchange"}})));

    const auto finished = all_of<event::ToolInvocationFinished>(events);
    ASSERT_EQ(finished.size(), 4U);
    // The indexes follow call order: s, f, w, r. The last read is alone in its batch and is still
    // marked Parallel, so the mode follows the kind of call and not the size of the batch.
    EXPECT_EQ(finished[0].record.mode, session::ToolExecutionMode::Parallel);
    EXPECT_EQ(finished[2].record.mode, session::ToolExecutionMode::Sequential);
    EXPECT_EQ(finished[3].record.mode, session::ToolExecutionMode::Parallel);

    const auto started = all_of<event::ToolInvocationStarted>(events);
    EXPECT_EQ(started[0].record.tool_invocation_id, "turn-1:invocation:1:tool:s");
    EXPECT_EQ(started[0].record.execution_class, session::ToolExecutionClass::ReadOnly);
    EXPECT_EQ(started[2].record.execution_class, session::ToolExecutionClass::Mutating);
    EXPECT_EQ(started[0].record.session_id, "session-1");

    const auto& exchange = last_exchange(h.context);
    ASSERT_EQ(exchange.observations.size(), 4U);
    // True only if fast_read ended while slow_read was still inside its own call, which proves
    // that the two overlapped.
    EXPECT_EQ(exchange.observations[0].content, (json::Value(json::Object{{"overtaken", json::Value(true)}})));
    EXPECT_EQ(exchange.observations[2].call_id, "w");
    EXPECT_EQ(exchange.priority, records::ContextPriority::Normal);
    // Four executed calls split into three reads and one mutation.
    EXPECT_EQ(h.metrics.tool_calls_executed, 4U);
    EXPECT_EQ(h.metrics.read_only_calls, 3U);
    EXPECT_EQ(h.metrics.mutating_calls, 1U);
    EXPECT_EQ(h.metrics.tool_errors, 0U);
}

// Sends 31 calls through one tool, first with one permit and then with three, so in both rounds
// there are far more calls than permits.
TEST_F(ToolPhaseTest, PermitsBoundHowManyReadsRunAtOnce) {
    // Every call waits until the permitted number is in flight together:
    // that is reached only if they do run side by side, and never exceeded.
    std::atomic<bool> bound_broken = false;
    h.add("gate", false, [this, &bound_broken](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
        std::unique_lock lock(probe.mutex);
        // Counted under the probe's mutex, so the number includes this call and is exact at this
        // moment.
        const int now = ++probe.in_flight;
        probe.max_in_flight = std::max(probe.max_in_flight, now);
        // Once set it stays set, so a breach in the first round also fails the check of the
        // second.
        if (now > static_cast<int>(h.permits)) bound_broken = true;
        probe.changed.notify_all();
        // The wait frees the mutex, which lets further calls in. With 3 permits the first two
        // calls sleep until the third raises the peak to 3; later calls pass at once, as the peak
        // never drops during a round. If the bound is never reached, the wait times out and the
        // check of the peak fails.
        probe.changed.wait_for(lock, kStuck, [&] { return probe.max_in_flight >= static_cast<int>(h.permits); });
        --probe.in_flight;
        return result_of(json::Value(c.call_id));
    });
    for (const std::uint64_t permits : {1U, 3U}) {
        SCOPED_TRACE(permits);
        h.permits = permits;
        // Starts the peak afresh for this round. A higher one left from an earlier round would let
        // every call through without waiting.
        probe.max_in_flight = 0;
        std::vector<records::AssistantToolCall> calls;
        for (int i = 0; i < 31; ++i) calls.push_back(call("g" + std::to_string(i), "gate"));
        const auto events = h.run(calls);

        EXPECT_EQ(probe.max_in_flight, static_cast<int>(permits));
        EXPECT_FALSE(bound_broken);
        // All starts before any result; the 31 results in call order.
        const auto lines = describe_all(events);
        // Two start lines and three result lines for each call, plus the closing exchange: 31 * 5
        // + 1 = 156. Asserted, because the loop below indexes into the list.
        ASSERT_EQ(lines.size(), 31U * 5 + 1);
        for (int i = 0; i < 31; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(2 * i + 1)], "started g" + std::to_string(i));
        const auto completed = all_of<event::ToolCompleted>(events);
        for (int i = 0; i < 31; ++i) EXPECT_EQ(completed[static_cast<std::size_t>(i)].call_id, "g" + std::to_string(i));
        for (int i = 0; i < 31; ++i) {
            // The tool answers with its own call id, so this shows that no result was attached to
            // another call.
            EXPECT_EQ(last_exchange(h.context).observations[static_cast<std::size_t>(i)].content,
                      json::Value("g" + std::to_string(i)));
        }
    }
}

// One answer with eight calls that end in eight different ways, to pin the status word, the text
// for the model and the counters of each beside the others.
TEST_F(ToolPhaseTest, EveryOutcomeWordWithItsEventsAndText) {
    h.add("fails", false, [](const json::Value& arguments, const tools::ToolInvocationContext&) -> tools::ToolOutcome {
        // Every call to this tool must carry a string kind. A value not named below, such as
        // "missing", ends as not found.
        const std::string kind = arguments.find("kind")->as_string();
        if (kind == "timeout") return std::unexpected(tools::ToolError::timeout("too slow"));
        if (kind == "cancelled") return std::unexpected(tools::ToolError::cancelled("stopped"));
        if (kind == "permission") return std::unexpected(tools::ToolError::permission_denied("no"));
        return std::unexpected(tools::ToolError::not_found("gone"));
    });
    // Plan mode holds back the mutating write and lets the non-mutating tools run.
    h.plan_mode = true;
    // The text breaks off after the key, so it cannot be parsed. The same string is parsed again
    // below to build the expected message, which keeps the parser's wording out of this test.
    const std::string bad_json = R"({"path": )";
    const auto events = h.run({call("ok", "read"), call("nf", "fails", R"({"kind":"missing"})"),
                               call("pd", "fails", R"({"kind":"permission"})"), call("skip", "write"),
                               call("unknown", "grep", R"({"q":1})"), call("bad", "read", bad_json),
                               call("to", "fails", R"({"kind":"timeout"})"),
                               call("ca", "fails", R"({"kind":"cancelled"})")});

    // Keyed by call id, because the skipped call completes ahead of calls that came before it in
    // the answer.
    std::map<std::string, std::string> status;
    for (const auto& completed : all_of<event::ToolCompleted>(events)) status[completed.call_id] = completed.status;
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"ok", "succeeded"},
                                                          {"nf", "failed"},
                                                          {"pd", "denied"},
                                                          {"skip", "skipped"},
                                                          {"unknown", "not_started"},
                                                          {"bad", "not_started"},
                                                          {"to", "timed_out"},
                                                          {"ca", "cancelled"}}));

    const auto& observations = last_exchange(h.context).observations;
    ASSERT_EQ(observations.size(), 8U);
    std::vector<std::string> order;
    for (const auto& o : observations) order.push_back(o.call_id);
    // Whatever the order of the events, the observations follow the calls of the answer.
    EXPECT_THAT(order, ElementsAre("ok", "nf", "pd", "skip", "unknown", "bad", "to", "ca"));
    EXPECT_EQ(error_text(observations[1].content), "Not found: gone");
    EXPECT_EQ(error_text(observations[3].content),
              "This action is unavailable in Plan mode because it can change workspace state.");
    EXPECT_EQ(error_text(observations[4].content), "Invalid input: Unknown tool 'grep'. Please choose a registered tool.");
    EXPECT_EQ(error_text(observations[5].content), "Invalid input: Invalid JSON arguments for tool 'read': " +
                                                       json::parse_value(bad_json).error().to_string());
    EXPECT_EQ(error_text(observations[6].content), "Execution timed out: too slow");
    // This exchange holds errors and is kept at High, while the one of the first test, where every
    // call succeeded, is Normal.
    EXPECT_EQ(last_exchange(h.context).priority, records::ContextPriority::High);

    // Arguments that are not JSON are shown as null; the skipped call's as given.
    for (const auto& started : all_of<event::ToolStarted>(events)) {
        // The other calls are passed over: these two are where the shown arguments need care.
        if (started.call_id == "bad") {
            EXPECT_EQ(started.arguments, json::Value());
        }
        if (started.call_id == "skip") {
            EXPECT_EQ(started.arguments, json::Value(json::Object{}));
        }
    }
    // The skipped call sends its own events at once, before any batch ran,
    // and changes no metric; the unknown name counts in neither class.
    const auto lines = describe_all(events);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                ElementsAre("inv-start skip", "started skip", "inv-end skip skipped", "output skip",
                            "completed skip skipped"));
    // Seven executed: all eight but the skipped one. Six errors: nf, pd, unknown, bad, to and ca.
    // Six reads: ok, nf, pd, bad, to and ca, so a call with unreadable arguments still counts in
    // the class of its tool, although the tool never ran.
    EXPECT_EQ(h.metrics.tool_calls_executed, 7U);
    EXPECT_EQ(h.metrics.tool_errors, 6U);
    EXPECT_EQ(h.metrics.read_only_calls, 6U);
    EXPECT_EQ(h.metrics.mutating_calls, 0U);
}

TEST_F(ToolPhaseTest, ApprovalRunsTheCallWithTheArgumentsTheUserSaw) {
    h.approval = std::make_shared<ScriptedApproval>(probe, ScriptedApproval::Answer::Approve);
    // A repeated key: the one parse decides what is shown and what runs.
    const auto events = h.run({call("w1", "write", R"({"cmd":"ls","cmd":"rm -rf x"})"), call("w2", "write")});

    // The second request comes after the first write has run, so approvals are asked one at a
    // time, each just before its own call.
    EXPECT_THAT(probe.snapshot(), ElementsAre("approval:w1", "write:w1", "approval:w2", "write:w2"));
    EXPECT_THAT(describe_all(events),
                ElementsAreArray(concat({{"inv-start w1", "approval w1", "started w1"},
                                         ran("w1", "succeeded"),
                                         {"inv-start w2", "approval w2", "started w2"},
                                         ran("w2", "succeeded"),
                                         {"exchange"}})));
    const auto shown = all_of<event::ApprovalRequested>(events).front().arguments;
    // The later value of the repeated key wins, so "ls" is gone from what the user is shown.
    EXPECT_EQ(shown, *json::parse_value(R"({"cmd":"rm -rf x"})"));
    // The write tool returns the arguments it received, so this ties what ran to what was shown;
    // the next line ties both to what the handler was asked.
    EXPECT_EQ(all_of<event::ToolOutput>(events).front().content, (json::Value(json::Object{{"arguments", shown}})));
    EXPECT_EQ(dynamic_cast<ScriptedApproval&>(*h.approval).requests().front().arguments, shown);
}

TEST_F(ToolPhaseTest, RefusalSkipsTheCallAndCountsAsAnExecutedError) {
    // Only the mutating call is put to the handler; the reads on both sides run without a
    // question.
    h.approval = std::make_shared<ScriptedApproval>(probe, ScriptedApproval::Answer::Refuse);
    const auto events = h.run({call("r", "read"), call("w", "write"), call("r2", "read")});

    EXPECT_THAT(probe.snapshot(), ElementsAre("read:r", "approval:w", "read:r2"));
    const auto& observations = last_exchange(h.context).observations;
    EXPECT_EQ(error_text(observations[1].content),
              "Permission denied: User rejected execution of tool 'write'. Do not retry this mutation without user "
              "confirmation.");
    EXPECT_TRUE(observations[1].is_error);
    EXPECT_EQ(last_exchange(h.context).priority, records::ContextPriority::High);
    // Index 1 is w, as the results come in call order.
    EXPECT_EQ(all_of<event::ToolCompleted>(events)[1].status, "denied");
    // The refused write counts as executed, as an error and as a mutation, unlike a call skipped
    // by Plan mode, which changes no counter.
    EXPECT_EQ(h.metrics.tool_calls_executed, 3U);
    EXPECT_EQ(h.metrics.tool_errors, 1U);
    EXPECT_EQ(h.metrics.mutating_calls, 1U);
}

TEST_F(ToolPhaseTest, AccessModeWithoutApprovalRunsAtOnce) {
    // The script would refuse, so if the handler were asked after all, the write would be missing
    // from the log.
    h.approval = std::make_shared<ScriptedApproval>(probe, ScriptedApproval::Answer::Refuse, /*requires=*/false);
    const auto events = h.run({call("w", "write")});
    EXPECT_THAT(probe.snapshot(), ElementsAre("write:w"));
    EXPECT_TRUE(all_of<event::ApprovalRequested>(events).empty());
}

TEST_F(ToolPhaseTest, CancellationWhileWaitingForApprovalEndsTheWait) {
    for (const auto answer : {ScriptedApproval::Answer::CancelTurn, ScriptedApproval::Answer::CancelTurnAndIgnoreIt}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // The handler logs here and not in the fixture's probe, so that probe stays empty unless a
        // tool really runs.
        Probe local;
        Harness& turn = h;
        // The previous round left the old source stopped, and a stop cannot be undone. Assigning
        // in place keeps the address that the handler is given.
        turn.stop = std::stop_source();
        auto handler = std::make_shared<ScriptedApproval>(local, answer, true, &turn.stop);
        turn.approval = handler;
        const auto events = turn.run({call("w", "write"), call("r", "read"), call("w2", "write")});
        // Has to come before the log is checked: the handler that ignored the stop now returns
        // Approved, and the write must still not run. It also lets that handler finish before
        // local goes away.
        handler->release_and_wait();

        // The write never ran; the calls after it are refused before they start.
        EXPECT_THAT(probe.snapshot(), ElementsAre());
        const auto& observations = last_exchange(turn.context).observations;
        EXPECT_EQ(error_text(observations[0].content),
                  "Permission denied: Turn cancelled while waiting for approval of tool 'write'");
        // The texts differ by kind: the read, which needs no approval, is refused as not started,
        // while both writes are reported as cancelled during approval.
        EXPECT_EQ(error_text(observations[1].content), "Execution failed: Turn cancelled before tool execution");
        EXPECT_EQ(error_text(observations[2].content),
                  "Permission denied: Turn cancelled while waiting for approval of tool 'write'");
        const auto completed = all_of<event::ToolCompleted>(events);
        EXPECT_EQ(completed[0].status, "denied");
        EXPECT_EQ(completed[1].status, "not_started");
    }
}

TEST_F(ToolPhaseTest, AllowListDeniesWithHiddenArgumentsAndClosedWorkspaceDeniesAll) {
    // Only read is allowed. The other two names are refused by policy, ask_user included, so no
    // question is put to the user.
    h.allowlist = tools::ToolNameSet{"read"};
    auto events = h.run({call("r", "read"), call("s", "slow_read", R"({"secret":1})"), call("q", "ask_user")});

    // The denied calls send all their events before the first batch, so s and q come ahead of r
    // although r was called first.
    EXPECT_THAT(describe_all(events),
                ElementsAreArray(concat({{"inv-start s", "started s", "inv-end s denied", "output s",
                                          "completed s denied"},
                                         {"inv-start q", "started q", "inv-end q denied", "output q",
                                          "completed q denied"},
                                         {"inv-start r", "started r"},
                                         ran("r", "succeeded"),
                                         {"exchange"}})));
    // Index 0 is s here, because denied calls are reported first. Its real arguments do not reach
    // the event.
    EXPECT_EQ(all_of<event::ToolStarted>(events)[0].arguments, json::Value(json::Object{}));
    auto exchange = only<event::ToolExchangeCompleted>(events);
    // In the exchange the calls are back in call order, so s is at index 1. Its arguments are
    // replaced here as well.
    EXPECT_EQ(exchange.assistant_tool_calls[1].arguments, "{}");
    EXPECT_EQ(exchange.assistant_tool_calls[0].arguments, "{}");
    // The context keeps what the model sent.
    EXPECT_EQ(last_exchange(h.context).assistant_calls[1].arguments, R"({"secret":1})");
    EXPECT_EQ(error_text(exchange.observations[1].content), "Tool denied by the execution policy.");
    // A denied call counts as an error but not as executed: two errors, and one executed read.
    EXPECT_EQ(h.metrics.tool_errors, 2U);
    EXPECT_EQ(h.metrics.tool_calls_executed, 1U);

    // Both gates are shut now. The text expected below is the one about the workspace, so that
    // reason wins over the allow list, and also over the unknown name grep.
    h.allowlist = tools::ToolNameSet{};
    h.workspace_open = false;
    // Still holds the read of the first half, so the check compares with it and does not expect an
    // empty log.
    const auto ran_before = probe.snapshot();
    events = h.run({call("r", "read"), call("x", "grep")});
    // The range is a member of the temporary that only() returns; binding to it keeps the whole
    // temporary alive for the loop.
    for (const auto& o : only<event::ToolExchangeCompleted>(events).observations) {
        EXPECT_EQ(error_text(o.content),
                  "No workspace folder is open. Read supplied attachment contents directly; open a project folder to "
                  "use local tools.");
    }
    EXPECT_EQ(probe.snapshot(), ran_before);
}

TEST_F(ToolPhaseTest, NewlyLoadedInstructionsHoldBackCallsOnTheirPaths) {
    // Real directories under the root, so the src and docs paths in the calls have parents that
    // exist.
    std::filesystem::create_directories(h.root / "src");
    std::filesystem::create_directories(h.root / "docs");
    h.add("read_file", false, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
        probe.note("read_file:" + c.call_id);
        return result_of(json::Value(true));
    });
    h.add("edit_file", true, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
        probe.note("edit_file:" + c.call_id);
        return result_of(json::Value(true));
    });
    h.add("git_status", false, [this](const json::Value&, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
        probe.note("git_status:" + c.call_id);
        return result_of(json::Value(true));
    });
    // Covers the calls below src. The first is named relative to the root and the second through
    // /workspace, and both are held back. The path srcx/y is not, so the match goes by whole path
    // components and not by the leading characters.
    h.newly_loaded = {"src/AGENTS.md"};
    const auto events =
        h.run({call("a", "read_file", R"({"path":"src/a.rs"})"), call("b", "edit_file", R"({"path":"/workspace/src/a.rs"})"),
               call("c", "read_file", R"({"path":"docs/x.md"})"), call("d", "git_status"),
               call("e", "read_file", R"({"path":"../outside"})"), call("f", "read_file", R"({"path":"srcx/y"})")});

    // One parallel batch: any order.
    EXPECT_THAT(probe.snapshot(),
                ::testing::UnorderedElementsAre("read_file:c", "git_status:d", "read_file:e", "read_file:f"));
    const auto& observations = last_exchange(h.context).observations;
    // Calls a and b, by their place in the answer. The mutating edit among them is not run either,
    // which is why the remaining reads form a single batch.
    for (std::size_t i : {0U, 1U}) {
        EXPECT_EQ(error_text(observations[i].content),
                  "Applicable AGENTS.md instructions were loaded for this path. Review those instructions and reissue "
                  "the requested action.");
    }
    EXPECT_EQ(all_of<event::ToolCompleted>(events)[0].status, "skipped");

    // A root file holds back every call that names a path, and nothing else.
    probe.log.clear();
    h.newly_loaded = {"AGENTS.md"};
    h.run({call("c", "read_file", R"({"path":"docs/x.md"})"), call("d", "git_status")});
    EXPECT_THAT(probe.snapshot(), ElementsAre("git_status:d"));
}

TEST_F(ToolPhaseTest, AskUserPutsTheQuestionAndReturnsTheAnswer) {
    // Kept in a variable of its own type, because the requests it records are read after the run.
    auto handler = std::make_shared<ScriptedUserInput>(std::string("blue"));
    h.user_input = handler;
    const auto events =
        h.run({call("r", "read"), call("q", "ask_user", R"({"options":["a",1,"b","c","d","e","f"]})")});

    // The question comes before any batch runs.
    EXPECT_THAT(describe_all(events),
                ElementsAreArray(concat({{"inv-start q", "question q", "started q", "inv-end q succeeded", "output q",
                                          "completed q succeeded", "inv-start r", "started r"},
                                         ran("r", "succeeded"),
                                         {"exchange"}})));
    // The arguments carry no question, so the default text is used. Of the options the number 1 is
    // dropped and the first five strings are kept: a, b, c, d and e, without f.
    const auto question = only<event::UserInputRequested>(events);
    EXPECT_EQ(question.question, "What would you prefer?");
    EXPECT_THAT(question.options, ElementsAre("a", "b", "c", "d", "e"));
    // Asserted, as the next line reads the first request.
    ASSERT_EQ(handler->requests.size(), 1U);
    EXPECT_EQ(handler->requests[0].options, question.options);
    // Index 1, since the observations keep call order even though the question was dealt with
    // first.
    EXPECT_EQ(last_exchange(h.context).observations[1].content,
              (json::Value(json::Object{{"answer", json::Value("blue")}})));
    EXPECT_EQ(h.metrics.tool_calls_executed, 1U);  // ask_user counts nothing
}

TEST_F(ToolPhaseTest, AskUserFailures) {
    // One way for a question to go wrong, with the text the model gets and the status of the
    // completed event.
    struct Case {
        const char* name;
        std::shared_ptr<agent::UserInputHandler> handler;
        // Tells the loop to build the handler itself, because that one needs the address of the
        // harness's stop source.
        bool cancel;
        std::string text;
        std::string status;
    };
    std::vector<Case> cases{
        {"no handler", nullptr, false, "User input is unavailable", "failed"},
        {"handler error", std::make_shared<ScriptedUserInput>(std::unexpected(std::string("dropped"))), false,
         "dropped", "failed"},
        {"cancelled", nullptr, true, "Turn cancelled", "cancelled"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh source for each case, so a cancellation in one cannot leak into the next.
        h.stop = std::stop_source();
        // The answer "late" is never returned: a handler that holds a stop source cancels the turn
        // and gives an error. The expected text is "Turn cancelled" and not the handler's own
        // message, so the phase supplies the wording.
        h.user_input = c.cancel ? std::make_shared<ScriptedUserInput>(std::string("late"), &h.stop) : c.handler;
        const auto events = h.run({call("q", "ask_user", R"({"question":""})")});
        // An empty question that was given is passed on as it is; the default is used only when
        // the question is missing.
        EXPECT_EQ(only<event::UserInputRequested>(events).question, "");
        EXPECT_EQ(error_text(last_exchange(h.context).observations[0].content), c.text);
        EXPECT_EQ(only<event::ToolCompleted>(events).status, c.status);
        // The invocation record says failed in all three cases. Only the completed event tells a
        // cancelled question from a failed one.
        EXPECT_EQ(only<event::ToolInvocationFinished>(events).record.status, "failed");
    }
}

TEST_F(ToolPhaseTest, CleanupReportsAreRelayedAndTheFirstUnverifiedOneIsKept) {
    // Registered as mutating, so the calls run one after another and it is certain which report
    // comes first.
    h.add("run", true, [this](const json::Value& arguments, const tools::ToolInvocationContext& c) -> tools::ToolOutcome {
        const bool clean = arguments.find("clean")->as_bool();
        // Sent from inside the call, before its result exists, through the channel that the
        // harness also hands to the phase.
        c.process_output->send(protocol::ToolCallStatePayload{
            .turn_id = c.turn_id,
            .call_id = c.call_id,
            .state = clean ? records::ProcessCleanupState::Verified : records::ProcessCleanupState::Incomplete,
            .cause = records::ProcessEndCause::Completed,
            .detail = "detail of " + c.call_id,
        });
        probe.note("run:" + c.call_id);
        return result_of(json::Value(true));
    });
    const auto events = h.run({call("a", "run", R"({"clean":true})"), call("b", "run", R"({"clean":false})"),
                               call("c", "run", R"({"clean":false})")});

    EXPECT_THAT(probe.snapshot(), ElementsAre("run:a", "run:b", "run:c"));
    // Each report appears between the start and the end of the call that sent it.
    EXPECT_THAT(describe_all(events),
                ElementsAreArray(concat({{"inv-start a", "started a", "cleanup a"},
                                         ran("a", "succeeded"),
                                         {"inv-start b", "started b", "cleanup b"},
                                         ran("b", "succeeded"),
                                         {"inv-start c", "started c", "cleanup c"},
                                         ran("c", "succeeded"),
                                         {"exchange"}})));
    // The report of a is verified and does not count as a failure. That of b is the first
    // incomplete one, and the equally incomplete report of c does not replace it.
    EXPECT_EQ(h.cleanup_failure, "detail of b");
}

TEST_F(ToolPhaseTest, ExchangeCarriesContentHashesAndRepeatedCallsAreClassified) {
    h.add("hashed", false, [](const json::Value&, const tools::ToolInvocationContext&) -> tools::ToolOutcome {
        // The hash is an ordinary field of the tool's content. The phase is expected to lift it
        // from there into the observation.
        return result_of(json::Object{{"content_hash", json::Value("abc123")}});
    });
    // The phase is told which ids repeat. h1 and h2 have the same fingerprint, yet only h2 is
    // classified as a repeat, because only h2 is in this set.
    h.repeated = {"h2"};
    const auto events = h.run({call("h1", "hashed"), call("h2", "hashed"), call("x", "grep")});

    const auto& observations = last_exchange(h.context).observations;
    EXPECT_EQ(observations[0].content_hash, "abc123");
    // The call to an unknown tool has no hash to report, so the field stays unset.
    EXPECT_EQ(observations[2].content_hash, std::nullopt);
    const auto started = all_of<event::ToolInvocationStarted>(events);
    EXPECT_EQ(started[0].record.classification, session::ToolCallClassification::FirstCall);
    EXPECT_EQ(started[1].record.classification, session::ToolCallClassification::RepeatedIdenticalCall);
    EXPECT_EQ(started[0].record.argument_fingerprint, started[1].record.argument_fingerprint);
    // The event and the context must carry the same observations, hashes included.
    EXPECT_EQ(only<event::ToolExchangeCompleted>(events).observations, observations);
}

TEST_F(ToolPhaseTest, SkillToolsFailWithoutSkillsAndHideTheirArguments) {
    const auto events = h.run({call("s", "activate_skill", R"({"name":"x"})"),
                               call("u", "activate_skill", R"({"name":"Bad--Name"})"),
                               call("t", "read_skill_resource", R"({"skill_name":"x","path":"a"})")});
    // Without a turn's skills the catalog is empty: each activation is
    // selected and fails before its ToolStarted.
    EXPECT_THAT(describe_all(events),
                ElementsAre("SkillSelected", "SkillActivationFailed", "started s", "output s", "completed s failed",
                            "SkillSelected", "SkillActivationFailed", "started u", "output u", "completed u failed",
                            "started t", "output t", "completed t failed", "exchange"));
    const auto started = all_of<event::ToolStarted>(events);
    // A well-formed skill name may be shown. One that is not, here "Bad--Name", is replaced by a
    // fixed word so that the model's text is not repeated.
    EXPECT_EQ(started[0].arguments, (json::Value(json::Object{{"name", json::Value("x")}})));
    EXPECT_EQ(started[1].arguments, (json::Value(json::Object{{"name", json::Value("(invalid)")}})));
    // The path is shown as redacted, under the key resource, and the name of the skill stays
    // visible.
    EXPECT_EQ(started[2].arguments, (json::Value(json::Object{{"resource", json::Value("<redacted>")},
                                                              {"skill_name", json::Value("x")}})));
    const auto exchange = only<event::ToolExchangeCompleted>(events);
    // In the exchange even the skill name is left out, for an activation as for a resource.
    EXPECT_EQ(exchange.assistant_tool_calls[0].arguments, "{}");
    EXPECT_EQ(exchange.assistant_tool_calls[2].arguments, "{}");
    // The text does not say whether the skill or the file was the problem.
    EXPECT_EQ(error_text(exchange.observations[2].content),
              "resource is unavailable or outside the activated skill resource directories");
}

}  // namespace
}  // namespace tool_phase_test
