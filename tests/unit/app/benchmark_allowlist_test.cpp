/*
 * Checks the validation of the tool names allowed in a benchmark run. A list is either refused
 * with one exact message or returned as a set of names. The known names come from the built-in
 * tool registry plus `ask_user`, unless the caller passes a set of its own.
 */
#include "app/benchmark_allowlist.hpp"
#include "tools/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BenchmarkAllowlist, RefusalsInTheOrderTheyAreChecked) {
    struct Case {
        std::vector<std::string> names;
        std::string error;
    };
    // An empty list is refused first, then duplicates, then unknown names. Matching is
    // case-sensitive, so "read_file" and "Read_File" are not duplicates and the second is reported
    // as unknown.
    const std::vector<Case> cases = {
        {{}, "Benchmark mode requires --benchmark-allowed-tools"},
        {{"read_file", "read_file"}, "Benchmark tool allowlist contains duplicate tool names"},
        {{"ask_user", "ask_user"}, "Benchmark tool allowlist contains duplicate tool names"},
        // Duplicates are reported before unknown names.
        {{"nope", "nope"}, "Benchmark tool allowlist contains duplicate tool names"},
        {{"read_file", "Read_File"}, "Benchmark tool allowlist contains unknown tool 'Read_File'"},
        {{""}, "Benchmark tool allowlist contains unknown tool ''"},
        // Of several unknown names, the first in byte order is named,
        // whatever order they were given in.
        {{"zeta", "read_file", "alpha"}, "Benchmark tool allowlist contains unknown tool 'alpha'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        const auto result = app::check_benchmark_allowlist(c.names);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(BenchmarkAllowlist, AcceptsRegistryToolsAndAskUser) {
    // The names come from the tool registry itself.
    const auto registered = tools::ToolRegistry::with_builtin_tools().tool_names();
    // Pins the number of built-in tools. Adding or removing one changes this count and the total
    // below, which is 10 plus `ask_user`, so 11.
    EXPECT_EQ(registered.size(), 10u);
    std::vector<std::string> every(registered.begin(), registered.end());
    every.emplace_back("ask_user");
    const auto all = app::check_benchmark_allowlist(every);
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(all->size(), 11u);

    const auto only_ask_user = app::check_benchmark_allowlist(std::vector<std::string>{"ask_user"});
    EXPECT_TRUE(only_ask_user.has_value());

    // The second argument replaces the registry names: with only "x" known, even a real built-in
    // tool is refused.
    const auto elsewhere = app::check_benchmark_allowlist(std::vector<std::string>{"read_file"}, tools::ToolNameSet{"x"});
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error(), "Benchmark tool allowlist contains unknown tool 'read_file'");

    const auto some = app::check_benchmark_allowlist(std::vector<std::string>{"git_diff", "ask_user"});
    ASSERT_TRUE(some.has_value()) << some.error();
    // The result comes back sorted, not in the order given: `git_diff` went in first but
    // `ask_user` comes out first.
    EXPECT_THAT(*some, ::testing::ElementsAre("ask_user", "git_diff"));
}

}  // namespace
