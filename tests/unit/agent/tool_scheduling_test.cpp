// The pure parts of the tool phase: batching, the dispatcher's checks, the
// paths a call names, the argument fingerprint, the invocation records and
// the runtime's own tool definitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agent/gating.hpp"
#include "agent/runtime_tools.hpp"
#include "agent/scheduler.hpp"
#include "agent/tool_telemetry.hpp"
#include "json/json.hpp"
#include "tool_phase_fixture.hpp"

namespace tool_phase_test {
namespace {

using ::testing::ElementsAre;

tools::ToolOutcome succeed(const json::Value&, const tools::ToolInvocationContext&) { return result_of(json::Value(true)); }

std::vector<agent::ExecutionEntry> entries(const std::vector<std::string>& names) {
    std::vector<agent::ExecutionEntry> list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto c = call("c" + std::to_string(i), names[i]);
        auto parsed = agent::parse_arguments(c);
        list.push_back(agent::ExecutionEntry{.call = std::move(c), .arguments = std::move(parsed)});
    }
    return list;
}

// "P[0,1] S[2]": the batches' modes and execution-list indices.
std::string shape(const std::vector<agent::ToolCallBatch>& batches) {
    std::string text;
    for (const auto& batch : batches) {
        if (!text.empty()) text += ' ';
        text += batch.mode == session::ToolExecutionMode::Parallel ? "P[" : "S[";
        for (std::size_t i = 0; i < batch.calls.size(); ++i) {
            if (i > 0) text += ',';
            text += std::to_string(batch.calls[i].index);
        }
        text += ']';
    }
    return text;
}

TEST(ToolBatching, MutatingCallsStandAloneAndUnknownNamesJoinTheReads) {
    tools::ToolRegistry registry;
    for (const char* name : {"read_file", "search_text"}) {
        registry.register_tool(std::make_shared<ScriptedTool>(name, false, succeed));
    }
    for (const char* name : {"write_file", "run_command", "edit_file"}) {
        registry.register_tool(std::make_shared<ScriptedTool>(name, true, succeed));
    }
    EXPECT_EQ(shape(agent::batch_tool_calls(registry, entries({"read_file", "search_text", "write_file", "read_file",
                                                               "run_command", "run_command"}))),
              "P[0,1] S[2] P[3] S[4] S[5]");
    EXPECT_EQ(shape(agent::batch_tool_calls(registry, entries({"read_file", "grep", "read_file", "edit_file"}))),
              "P[0,1,2] S[3]");
    EXPECT_EQ(shape(agent::batch_tool_calls(registry, entries({}))), "");
}

TEST(ToolDispatch, RefusalsInTheirOrder) {
    tools::ToolRegistry base;
    base.register_tool(std::make_shared<ScriptedTool>("read_file", false, succeed));
    base.register_tool(std::make_shared<ScriptedTool>("list_files", false, succeed));
    const tools::ToolRegistry registry = tools::ToolRegistry(base).with_allowlist({"read_file"});
    const tools::ToolWorkspace workspace{.root = "/", .is_open = true};
    std::stop_source stop;
    const tools::ToolInvocationContext context{
        .turn_id = "t", .call_id = "", .cancellation = tools::ToolCancellation(stop.get_token()),
        .process_output = {}, .launch_journal = nullptr, .mutation_journal = nullptr};
    const agent::DispatchScope scope{.registry = registry, .workspace = workspace, .context_template = context};

    const auto dispatch = [&](const std::string& name, const std::string& arguments) {
        agent::IndexedToolCall indexed{.call = call("id", name, arguments), .arguments = {}, .index = 4, .mutating = false};
        indexed.arguments = agent::parse_arguments(indexed.call);
        return agent::dispatch_tool_call(indexed, scope, nullptr, 7);
    };

    const auto ok = dispatch("read_file", "null");  // any JSON document passes
    ASSERT_TRUE(ok.result.has_value());
    EXPECT_EQ(ok.index, 4U);
    EXPECT_EQ(ok.approval_wait_ms, 7U);

    const auto denied = dispatch("list_files", "{}");
    EXPECT_EQ(denied.result.error().to_string(), "Permission denied: benchmark tool policy denied this tool name");
    // The name is checked before the arguments, the arguments before the list.
    EXPECT_EQ(dispatch("nope", "{").result.error().to_string(),
              "Invalid input: Unknown tool 'nope'. Please choose a registered tool.");
    EXPECT_THAT(dispatch("list_files", "{").result.error().to_string(),
                ::testing::StartsWith("Invalid input: Invalid JSON arguments for tool 'list_files': "));

    stop.request_stop();
    EXPECT_EQ(dispatch("nope", "{").result.error().to_string(),
              "Execution failed: Turn cancelled before tool execution");
}

// A batch's first call runs on the calling thread, which would only wait
// for it otherwise, and the others alongside it: a lone read costs no
// thread of its own. Outcomes come back in batch order either way.
TEST(ToolDispatch, ABatchRunsItsFirstCallOnTheCallingThread) {
    std::mutex mutex;
    std::map<std::string, std::thread::id> ran_on;
    tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<ScriptedTool>(
        "read_file", false, [&](const json::Value&, const tools::ToolInvocationContext& context) {
            const std::lock_guard lock(mutex);
            ran_on[context.call_id] = std::this_thread::get_id();
            return result_of(json::Value(context.call_id));
        }));
    const tools::ToolWorkspace workspace{.root = "/", .is_open = true};
    const tools::ToolInvocationContext context{.turn_id = "t", .call_id = "", .cancellation = {},
                                               .process_output = {}, .launch_journal = nullptr,
                                               .mutation_journal = nullptr};
    const agent::DispatchScope scope{.registry = registry, .workspace = workspace, .context_template = context};

    for (const std::size_t size : {std::size_t{1}, std::size_t{3}}) {
        for (const std::uint64_t permits : {std::uint64_t{1}, std::uint64_t{4}}) {
            ran_on.clear();
            std::vector<agent::IndexedToolCall> calls;
            for (std::size_t i = 0; i < size; ++i) {
                agent::IndexedToolCall indexed{.call = call("c" + std::to_string(i), "read_file", "{}"), .arguments = {},
                                               .index = i, .mutating = false};
                indexed.arguments = agent::parse_arguments(indexed.call);
                calls.push_back(std::move(indexed));
            }
            const auto outcomes = agent::run_parallel_calls(calls, scope, permits);
            ASSERT_EQ(outcomes.size(), size);
            for (std::size_t i = 0; i < size; ++i) {
                EXPECT_EQ(outcomes[i].call_id, "c" + std::to_string(i));
                const std::thread::id thread = ran_on.at("c" + std::to_string(i));
                EXPECT_EQ(thread == std::this_thread::get_id(), i == 0) << size << " calls, call " << i;
            }
        }
    }
}

TEST(ToolCallPaths, NamedArgumentsByTool) {
    struct Case {
        const char* tool;
        const char* arguments;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"read_file", R"({"path":"a.txt"})", {"a.txt"}},
        {"write_file", R"({"path":"  "})", {}},
        {"list_files", R"({"path":5})", {}},
        {"edit_file", R"({"path":"src/x"})", {"src/x"}},
        {"read_files", R"({"requests":[{"path":"a"},{"path":""},{"nope":1},"b",{"path":"c"}]})", {"a", "c"}},
        {"apply_edits", R"({"files":[{"path":"x"}]})", {"x"}},
        {"search_text", R"({"query":"q","path_pattern":"src/**"})", {"src/**"}},
        {"run_command", R"({"command":"ls","cwd":"sub"})", {"sub"}},
        {"git_diff", R"({"paths":["p1",2,"p2"],"cwd":"w"})", {"w", "p1", "p2"}},
        {"git_status", R"({"path":"a"})", {}},
        {"read_file", R"(["a.txt"])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        EXPECT_EQ(agent::collect_tool_call_paths(c.tool, *json::parse_value(c.arguments)), c.paths);
    }
}

TEST(ToolFingerprint, CanonicalWithinATurnAndToolDistinct) {
    const auto a = agent::argument_fingerprint("t1", "read_file", R"({"path":"a","max_lines":{"y":1,"x":2}})");
    const auto b = agent::argument_fingerprint("t1", "read_file", R"( { "max_lines" : {"x":2, "y":1}, "path" : "a" } )");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, agent::argument_fingerprint("t1", "write_file", R"({"path":"a","max_lines":{"y":1,"x":2}})"));
    EXPECT_NE(a, agent::argument_fingerprint("t2", "read_file", R"({"path":"a","max_lines":{"y":1,"x":2}})"));
    // Not JSON: the raw text is hashed.
    EXPECT_EQ(agent::argument_fingerprint("t1", "x", "{oops"), agent::argument_fingerprint("t1", "x", "{oops"));
    EXPECT_NE(agent::argument_fingerprint("t1", "x", "{oops"), agent::argument_fingerprint("t1", "x", "{oops "));
    // The separators keep name and arguments apart.
    EXPECT_NE(agent::argument_fingerprint("t", "ab", "1"), agent::argument_fingerprint("t", "a", "b1"));

    ASSERT_EQ(a.size(), 24U);
    EXPECT_TRUE(a.starts_with("siphash:"));
    EXPECT_TRUE(std::all_of(a.begin() + 8, a.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
}

TEST(ToolInvocationRecords, FinishedDurationIncludesTheApprovalWait) {
    const auto record = agent::tool_invocation_finished_record(agent::ToolInvocationEnd{
        .invocation_id = "t:invocation:2",
        .call_id = "c",
        .status = "succeeded",
        .duration_ms = 200,
        .approval_wait_ms = 5000,
        .mode = session::ToolExecutionMode::Sequential,
    });
    EXPECT_EQ(record.tool_invocation_id, "t:invocation:2:tool:c");
    EXPECT_EQ(record.duration_ms, 5200U);
    EXPECT_EQ(record.approval_wait_ms, 5000U);
    EXPECT_GT(record.ended_at_unix_ms, 0U);

    const auto saturated = agent::tool_invocation_finished_record(agent::ToolInvocationEnd{
        .invocation_id = "i", .call_id = "c", .status = "failed", .duration_ms = UINT64_MAX, .approval_wait_ms = 1});
    EXPECT_EQ(saturated.duration_ms, UINT64_MAX);
}

TEST(RuntimeToolDefinitions, OfferedByConditionInFixedOrder) {
    tools::ToolRegistry registry;
    tools::ToolDefinitions definitions;
    agent::append_runtime_tool_definitions(definitions, registry,
                                           {.user_input_available = true, .skill_catalog_offered = true, .skill_active = true});
    std::vector<std::string> names;
    for (const auto& d : definitions) names.push_back(d.name);
    EXPECT_THAT(names, ElementsAre("ask_user", "activate_skill", "read_skill_resource"));
    EXPECT_EQ(json::write_compact(definitions[0].parameters),
              R"({"properties":{"options":{"items":{"type":"string"},"type":"array"},"question":{"type":"string"}},)"
              R"("required":["question"],"type":"object"})");
    EXPECT_EQ(json::write_compact(definitions[2].parameters),
              R"({"properties":{"path":{"type":"string"},"skill_name":{"type":"string"}},)"
              R"("required":["skill_name","path"],"type":"object"})");

    // ask_user needs a handler and an allow-list that admits it.
    for (const bool admitted : {false, true}) {
        const tools::ToolRegistry limited =
            tools::ToolRegistry(registry).with_allowlist(admitted ? tools::ToolNameSet{"ask_user"} : tools::ToolNameSet{"read_file"});
        definitions.clear();
        agent::append_runtime_tool_definitions(definitions, limited, {.user_input_available = true});
        EXPECT_EQ(definitions.size(), admitted ? 1U : 0U);
    }
    definitions.clear();
    agent::append_runtime_tool_definitions(definitions, registry, {});
    EXPECT_TRUE(definitions.empty());
}

}  // namespace
}  // namespace tool_phase_test
