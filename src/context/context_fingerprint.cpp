#include "context/context_fingerprint.hpp"

#include <highwayhash/sip_hash.h>

#include <string>

#include "json/json.hpp"

namespace context {

std::uint64_t context_fingerprint(const records::AgentContext& context, const ToolDefinitions& tools) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    json::write(w, context);
    json::write(w, tools);
    w.end_array();
    const std::string& text = w.text();
    // A fixed key: fingerprints are compared within one process only and
    // guard nothing against an adversary.
    HH_ALIGNAS(16) const highwayhash::HH_U64 key[2] = {0, 0};
    return highwayhash::SipHash13(key, text.data(), text.size());
}

}  // namespace context
