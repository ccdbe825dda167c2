#pragma once
// A fresh workspace folder per test, with helpers to fill it and to run a
// tool on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool.hpp"

namespace tools::testing {

class WorkspaceTest : public ::testing::Test {
protected:
    WorkspaceTest() : root_(std::filesystem::canonical(dir_.path())), workspace_{root_, true} {}

    // Writes `content` to the workspace-relative path, creating folders.
    void put(const std::filesystem::path& relative, std::string_view content) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Runs the tool on JSON arguments text.
    ToolOutcome run(const Tool& tool, std::string_view arguments) {
        auto value = json::parse_value(arguments);
        EXPECT_TRUE(value.has_value()) << arguments;
        return tool.execute(workspace_, std::move(*value));
    }

    // The outcome's content as compact JSON, or its error's display text.
    static std::string shown(const ToolOutcome& outcome) {
        return outcome ? json::write_compact(outcome->content) : outcome.error().to_string();
    }

    test_support::TempDir dir_{"vez-tools"};
    std::filesystem::path root_;
    ToolWorkspace workspace_;
};

}  // namespace tools::testing
