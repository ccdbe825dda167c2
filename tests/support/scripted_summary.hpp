#pragma once
// A model's structured history summary, as the scripted model server sends
// it, for tests of compaction.

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/fake_model_server.hpp"

namespace test_support {

inline constexpr std::string_view kScriptedSummary =
    R"({"current_objective":"fix parser","important_instructions":[],"files_examined":[],"file_findings":[],)"
    R"("files_modified":[],"decisions":[],"completed_work":[],"current_progress":[],"pending_work":[],)"
    R"("next_action":"edit a.cpp","unresolved_errors":[],"verification_results":[],)"
    R"("important_identifiers_and_paths":[]})";

// One streamed answer: the text with finish reason "stop", then the end marker.
inline ScriptedResponse summary_answer(std::string_view text) {
    return ScriptedResponse::sse({R"({"choices":[{"delta":{"content":)" + json::write_compact(json::Value(text)) +
                                      R"(},"finish_reason":"stop"}]})",
                                  "[DONE]"});
}

}  // namespace test_support
