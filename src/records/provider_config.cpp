/*
 * Renders the two model capability records as compact JSON text through their declared fields.
 */
#include "records/provider_config.hpp"

namespace records {

std::string ModelReasoningCapabilities::serialize() const { return json::write_compact(*this); }

std::string ModelCapabilityMetadata::serialize() const { return json::write_compact(*this); }

}  // namespace records
