/*
 * Joins the paths named by an answer's calls into one list, keeping paths that several calls share
 * as repeats.
 */
#include "agent/tool_call_paths.hpp"

#include <iterator>

#include "agent/gating.hpp"

namespace agent {

std::vector<std::string> collect_response_tool_paths(const std::vector<records::AssistantToolCall>& calls,
                                                     const std::vector<ParsedArguments>& arguments) {
    std::vector<std::string> paths;
    // Ends with the shorter list, so a call without an entry in `arguments` adds nothing.
    for (std::size_t i = 0; i < calls.size() && i < arguments.size(); ++i) {
        if (!arguments[i]) continue;
        auto more = collect_tool_call_paths(calls[i].name, *arguments[i]);
        paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return paths;
}

}  // namespace agent
