// The intent a call that may change the workspace records before it begins,
// driven through a tool phase with the real file tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "editing/content_hash.hpp"
#include "json/json.hpp"
#include "tool_phase_fixture.hpp"
#include "tools/apply_edits.hpp"
#include "tools/edit_file.hpp"
#include "tools/read_file.hpp"
#include "tools/write_file.hpp"

namespace tool_phase_test {
namespace {

namespace event = agent::event;
using ::testing::ElementsAre;

template <class T>
T only(const std::vector<agent::AgentEvent>& events) {
    std::vector<T> found;
    for (const auto& e : events) {
        if (const auto* v = std::get_if<T>(&e)) found.push_back(*v);
    }
    EXPECT_EQ(found.size(), 1U);
    return found.empty() ? T{} : found.front();
}

std::string error_text(const json::Value& content) {
    const json::Value* error = content.find("error");
    return error != nullptr && error->is_string() ? error->as_string() : "";
}

// Notes each intent with what the file held when it was recorded, and
// refuses every one when told to.
class IntentRecorder final : public tools::MutationIntentJournal {
public:
    IntentRecorder(std::filesystem::path file, bool refuse) : file_(std::move(file)), refuse_(refuse) {}

    std::expected<void, std::string> intend(std::string_view call_id, std::string_view tool_name) override {
        std::ifstream in(file_);
        const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        seen.push_back(std::string(call_id) + " " + std::string(tool_name) + " " + held);
        if (refuse_) return std::unexpected(std::string("I/O error: No space left on device"));
        return {};
    }

    std::vector<std::string> seen;

private:
    std::filesystem::path file_;
    bool refuse_;
};

// A mutating tool that records its own intent before it acts.
class SelfRecordingTool final : public ScriptedTool {
public:
    using ScriptedTool::ScriptedTool;
    [[nodiscard]] bool records_own_intent() const override { return true; }
};

// A call that may change the workspace leaves its intent before it touches
// anything, and does not begin when the intent cannot be recorded. Reads,
// and tools that record their own intent, leave none.
TEST(MutationIntent, ACallThatMayChangeAFileIsRecordedBeforeItTouchesIt) {
    Harness h;
    const std::string old_hash = editing::content_hash("old\n");
    const std::string edit = R"({"path":"a.txt","expected_hash":")" + old_hash +
                             R"(","edits":[{"old_text":"old","new_text":"new"}]})";
    struct Case {
        std::string tool;
        std::string arguments;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"write_file", R"({"path":"a.txt","content":"new\n","expected_hash":")" + old_hash + R"("})", true},
        {"edit_file", edit, true},
        {"apply_edits", R"({"files":[)" + edit + "]}", true},
        {"read_file", R"({"path":"a.txt"})", false},
        {"own_intent", "{}", false},
    };
    h.registry.register_tool(tools::make_write_file_tool());
    h.registry.register_tool(tools::make_edit_file_tool());
    h.registry.register_tool(tools::make_apply_edits_tool());
    h.registry.register_tool(tools::make_read_file_tool());
    h.registry.register_tool(std::make_shared<SelfRecordingTool>(
        "own_intent", true, [](const json::Value&, const tools::ToolInvocationContext&) -> tools::ToolOutcome {
            return result_of(json::Value(true));
        }));
    const std::filesystem::path file = h.root / "a.txt";
    for (const Case& c : cases) {
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(c.tool + (refuse ? ", intent refused" : ""));
            std::ofstream(file, std::ios::trunc) << "old\n";
            auto recorder = std::make_shared<IntentRecorder>(file, refuse);
            h.mutation_journal = recorder;
            const auto events = h.run({call("c1", c.tool, c.arguments)});
            const auto done = only<event::ToolCompleted>(events);
            std::ifstream in(file);
            const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!c.recorded) {
                EXPECT_TRUE(recorder->seen.empty());
                EXPECT_EQ(done.status, "succeeded");
                continue;
            }
            EXPECT_THAT(recorder->seen, ElementsAre("c1 " + c.tool + " old\n"));
            if (!refuse) {
                EXPECT_EQ(done.status, "succeeded");
                EXPECT_EQ(after, "new\n");
                continue;
            }
            EXPECT_EQ(done.status, "not_started");
            EXPECT_EQ(error_text(only<event::ToolOutput>(events).content),
                      "Execution failed: Tool '" + c.tool +
                          "' was not run because its intent to change the workspace could not be recorded: I/O "
                          "error: No space left on device");
            EXPECT_EQ(after, "old\n");
        }
    }
}

}  // namespace
}  // namespace tool_phase_test
