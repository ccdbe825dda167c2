#pragma once
// Driving the real executable through one turn over its pipes, for the
// benchmarks that time whole turns against the scripted model server: the
// requests the bench sends, reading the agent's lines, and the scripted
// answers of a turn of read_file steps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "support/fake_model_server.hpp"

namespace bench {

inline std::string json_quoted(std::string_view text) { return json::write_compact(json::Value(text)); }

inline std::string request_line(int id, std::string_view method, const std::string& params) {
    return R"({"version":"0.1","id":"b)" + std::to_string(id) + R"(","method":")" + std::string(method) +
           R"(","params":)" + params + "}\n";
}

// Reads lines until one starts with `prefix`, keeping every line read in
// `seen` when given; aborts the run when none comes.
inline std::string read_line_until(e2e::AgentProcess& agent, const std::string& prefix,
                                   std::vector<std::string>* seen = nullptr) {
    while (true) {
        auto line = agent.read_stdout_line(std::chrono::seconds(120));
        if (!line) {
            std::fprintf(stderr, "no line starting %s\n%s\n", prefix.c_str(), agent.stderr_so_far().c_str());
            std::abort();
        }
        if (seen != nullptr) seen->push_back(*line);
        if (line->starts_with(prefix)) return *line;
    }
}

// The real executable, started with a home and storage of its own under
// `env_dir`; aborts the run when it cannot start.
inline e2e::AgentProcess spawn_agent(const std::filesystem::path& env_dir) {
    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(env_dir);
    auto agent = e2e::AgentProcess::spawn(spawn);
    if (!agent) {
        std::fprintf(stderr, "the agent did not start: %s\n", agent.error().c_str());
        std::abort();
    }
    return std::move(*agent);
}

inline std::string call_method(e2e::AgentProcess& agent, int id, std::string_view method, const std::string& params) {
    agent.write_stdin(request_line(id, method, params));
    return read_line_until(agent, R"({"version":"0.1","id":"b)" + std::to_string(id) + '"');
}

inline std::string create_session(e2e::AgentProcess& agent, int id, std::string_view title) {
    const std::string created =
        call_method(agent, id, "session/create", R"({"title":")" + std::string(title) + R"("})");
    return json::parse_value(created)->find("result")->find("session_id")->as_string();
}

// Initialises the agent on the storage root `root` and points its provider
// at the scripted model server.
inline void initialize_with_model(e2e::AgentProcess& agent, const std::filesystem::path& root,
                                  const test_support::FakeModelServer& model) {
    call_method(agent, 1, "initialize",
                R"({"client_name":"bench","client_version":"1","storage_root":)" + json_quoted(root.string()) + "}");
    call_method(agent, 2, "provider/configure",
                R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto",)"
                R"("custom_base_url":)" +
                    json_quoted(model.base_url()) + R"(,"api_key":"k"})");
}

// One tool call a scripted model step asks for: the tool's name and its
// arguments as JSON text.
struct ScriptedCall {
    std::string name;
    std::string arguments;
};

// The scripted answers of one turn: a step per call, each asking for that
// one call, then text.
inline std::vector<test_support::ScriptedResponse> tool_turn_script(const std::vector<ScriptedCall>& calls) {
    std::vector<test_support::ScriptedResponse> script;
    for (std::size_t step = 0; step < calls.size(); ++step) {
        const std::string call_payload =
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c)" + std::to_string(step) +
            R"(","function":{"name":)" + json_quoted(calls[step].name) + R"(,"arguments":)" +
            json_quoted(calls[step].arguments) + R"(}}]},"finish_reason":"tool_calls"}]})";
        script.push_back(test_support::ScriptedResponse::sse({call_payload, "[DONE]"}));
    }
    script.push_back(test_support::ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
    return script;
}

// The scripted answers of one turn of `steps` steps: a read_file call of
// "file<step>.txt" per step, then text.
inline std::vector<test_support::ScriptedResponse> read_file_turn_script(int steps) {
    std::vector<ScriptedCall> calls;
    for (int step = 0; step < steps; ++step) {
        calls.push_back({"read_file", R"({"path":"file)" + std::to_string(step) + R"(.txt"})"});
    }
    return tool_turn_script(calls);
}

// Starts a turn in `session` (with `extra_params`, members of the request's
// params, when given) and reads until the queue has settled after it,
// keeping the lines read in `seen` when given; false (with the reason
// on standard error) when it did not complete.
inline bool run_read_turn(e2e::AgentProcess& agent, int id, const std::string& session, const std::string& turn_id,
                          const std::filesystem::path& workspace, std::vector<std::string>* seen = nullptr,
                          std::string_view extra_params = {}) {
    const std::string params = R"({"session_id":")" + session + R"(","turn_id":")" + turn_id +
                               R"(","user_message":"read them","access_mode":"allow_all_actions","workspace_root":)" +
                               json_quoted(workspace.string()) +
                               (extra_params.empty() ? "" : "," + std::string(extra_params)) + "}";
    agent.write_stdin(request_line(id, "turn/start", params));
    std::string terminal;
    while (terminal.find(R"("event":"turn/completed")") == std::string::npos &&
           terminal.find(R"("event":"turn/failed")") == std::string::npos &&
           terminal.find(R"("event":"turn/cancelled")") == std::string::npos) {
        terminal = read_line_until(agent, R"({"version":"0.1","event":"turn/)", seen);
    }
    if (terminal.find("turn/completed") == std::string::npos) {
        std::fprintf(stderr, "the turn did not complete: %s\n", terminal.substr(0, 400).c_str());
        return false;
    }
    read_line_until(agent, R"({"version":"0.1","event":"queue/updated")", seen);
    return true;
}

}  // namespace bench
