// The intent a call that may change the workspace records before it begins,
// driven through a tool phase with the real file tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The workspace as one line: each entry under `root` by its relative path,
// in order, a file with what it holds. A temporary file or a folder made
// before an intent shows here.
std::string workspace_state(const std::filesystem::path& root) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string line = entry.path().lexically_relative(root).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            line += "=" + std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        } else {
            line += "/";
        }
        entries.push_back(std::move(line));
    }
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const std::string& entry : entries) state += entry + ";";
    return state;
}

// Notes each intent with the state of the workspace when it was recorded,
// and refuses every one when told to.
class IntentRecorder final : public tools::MutationIntentJournal {
public:
    IntentRecorder(std::filesystem::path root, bool refuse) : root_(std::move(root)), refuse_(refuse) {}

    std::expected<void, std::string> intend(std::string_view call_id, std::string_view tool_name) override {
        seen.push_back(std::string(call_id) + " " + std::string(tool_name) + " " + workspace_state(root_));
        if (refuse_) return std::unexpected(std::string("I/O error: No space left on device"));
        return {};
    }

    std::vector<std::string> seen;

private:
    std::filesystem::path root_;
    bool refuse_;
};

// A mutating tool that records its own intent before it acts.
class SelfRecordingTool final : public ScriptedTool {
public:
    using ScriptedTool::ScriptedTool;
    [[nodiscard]] bool records_own_intent() const override { return true; }
};

// A call that may change the workspace leaves its intent before it touches
// anything (a temporary file or a new folder included), and changes nothing
// when the intent cannot be recorded. Reads, and tools that record their
// own intent, leave none.
TEST(MutationIntent, ACallThatMayChangeAFileIsRecordedBeforeItTouchesIt) {
    Harness h;
    const std::string old_hash = editing::content_hash("old\n");
    const std::string edit = R"({"path":"a.txt","expected_hash":")" + old_hash +
                             R"(","edits":[{"old_text":"old","new_text":"new"}]})";
    struct Case {
        std::string tool;
        std::string arguments;
        bool recorded;
        std::string after;  // the workspace after a recorded call
    };
    const std::vector<Case> cases = {
        {"write_file", R"({"path":"a.txt","content":"new\n","expected_hash":")" + old_hash + R"("})", true,
         "a.txt=new\n;"},
        {"write_file", R"({"path":"made/b.txt","content":"b\n"})", true, "a.txt=old\n;made/;made/b.txt=b\n;"},
        {"edit_file", edit, true, "a.txt=new\n;"},
        {"apply_edits", R"({"files":[)" + edit + "]}", true, "a.txt=new\n;"},
        {"read_file", R"({"path":"a.txt"})", false, ""},
        {"own_intent", "{}", false, ""},
    };
    h.registry.register_tool(tools::make_write_file_tool());
    h.registry.register_tool(tools::make_edit_file_tool());
    h.registry.register_tool(tools::make_apply_edits_tool());
    h.registry.register_tool(tools::make_read_file_tool());
    h.registry.register_tool(std::make_shared<SelfRecordingTool>(
        "own_intent", true, [](const json::Value&, const tools::ToolInvocationContext&) -> tools::ToolOutcome {
            return result_of(json::Value(true));
        }));
    const std::string before = "a.txt=old\n;";
    for (const Case& c : cases) {
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(c.tool + " " + c.arguments + (refuse ? ", intent refused" : ""));
            std::filesystem::remove_all(h.root / "made");
            std::ofstream(h.root / "a.txt", std::ios::trunc) << "old\n";
            auto recorder = std::make_shared<IntentRecorder>(h.root, refuse);
            h.mutation_journal = recorder;
            const auto events = h.run({call("c1", c.tool, c.arguments)});
            const auto done = only<event::ToolCompleted>(events);
            if (!c.recorded) {
                EXPECT_TRUE(recorder->seen.empty());
                EXPECT_EQ(done.status, "succeeded");
                continue;
            }
            EXPECT_THAT(recorder->seen, ElementsAre("c1 " + c.tool + " " + before));
            if (!refuse) {
                EXPECT_EQ(done.status, "succeeded");
                EXPECT_EQ(workspace_state(h.root), c.after);
                continue;
            }
            EXPECT_EQ(done.status, "not_started");
            EXPECT_EQ(error_text(only<event::ToolOutput>(events).content.value()),
                      "Execution failed: Tool '" + c.tool +
                          "' was not run because its intent to change the workspace could not be recorded: I/O "
                          "error: No space left on device");
            EXPECT_EQ(workspace_state(h.root), before);
        }
    }
}

// A call its own checks refuse changes nothing, so it leaves no intent: a
// restart must not hold its turn for one that may have acted. An edit that
// leaves every file as it was writes nothing and needs none either.
TEST(MutationIntent, ACallRefusedByItsChecksOrChangingNothingRecordsNoIntent) {
    Harness h;
    h.registry.register_tool(tools::make_write_file_tool());
    h.registry.register_tool(tools::make_edit_file_tool());
    h.registry.register_tool(tools::make_apply_edits_tool());
    const std::string hash = editing::content_hash("old\n");
    const std::string stale = editing::content_hash("older\n");
    const auto edit = [](const std::string& path, const std::string& expected, const std::string& new_text = "new") {
        return R"({"path":")" + path + R"(","expected_hash":")" + expected + R"(","edits":[{"old_text":"old","new_text":")" +
               new_text + R"("}]})";
    };
    struct Case {
        std::string name;
        std::string tool;
        std::string arguments;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"write outside", "write_file", R"({"path":"../out.txt","content":"x"})", "not_started"},
        {"write without content", "write_file", R"({"path":"a.txt"})", "not_started"},
        {"write over a file without its hash", "write_file", R"({"path":"a.txt","content":"x"})", "not_started"},
        {"write with a stale hash", "write_file", R"({"path":"a.txt","content":"x","expected_hash":")" + stale + "\"}",
         "not_started"},
        {"edit outside", "edit_file", edit("../out.txt", hash), "not_started"},
        {"edit without edits", "edit_file", R"({"path":"a.txt","expected_hash":")" + hash + "\"}", "not_started"},
        {"edit with a stale hash", "edit_file", edit("a.txt", stale), "not_started"},
        {"edit of a pattern not there", "edit_file",
         R"({"path":"a.txt","expected_hash":")" + hash + R"(","edits":[{"old_text":"gone","new_text":"x"}]})",
         "not_started"},
        {"edit that changes nothing", "edit_file", edit("a.txt", hash, "old"), "succeeded"},
        {"batch whose second file is outside", "apply_edits",
         R"({"files":[)" + edit("a.txt", hash) + "," + edit("../out.txt", hash) + "]}", "not_started"},
        {"batch whose second file has a stale hash", "apply_edits",
         R"({"files":[)" + edit("a.txt", hash) + "," + edit("b.txt", stale) + "]}", "not_started"},
        {"batch without files", "apply_edits", "{}", "not_started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(h.root / "a.txt", std::ios::trunc) << "old\n";
        std::ofstream(h.root / "b.txt", std::ios::trunc) << "old\n";
        const std::string before = workspace_state(h.root);
        auto recorder = std::make_shared<IntentRecorder>(h.root, false);
        h.mutation_journal = recorder;
        const auto events = h.run({call("c1", c.tool, c.arguments)});
        EXPECT_EQ(only<event::ToolCompleted>(events).status, c.status);
        EXPECT_THAT(recorder->seen, ::testing::IsEmpty());
        EXPECT_EQ(workspace_state(h.root), before);
    }
}

}  // namespace
}  // namespace tool_phase_test
