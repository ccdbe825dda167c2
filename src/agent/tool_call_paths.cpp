#include "agent/tool_call_paths.hpp"

#include <string_view>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace agent {

namespace {

void take_string(const json::Value* value, std::vector<std::string>& out) {
    if (value == nullptr) return;
    const auto* text = value->if_string();
    if (text == nullptr || json::trim_unicode_space(*text).empty()) return;
    out.push_back(*text);
}

void take_element_paths(const json::Value* list, std::string_view key, std::vector<std::string>& out) {
    if (list == nullptr || list->if_array() == nullptr) return;
    for (const auto& element : list->as_array()) take_string(element.find(key), out);
}

}  // namespace

std::vector<std::string> collect_tool_call_paths(const records::AssistantToolCall& call) {
    std::vector<std::string> paths;
    auto arguments = json::parse_value(call.arguments);
    if (!arguments) return paths;
    const json::Value& args = *arguments;
    const std::string_view name = call.name;
    if (name == "read_file" || name == "edit_file" || name == "write_file" || name == "list_files") {
        take_string(args.find("path"), paths);
    } else if (name == "read_files") {
        take_element_paths(args.find("requests"), "path", paths);
    } else if (name == "apply_edits") {
        take_element_paths(args.find("files"), "path", paths);
    } else if (name == "search_text") {
        take_string(args.find("path_pattern"), paths);
    } else if (name == "run_command") {
        take_string(args.find("cwd"), paths);
    } else if (name == "git_diff") {
        take_string(args.find("cwd"), paths);
        if (const auto* list = args.find("paths"); list != nullptr && list->if_array() != nullptr) {
            for (const auto& element : list->as_array()) take_string(&element, paths);
        }
    }
    return paths;
}

std::vector<std::string> collect_response_tool_paths(const std::vector<records::AssistantToolCall>& calls) {
    std::vector<std::string> paths;
    for (const auto& call : calls) {
        auto more = collect_tool_call_paths(call);
        paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return paths;
}

}  // namespace agent
