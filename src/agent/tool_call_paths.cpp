#include "agent/tool_call_paths.hpp"

#include <iterator>

#include "agent/gating.hpp"
#include "json/json.hpp"

namespace agent {

std::vector<std::string> collect_tool_call_paths(const records::AssistantToolCall& call) {
    auto arguments = json::parse_value(call.arguments);
    if (!arguments) return {};
    return collect_tool_call_paths(call.name, *arguments);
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
