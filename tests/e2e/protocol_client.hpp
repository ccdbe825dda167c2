#pragma once
// A front end's side of the protocol for end-to-end tests: one running
// agent, requests written as lines, responses read back one line each.
//
//   e2e::ProtocolClient client(dir.path());
//   auto answer = client.call("initialize", R"({"client_name":"fe","client_version":"1"})");

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"

namespace e2e {

inline std::string request_line(std::string_view id, std::string_view method, std::string_view params = {}) {
    std::string line = R"({"version":"0.1","id":")" + std::string(id) + R"(","method":")" + std::string(method) + '"';
    if (!params.empty()) line += R"(,"params":)" + std::string(params);
    return line + "}\n";
}

// A JSON string literal for a path or any other text.
inline std::string quoted(std::string_view text) { return json::write_compact(json::Value(text)); }

class ProtocolClient {
public:
    // The agent with HOME and TMPDIR inside `env_root`, and `extra_env`
    // changed on top.
    explicit ProtocolClient(const std::filesystem::path& env_root, std::vector<std::string> args = {},
                            const std::vector<EnvOverride>& extra_env = {}) {
        SpawnOptions options;
        options.args = std::move(args);
        options.env = isolated_environment(env_root);
        options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
        auto spawned = AgentProcess::spawn(options);
        if (!spawned) {
            ADD_FAILURE() << spawned.error();
            return;
        }
        agent_.emplace(std::move(*spawned));
    }

    // Writes one request and returns the next line of standard output
    // (empty when none came within the patience).
    std::string call(std::string_view method, std::string_view params = {}) {
        if (!agent_) return {};
        const std::string id = std::to_string(++next_id_);
        agent_->write_stdin(request_line(id, method, params));
        auto line = agent_->read_stdout_line(std::chrono::seconds(30));
        EXPECT_TRUE(line) << method << "\nstderr:\n" << agent_->stderr_so_far();
        return line.value_or("");
    }

    // The id the last call used.
    [[nodiscard]] std::string last_id() const { return std::to_string(next_id_); }

    std::string initialize(const std::filesystem::path& storage_root, std::string_view extra = {}) {
        return call("initialize", std::string(R"({"client_name":"fe","client_version":"1.0","storage_root":)") +
                                      e2e::quoted(storage_root.string()) + std::string(extra) + "}");
    }

    // The result (or error) member of a response line as a generic value.
    static json::Value member(const std::string& line, std::string_view key) {
        auto value = json::parse_value(line);
        EXPECT_TRUE(value) << line;
        if (!value || value->find(key) == nullptr) return json::Value();
        return *value->find(key);
    }

    AgentProcess& agent() { return *agent_; }

    Finished finish() { return agent_ ? agent_->finish(std::chrono::seconds(30)) : Finished{}; }

private:
    std::optional<AgentProcess> agent_;
    int next_id_ = 0;
};

}  // namespace e2e
