#pragma once
// A model's structured history summary, as the scripted model server sends
// it, for tests of compaction.

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "providers/capabilities.hpp"
#include "providers/model_provider.hpp"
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

// A custom OpenAI-compatible provider of model "m1" that talks to `server`.
inline std::shared_ptr<providers::OpenAiCompatibleProvider> scripted_provider(const FakeModelServer& server) {
    auto config = providers::default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = server.base_url();
    config.custom.model = "m1";
    return providers::OpenAiCompatibleProvider::with_client(config, "sk-test", *http::Client::create({}));
}

}  // namespace test_support
