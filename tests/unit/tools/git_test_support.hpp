#pragma once
// Real repositories for the git tool tests. git runs with no global or
// system configuration and HOME in the test's folder, so the machine's own
// settings change nothing and nothing touches the real home.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/child_processes.hpp"
#include "tools/git_cli.hpp"
#include "unit/tools/supervised_tool_test_support.hpp"

namespace tools_test {

class GitToolTest : public SupervisedToolTest {
protected:
    void SetUp() override {
        remember("HOME");
        remember("GIT_CONFIG_GLOBAL");
        remember("GIT_CONFIG_NOSYSTEM");
        std::filesystem::create_directory(dir.path() / "home");
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        SupervisedToolTest::TearDown();
    }

    // Runs a shell script in `folder` (relative to the workspace root);
    // true when it exits with 0.
    bool shell(const std::string& script, const std::string& folder = ".") {
        return run_script_in((root() / folder).string(), script);
    }

    // Runs a set-up script in the test's folder, with D naming it.
    bool set_up(const std::string& script) {
        return run_script_in(dir.path().string(), "D='" + dir.path().string() + "' && " + script);
    }

    // Runs `script` in `folder` with a committer named, quietly; true when
    // it exits with 0.
    static bool run_script_in(const std::string& folder, const std::string& script) {
        const std::string command = "cd '" + folder +
                                    "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                                    "GIT_COMMITTER_EMAIL=t@t && { " +
                                    script + "; } >/dev/null 2>&1";
        return test_support::run_shell(command) == 0;
    }

    // A stand-in for git: an executable shell script beside the workspace.
    std::string fake_git(const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    // A stand-in for git that leaves the question of where the repository
    // lies to the real git, as the tools ask it before anything else.
    std::string fake_git_in_repository(const std::string& name, const std::string& body) {
        return fake_git(name, "[ \"$1\" = rev-parse ] && exec '" + tools::git_program().value() + "' \"$@\"\n" + body);
    }

    void write(const std::string& path, const std::string& text) { std::ofstream(root() / path) << text; }

    // A repository at the workspace root on branch main with a.txt committed.
    void init_repository() {
        ASSERT_TRUE(shell("git init -q -b main && printf 'one\\n' > a.txt && git add a.txt && git commit -qm init"));
    }

private:
    void remember(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tools_test
