// What a turn puts in front of the model: project instructions from
// AGENTS.md files (the root's at setup, nested ones as tool calls name their
// folders), the plan-mode note and the offered tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/turn_setup.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "turn_harness.hpp"

namespace {

using namespace agent_test;
namespace event = agent::event;

// Counts messages and not occurrences: a text found twice inside one message gives 1. A result of
// 1 therefore means that a single message carries it.
std::size_t mentions(const providers::ProviderRequest& request, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(request.messages.begin(), request.messages.end(), [&](const auto& m) {
        return m.content.find(text) != std::string::npos;
    }));
}

// A request without a tool list is treated like one with an empty list. The order of the request
// is kept, which the plan-mode test compares.
std::vector<std::string> tool_names(const providers::ProviderRequest& request) {
    std::vector<std::string> names;
    for (const auto& tool : request.tools.value_or(std::vector<records::ToolDefinition>{})) names.push_back(tool.name);
    return names;
}

// The order of the members matters: root is initialised from dir, so dir has to be declared first.
// The directory exists by then, which canonical needs to resolve it.
struct OpenWorkspace {
    test_support::TempDir dir{"vez-agent-turn"};
    std::filesystem::path root = std::filesystem::canonical(dir.path());

    void open(TurnHarness& harness) const { harness.launch.workspace = tools::ToolWorkspace{root, true}; }
};

// Only the presence of a handler matters to the test that uses it, since its script never calls
// ask_user; a request would get an error back.
class NoAnswers final : public agent::UserInputHandler {
public:
    std::expected<std::string, std::string> request_user_input(const agent::UserInputRequest& /*request*/,
                                                                std::stop_token /*cancellation*/) override {
        return std::unexpected(std::string("no front end"));
    }
};

TEST(TurnSetupTest, RootInstructionsAreLoadedAndAnOversizedFileEndsTheTurn) {
    OpenWorkspace workspace;
    test_support::write_bytes(workspace.root / "AGENTS.md", "Use spaces.");
    TurnHarness harness;
    workspace.open(harness);
    harness.script({text_answer("ok")});
    auto events = harness.run();
    EXPECT_TRUE(std::holds_alternative<event::TurnCompleted>(events.back()));
    EXPECT_EQ(mentions(harness.model->requests().at(0), "Use spaces."), 1U);

    // No answer is scripted, because this turn has to end before it reaches the model. "Use
    // spaces." is 11 bytes, one more than the limit of 10 set below.
    TurnHarness tight;
    workspace.open(tight);
    tight.launch.config.budget = context::ContextBudget{.max_estimated_tokens = 128'000,
                                                        .max_serialized_bytes = 524'288,
                                                        .max_project_instructions_bytes = 10,
                                                        .tool_output_compaction_threshold = 4'096};
    events = tight.run();
    ASSERT_EQ(events.size(), 1U);  // not even TurnStarted
    EXPECT_EQ(std::get<event::TurnFailed>(events[0]),
              (event::TurnFailed{"Project instruction file AGENTS.md exceeds maximum allowed size (11 bytes > 10 bytes)",
                                 std::nullopt}));
}

TEST(TurnSetupTest, NestedInstructionsArriveWithTheFirstCallThatNamesTheirFolder) {
    OpenWorkspace workspace;
    std::filesystem::create_directories(workspace.root / "sub");
    test_support::write_bytes(workspace.root / "sub" / "AGENTS.md", "Nested rule.");
    test_support::write_bytes(workspace.root / "sub" / "x.txt", "x");
    TurnHarness harness;
    workspace.open(harness);
    // The three calls name no path, a file in sub, and sub itself. Requests 0 and 1 are therefore
    // made before anything points into the folder, and request 2 is the first that follows a call
    // naming it.
    harness.script({tool_answer({{"c1", "git_status", "{}"}}),
                    tool_answer({{"c2", "read_file", R"({"path":"sub/x.txt"})"}}),
                    tool_answer({{"c3", "list_files", R"({"path":"sub"})"}}), text_answer("ok")});
    const auto events = harness.run();
    EXPECT_TRUE(std::holds_alternative<event::TurnCompleted>(events.back()));
    const auto requests = harness.model->requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(mentions(requests[1], "Nested rule."), 0U);
    EXPECT_EQ(mentions(requests[2], "Nested rule."), 1U);
    EXPECT_EQ(mentions(requests[3], "Nested rule."), 1U);  // unchanged: not loaded twice
}

TEST(TurnSetupTest, OfferedToolsFollowPlanModeAndTheUserInputHandler) {
    OpenWorkspace workspace;
    TurnHarness planning;
    workspace.open(planning);
    planning.launch.config.plan_mode = true;
    // Without a handler ask_user would not be offered, as the second half of this test shows.
    planning.user_input = std::make_shared<NoAnswers>();
    planning.script({text_answer("plan")});
    planning.run();
    const auto request = planning.model->requests().at(0);
    const auto names = tool_names(request);
    // The whole list is compared, order included: six tools that only look at the workspace, with
    // ask_user last. Adding a read-only tool changes this list.
    EXPECT_EQ(names, (std::vector<std::string>{"git_diff", "git_status", "list_files", "read_file", "read_files",
                                               "search_text", "ask_user"}));
    EXPECT_EQ(mentions(request, agent::kPlanModeNotice), 1U);

    // The same workspace with neither plan mode nor a handler. Only two names are checked here, so
    // that new tools do not disturb this half.
    TurnHarness acting;
    workspace.open(acting);
    acting.script({text_answer("done")});
    acting.run();
    const auto all = tool_names(acting.model->requests().at(0));
    EXPECT_NE(std::find(all.begin(), all.end(), "write_file"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "ask_user"), all.end());
}

}  // namespace
