/*
 * Exercises tool registration, lookup, allow-lists, the read-only filter and dispatch, then
 * cancellation state, argument decoding and the exact schemas of the built-in reading tools. Most
 * registry cases fill a registry with fakes taken from one name table, so they run no real tool.
 * The later cases build the real built-in registry and hold it against that same table or against
 * literal JSON. Nothing mutable is shared between tests, so their order does not matter.
 */
#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "json/writer.hpp"

namespace tools {
namespace {

// A stand-in tool that answers its own name and echoes its arguments.
class FakeTool final : public ContextFreeTool {
public:
    FakeTool(std::string name, bool mutating) : name_(std::move(name)), mutating_(mutating) {}
    // The view points into name_, so it is valid only while this tool lives.
    std::string_view name() const override { return name_; }
    std::string_view description() const override { return "fake"; }
    bool is_mutating() const override { return mutating_; }
    json::Value input_schema() const override { return json::Object{{"type", "object"}}; }
    // Moves the arguments into the result's content, so a caller can tell from the answer that the
    // tool ran and what it was given. The workspace is never looked at.
    ToolOutcome execute(const ToolWorkspace&, json::Value arguments) const override {
        return ToolResult{std::move(arguments), std::nullopt, 0};
    }

private:
    std::string name_;
    bool mutating_;
};

// The ten built-in names, in registration order, with their mutating flag.
constexpr std::array<std::pair<std::string_view, bool>, 10> builtin_names{{
    {"read_file", false},  {"read_files", false}, {"list_files", false},  {"search_text", false},
    {"write_file", true},  {"edit_file", true},   {"apply_edits", true},  {"run_command", true},
    {"git_status", false}, {"git_diff", false},
}};

// Registers one fake per table row, in table order. That order is not alphabetical, which gives
// the sorting test something to prove. Each call builds a separate registry.
ToolRegistry fake_builtin_registry() {
    ToolRegistry registry;
    for (const auto& [name, mutating] : builtin_names) {
        registry.register_tool(std::make_shared<FakeTool>(std::string(name), mutating));
    }
    return registry;
}

// Keeps the order it is given, so comparing its result checks sorting as well as membership.
std::vector<std::string> names_of(const ToolDefinitions& definitions) {
    std::vector<std::string> names;
    for (const auto& d : definitions) names.push_back(d.name);
    return names;
}

TEST(ToolRegistry, DefinitionsAreSortedByName) {
    const auto registry = fake_builtin_registry();
    // git_status is registered before git_diff but must come out after it, so the order follows
    // the names and not the registration.
    EXPECT_EQ(names_of(*registry.definitions()),
              (std::vector<std::string>{"apply_edits", "edit_file", "git_diff", "git_status", "list_files",
                                        "read_file", "read_files", "run_command", "search_text", "write_file"}));
}

// The list limits what definitions() offers and what is_allowed() accepts, while get() still finds
// a tool left off it. A non-null get() is therefore no sign of permission; callers that must
// honour the list have to ask is_allowed().
TEST(ToolRegistry, AllowListNarrowsDefinitionsButNotLookups) {
    // An empty list allows nothing. That differs from setting no list, where ask_user is accepted.
    auto none = fake_builtin_registry().with_allowlist({});
    EXPECT_TRUE(none.definitions()->empty());
    EXPECT_FALSE(none.is_allowed("ask_user"));
    EXPECT_NE(none.get("read_file"), nullptr);

    // A listed name that was never registered gets no definition and causes no error.
    auto some = fake_builtin_registry().with_allowlist({"read_file", "no_such_tool"});
    EXPECT_EQ(names_of(*some.definitions()), std::vector<std::string>{"read_file"});
    EXPECT_FALSE(some.is_allowed("ask_user"));
    EXPECT_NE(some.get("write_file"), nullptr);

    // ask_user has no tool in this registry, yet it is accepted both without a list and with a
    // list that names it: the answer rests on the list, not on registration.
    EXPECT_TRUE(fake_builtin_registry().is_allowed("ask_user"));
    EXPECT_TRUE(fake_builtin_registry().with_allowlist({"ask_user"}).is_allowed("ask_user"));
    EXPECT_EQ(fake_builtin_registry().get("no_such_tool"), nullptr);
}

// The later registration wins: the flag goes from false to true. The size check would catch a
// registry that kept both entries under one name.
TEST(ToolRegistry, RegisteringANameAgainReplacesTheTool) {
    ToolRegistry registry;
    registry.register_tool(std::make_shared<FakeTool>("tool", false));
    registry.register_tool(std::make_shared<FakeTool>("tool", true));
    EXPECT_TRUE(registry.get("tool")->is_mutating());
    EXPECT_EQ(registry.definitions()->size(), 1u);
    EXPECT_EQ(registry.tool_names(), ToolNameSet{"tool"});
}

// Of eleven definitions, the four mutating tools go, and so does ask_user, which has a definition
// but no tool to look up: an unknown tool does not count as read-only. The six left keep their
// order.
TEST(ToolRegistry, PlanModeKeepsTheReadOnlyTools) {
    const auto registry = fake_builtin_registry();
    // Works on a copy, so the entry added next does not reach the registry's own list.
    auto definitions = *registry.definitions();
    definitions.push_back(ToolDefinition{"ask_user", "", json::Object{}});
    EXPECT_EQ(names_of(retain_read_only_tool_definitions(definitions, registry)),
              (std::vector<std::string>{"git_diff", "git_status", "list_files", "read_file", "read_files",
                                        "search_text"}));
}

// An unknown name comes back as an error value that quotes the name, so callers need no lookup of
// their own before dispatching.
TEST(ToolRegistry, ExecuteToolRunsTheToolOrReportsItMissing) {
    const auto registry = fake_builtin_registry();
    const ToolWorkspace workspace;
    auto ran = registry.execute_tool("read_file", workspace, json::Object{{"a", 1}}, {});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(json::write_compact(ran->content), R"({"a":1})");

    auto missing = registry.execute_tool("nope", workspace, json::Value{}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Not found: Tool 'nope' is not registered in ToolRegistry");
}

// Checks one direction only: a name in the real registry must have a row in builtin_names, but a
// row without a registered tool passes. Adding a built-in tool means adding its row.
TEST(ToolRegistry, BuiltinRegistryHoldsOnlyBuiltinNames) {
    const auto registry = ToolRegistry::with_builtin_tools();
    for (const auto& name : registry.tool_names()) {
        EXPECT_TRUE(std::ranges::any_of(builtin_names, [&](const auto& b) { return b.first == name; })) << name;
    }
}

// A context without a token reports no cancellation. With one, it follows the stop source live:
// the same context object turns true after request_stop(), with no need to rebuild it.
TEST(ToolCancellation, DefaultContextIsNeverCancelled) {
    EXPECT_FALSE(turn_cancel_requested(ToolInvocationContext{}));
    std::stop_source source;
    ToolInvocationContext context;
    context.cancellation = ToolCancellation(source.get_token());
    EXPECT_FALSE(turn_cancel_requested(context));
    source.request_stop();
    EXPECT_TRUE(turn_cancel_requested(context));
}

// The call passes no tool name, so the read_file in the message comes from the record type.
TEST(ToolArguments, ReadErrorsBecomeInvalidInput) {
    auto missing = read_arguments<records::ReadFileInput>(json::Object{});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Invalid input: Invalid read_file arguments: missing field `path`");

    auto wrong_type = read_arguments<records::ReadFileInput>(json::Value("a.txt"));
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_NE(wrong_type.error().to_string().find("struct ReadFileInput"), std::string::npos);

    // Unknown fields are ignored rather than rejected, so zzz does no harm and path is still read.
    auto extra = read_arguments<records::ReadFileInput>(json::Object{{"path", "a"}, {"zzz", 1}});
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->path, "a");
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// The fallback text is not JSON, so a missing tool shows up as a readable mismatch instead of a
// null dereference.
std::string schema_of(const ToolRegistry& registry, std::string_view name) {
    const auto tool = registry.get(name);
    return tool ? json::write_compact(tool->input_schema()) : "(not registered)";
}

TEST(BuiltinTools, SchemasAndDescriptionsOfTheReadingTools) {
    const auto registry = ToolRegistry::with_builtin_tools();
    // Used twice: as the whole read_file schema and as the item schema of read_files, so the two
    // must stay identical. Keys are in alphabetical order at each level, and the comparison is on
    // exact text.
    const std::string read_request =
        R"j({"properties":{"end_line":{"description":"1-based end line number (inclusive)","type":"integer"},)j"
        R"j("max_lines":{"description":"Maximum number of lines to return","type":"integer"},)j"
        R"j("path":{"description":"Relative file path within workspace","type":"string"},)j"
        R"j("start_line":{"description":"1-based start line number (inclusive)","type":"integer"}},)j"
        R"j("required":["path"],"type":"object"})j";
    EXPECT_EQ(schema_of(registry, "read_file"), read_request);
    EXPECT_EQ(schema_of(registry, "read_files"),
              R"j({"properties":{"requests":{"description":"List of file read requests to execute concurrently",)j"
              R"j("items":)j" + read_request + R"j(,"type":"array"}},"required":["requests"],"type":"object"})j");
    // With no mandatory field, the required key is left out altogether instead of being an empty
    // array.
    EXPECT_EQ(schema_of(registry, "list_files"),
              R"j({"properties":{"glob_pattern":{"description":"Optional substring/glob pattern filter","type":"string"},)j"
              R"j("max_depth":{"description":"Maximum traversal depth (default: 1 for shallow listing)","type":"integer"},)j"
              R"j("path":{"description":"Relative directory path within workspace (defaults to workspace root)","type":"string"}},)j"
              R"j("type":"object"})j");
    EXPECT_EQ(schema_of(registry, "search_text"),
              R"j({"properties":{"context_lines":{"description":"Number of surrounding context lines before/after each match","type":"integer"},)j"
              R"j("is_regex":{"description":"If true, treats query as a regex pattern. Otherwise treats as literal text.","type":"boolean"},)j"
              R"j("max_matches":{"description":"Maximum number of match items to return (default 100, max 500)","type":"integer"},)j"
              R"j("path_pattern":{"description":"Optional relative file/directory subpath filter","type":"string"},)j"
              R"j("query":{"description":"Literal string or regex query pattern","type":"string"}},)j"
              R"j("required":["query"],"type":"object"})j");
    // These tools must report themselves as not mutating, or the read-only filter would drop them.
    // definition() has to agree with the separate getters.
    for (const auto* name : {"read_file", "read_files", "list_files", "search_text"}) {
        const auto tool = registry.get(name);
        ASSERT_NE(tool, nullptr) << name;
        EXPECT_FALSE(tool->is_mutating()) << name;
        const auto definition = tool->definition();
        EXPECT_EQ(definition.name, name);
        EXPECT_EQ(definition.description, tool->description());
    }
    EXPECT_EQ(registry.get("search_text")->description(),
              "Searches for literal text or regex patterns in workspace files, returning structured match results.");
}

}  // namespace
}  // namespace tools
