/*
 * Builds the start and finish records of a tool call and sends them as agent events. Both records
 * make their id with the same join of invocation and call id, which is how a reader pairs them.
 * The start record also carries a keyed hash of turn id, tool name and arguments, so equal calls
 * of one turn can be matched without the argument text. The hash key is the only mutable state
 * shared between calls.
 */
#include "agent/tool_telemetry.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <random>

#include <highwayhash/sip_hash.h>

#include "agent/metrics.hpp"
#include "json/json.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/clock.hpp"

namespace agent {

namespace {

// Drawn once, at the first fingerprint, and kept for the process's life, so
// turns running side by side hash under the same key.
const highwayhash::SipHash13State::Key& fingerprint_key() {
    HH_ALIGNAS(16) static highwayhash::SipHash13State::Key key;
    static std::once_flag drawn;
    // Turns on other threads may get here together: call_once makes them wait until both words are
    // written, so none hashes under a half-drawn key.
    std::call_once(drawn, [] {
        std::random_device device;
        std::uniform_int_distribution<std::uint64_t> any;
        key[0] = any(device);
        key[1] = any(device);
    });
    return key;
}

// Generic values keep their object keys sorted, so writing the parsed value
// back is the canonical form.
std::string canonical_arguments(const ParsedArguments& parsed, std::string_view raw) {
    // Text that did not parse is hashed as it stands, so two such calls match only when identical
    // byte for byte. Parsed ones also match across spacing and key order: {"b":1,"a":2} and
    // {"a":2, "b":1} both become {"a":2,"b":1}.
    if (!parsed) return std::string(raw);
    return json::write_compact(*parsed);
}

std::string fingerprint_of(std::string_view turn_id, std::string_view tool_name, const std::string& canonical) {
    std::string message;
    // The extra 10 bytes are the two separators and the eight length bytes.
    message.reserve(turn_id.size() + tool_name.size() + canonical.size() + 10);
    message += turn_id;
    // The byte 0xFF never occurs in valid UTF-8, so it marks where a field ends: "ab" with "c"
    // cannot read the same as "a" with "bc".
    message += '\xFF';
    message += tool_name;
    message += '\xFF';
    std::uint64_t length = canonical.size();
    // Lowest byte first, whatever the host's byte order: a length of 300 is written as 2C 01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) {
        message += static_cast<char>(length & 0xFFU);
        length >>= 8U;
    }
    message += canonical;

    const std::uint64_t hash = highwayhash::SipHash13(fingerprint_key(), message.data(), message.size());
    static constexpr std::array<char, 16> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                     '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string text = "siphash:";
    // Starts at the top four bits and keeps leading zeros, so the text has a fixed width: 0x1F
    // gives fourteen zeros and then "1f".
    for (int shift = 60; shift >= 0; shift -= 4) text += kDigits.at((hash >> static_cast<unsigned>(shift)) & 0xFU);
    return text;
}

}  // namespace

std::string argument_fingerprint(std::string_view turn_id, std::string_view tool_name, std::string_view arguments) {
    return fingerprint_of(turn_id, tool_name, canonical_arguments(json::parse_value(arguments), arguments));
}

std::string argument_fingerprint(std::string_view turn_id, std::string_view tool_name, const ParsedArguments& parsed,
                                 std::string_view raw) {
    return fingerprint_of(turn_id, tool_name, canonical_arguments(parsed, raw));
}

std::string tool_invocation_id(std::string_view invocation_id, std::string_view call_id) {
    std::string id(invocation_id);
    id += ":tool:";
    id += call_id;
    return id;
}

session::ToolInvocationStarted tool_invocation_started_record(const ToolInvocationStart& start) {
    return session::ToolInvocationStarted{
        .task_id = std::string(start.turn_id),
        .session_id = start.session_id,
        .turn_id = std::string(start.turn_id),
        .invocation_id = std::string(start.invocation_id),
        .tool_invocation_id = tool_invocation_id(start.invocation_id, start.call.id),
        .tool_name = start.call.name,
        .execution_class =
            start.is_mutating ? session::ToolExecutionClass::Mutating : session::ToolExecutionClass::ReadOnly,
        .argument_fingerprint =
            argument_fingerprint(start.turn_id, start.call.name, start.arguments, start.call.arguments),
        .classification = start.repeated ? session::ToolCallClassification::RepeatedIdenticalCall
                                         : session::ToolCallClassification::FirstCall,
        .started_at_unix_ms = platform::unix_millis_now(),
    };
}

session::ToolInvocationFinished tool_invocation_finished_record(const ToolInvocationEnd& end) {
    // A call that ran 1200 ms after a 300 ms approval wait reports 1500; a sum too large for the
    // type stays at its maximum instead of wrapping.
    return session::ToolInvocationFinished{
        .tool_invocation_id = tool_invocation_id(end.invocation_id, end.call_id),
        .status = std::string(end.status),
        .mode = end.mode,
        .duration_ms = platform::saturating_add(end.duration_ms, end.approval_wait_ms),
        .approval_wait_ms = end.approval_wait_ms,
        .ended_at_unix_ms = platform::unix_millis_now(),
    };
}

void emit_tool_invocation_started(AgentEventSender& events, const ToolInvocationStart& start) {
    (void)send_agent_event(events, event::ToolInvocationStarted{tool_invocation_started_record(start)});
}

void emit_tool_invocation_finished(AgentEventSender& events, const ToolInvocationEnd& end) {
    (void)send_agent_event(events, event::ToolInvocationFinished{tool_invocation_finished_record(end)});
}

}  // namespace agent
