/*
 * Reads skill request params into typed records, or returns the filled-in refusal text.
 */
#include "protocol/skill_params.hpp"

#include <utility>

#include "platform/try.hpp"

namespace protocol {

// Calls json::read directly, because read_params would use the inspection refusal that ParamsInfo
// ties to this same record type.
std::expected<SkillInspectParams, std::string> read_skill_discovery_params(const json::Value& params) {
    auto read = json::read<SkillInspectParams>(params);
    if (!read) return std::unexpected(fill_message(kInvalidSkillDiscoveryParams, read.error().to_string()));
    return std::move(*read);
}

std::expected<BackgroundSkillParams, std::string> read_background_skill_params(std::string_view method,
                                                                               const json::Value& params) {
    // The method decides which fields are required: an installation without `scope` is refused, an
    // inspection has none.
    if (method == "skills/install") {
        return BackgroundSkillParams(VEZ_TRY(read_params<SkillInstallParams>(params)));
    }
    return BackgroundSkillParams(VEZ_TRY(read_params<SkillInspectParams>(params)));
}

}  // namespace protocol
