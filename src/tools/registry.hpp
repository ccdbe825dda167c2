#pragma once
// The built-in tools by name, and the definitions a turn offers the model.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace tools {

using ToolHandle = std::shared_ptr<const Tool>;
using ToolDefinitions = std::vector<ToolDefinition>;
using ToolNameSet = std::set<std::string, std::less<>>;

class ToolRegistry {
public:
    // An empty registry with no allow-list.
    ToolRegistry() = default;

    // Every built-in tool, no allow-list.
    static ToolRegistry with_builtin_tools();

    // Inserts the tool under its name, replacing one of the same name.
    void register_tool(ToolHandle tool);
    // The same for each tool in turn, with the definitions written once.
    void register_tools(std::vector<ToolHandle> tools);

    // The tool of that name, whatever the allow-list says.
    [[nodiscard]] ToolHandle get(std::string_view name) const;

    // Replaces the allow-list: absent allows every tool, an empty set none,
    // otherwise exactly the names in it.
    [[nodiscard]] ToolRegistry with_allowlist(ToolNameSet allowed) &&;

    [[nodiscard]] bool is_allowed(std::string_view name) const;

    // The names of every registered tool (allow-list ignored).
    [[nodiscard]] ToolNameSet tool_names() const;

    // The definitions of the allowed tools, sorted by name. Shared and
    // immutable: rebuilt only by registering tools and with_allowlist.
    [[nodiscard]] std::shared_ptr<const ToolDefinitions> definitions() const { return definitions_; }

    // Runs a registered tool in the context; an unknown name is NotFound
    // "Tool '{}' is not registered in ToolRegistry".
    ToolOutcome execute_tool(std::string_view name, const ToolWorkspace& workspace, json::Value arguments,
                             ToolInvocationContext context) const;

private:
    void rebuild_definitions();

    std::map<std::string, ToolHandle, std::less<>> tools_;
    std::shared_ptr<const ToolDefinitions> definitions_ = std::make_shared<const ToolDefinitions>();
    std::shared_ptr<const ToolNameSet> allowlist_;
};

// Plan mode: keeps, in order, the definitions whose tool is registered and
// does not mutate anything.
ToolDefinitions retain_read_only_tool_definitions(const ToolDefinitions& definitions, const ToolRegistry& registry);

// Registers every built-in tool; the one list of them (builtin_tools.cpp).
void register_builtin_tools(ToolRegistry& registry);

}  // namespace tools
