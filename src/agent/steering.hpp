#pragma once
// Steering and cancellation as a running turn sees them.
//
// Cancellation is the turn's std::stop_token: the request handler (turn
// cancel, shutdown) requests a stop on the source; every wait of the turn
// observes the token. A default token is never cancelled.
//
// Steering arrives on the turn's inbox, an unbounded channel. The request
// handler sends SteeringMessage values into it through
// platform::Sender<SteeringMessage>(inbox); the turn also routes the model's
// streamed answer through the same inbox, so that one wait covers the answer
// and the steering at once. The turn closes the inbox when it ends: a later
// send fails, which tells the sender that no turn takes it any more.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel.hpp"
#include "providers/stream_events.hpp"
#include "records/steering_text.hpp"

namespace agent {

// An instruction for the running turn, delivered exactly as received.
struct SteeringMessage {
    std::string steer_id;
    std::string instruction;
    friend bool operator==(const SteeringMessage&, const SteeringMessage&) = default;
};

namespace detail {
// One item of a model call's stream (absent: the stream ended), tagged with
// the call's sequence number so that items of an abandoned call are
// recognised and dropped.
struct StreamSignal {
    std::uint32_t sequence = 0;
    std::optional<providers::StreamItem> item;
};
}  // namespace detail

using TurnSignal = std::variant<SteeringMessage, detail::StreamSignal>;
using SteeringChannel = platform::Channel<TurnSignal>;

inline bool is_cancel_signalled(const std::stop_token& cancellation) { return cancellation.stop_requested(); }

using records::steering_user_text;

}  // namespace agent
