#include "server/skill_operations.hpp"

#include <string_view>
#include <utility>

#include "server/dispatcher.hpp"

namespace server {

bool is_background_skill_request(const protocol::ProtocolRequest& request) {
    const std::string_view method = request.method;
    if (method != "skills/discover" && method != "skills/inspect" && method != "skills/install") return false;
    const json::Object* params = request.params.if_object();
    return params != nullptr && params->contains("operation_id");
}

protocol::ProtocolMessage spawn_skill_operation(ServerState& /*state*/, protocol::ProtocolRequest request,
                                                const SkillOperationSender& /*sender*/) {
    return answer_unknown_method(request);
}

protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion) {
    state.active_skill_operations.erase(completion.operation_id);
    remember_finished_skill_operation(state, completion.operation_id, completion.end_flag);

    if (auto* result = std::get_if<json::Value>(&completion.outcome)) {
        return protocol::make_protocol_response(std::move(completion.request_id), std::move(*result), std::nullopt);
    }
    auto& error = std::get<protocol::ProtocolError>(completion.outcome);
    if (!error.data) {
        error.data = json::Value(json::Object{{"operation_id", json::Value(completion.operation_id)},
                                              {"state", json::Value("failed")}});
    }
    return protocol::make_protocol_response(std::move(completion.request_id), std::nullopt, std::move(error));
}

}  // namespace server
