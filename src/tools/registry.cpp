/*
 * Keeps tools in a map by name and, beside it, a finished list of the definitions the allow-list
 * lets through. Registering tools or setting the allow-list rebuilds that list in full, so reading
 * it only shares a pointer. Lookup and execution use the map alone and do not consult the
 * allow-list; a caller that wants it enforced asks is_allowed first.
 */
#include "tools/registry.hpp"

#include <algorithm>
#include <utility>

namespace tools {

ToolRegistry ToolRegistry::with_builtin_tools() {
    // Every turn starts from these. The tools hold no state, and building
    // every tool's definition for each turn cost a turn far more than
    // sharing one set does.
    static const ToolRegistry builtin = [] {
        ToolRegistry registry;
        register_builtin_tools(registry);
        return registry;
    }();
    // The copy has its own map but shares the tools, so registering into it or restricting it
    // leaves the static set as it was.
    return builtin;
}

void ToolRegistry::register_tool(ToolHandle tool) {
    std::vector<ToolHandle> one;
    one.push_back(std::move(tool));
    register_tools(std::move(one));
}

void ToolRegistry::register_tools(std::vector<ToolHandle> tools) {
    for (ToolHandle& tool : tools) {
        // The handle must not be null, as it is dereferenced here.
        std::string name(tool->name());
        tools_.insert_or_assign(std::move(name), std::move(tool));
    }
    rebuild_definitions();
}

ToolHandle ToolRegistry::get(std::string_view name) const {
    const auto found = tools_.find(name);
    return found == tools_.end() ? nullptr : found->second;
}

ToolRegistry ToolRegistry::with_allowlist(ToolNameSet allowed) && {
    allowlist_ = std::make_shared<const ToolNameSet>(std::move(allowed));
    // Must follow the assignment above: the rebuild filters through is_allowed, which reads
    // allowlist_.
    rebuild_definitions();
    return std::move(*this);
}

bool ToolRegistry::is_allowed(std::string_view name) const {
    return !allowlist_ || allowlist_->contains(name);
}

ToolNameSet ToolRegistry::tool_names() const {
    ToolNameSet names;
    for (const auto& [name, tool] : tools_) names.insert(name);
    return names;
}

ToolOutcome ToolRegistry::execute_tool(std::string_view name, const ToolWorkspace& workspace, json::Value arguments,
                                       ToolInvocationContext context) const {
    const auto tool = get(name);
    if (!tool) {
        std::string detail = "Tool '";
        detail += name;
        detail += "' is not registered in ToolRegistry";
        return std::unexpected(ToolError::not_found(std::move(detail)));
    }
    return tool->execute_in_context(workspace, std::move(arguments), std::move(context));
}

void ToolRegistry::rebuild_definitions() {
    ToolDefinitions definitions;
    definitions.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) {
        if (is_allowed(name)) definitions.push_back(tool->definition());
    }
    // The map is ordered by its keys, while this orders by the name inside each definition.
    std::stable_sort(definitions.begin(), definitions.end(),
                     [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
    // A new list replaces the old one, so a pointer handed out earlier still reads unchanged
    // definitions.
    definitions_ = std::make_shared<const ToolDefinitions>(std::move(definitions));
}

ToolDefinitions retain_read_only_tool_definitions(const ToolDefinitions& definitions, const ToolRegistry& registry) {
    ToolDefinitions kept;
    for (const auto& definition : definitions) {
        const auto tool = registry.get(definition.name);
        if (tool && !tool->is_mutating()) kept.push_back(definition);
    }
    return kept;
}

}  // namespace tools
