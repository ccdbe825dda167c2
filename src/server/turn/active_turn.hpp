#pragma once
// The one running turn: who it is, how to cancel it, where its steering
// goes, and whether its execution is still in flight. The main loop
// registers a turn; the turn's relay releases it when the turn ends and
// marks its execution finished after its last line. One lock over all of
// it, so a reader sees a whole registration or none.
//
// Lock order: a holder of the prompt queue's lock may take this one, never
// the other way round (the callbacks below run under this lock and must not
// take the queue's).

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/steering.hpp"
#include "platform/channel.hpp"

namespace server {

// An instruction for the running turn, delivered exactly as received.
using SteeringMessage = agent::SteeringMessage;

// Where instructions for a turn go.
struct SteeringChannel {
    std::string turn_id;
    platform::Sender<SteeringMessage> sender;
};

struct TurnIdentity {
    std::string turn_id;
    std::string session_id;
};

class ActiveTurn {
public:
    struct Registration {
        std::string turn_id;
        std::string session_id;
        std::stop_source cancellation;
        std::optional<SteeringChannel> steering;  // none: the turn takes no steering
    };

    // Registers the turn and marks its execution in flight. Refused (false,
    // nothing changes) while another turn is registered.
    [[nodiscard]] bool begin(Registration registration);

    // Unregisters the turn, only when `turn_id` is the registered one.
    bool release(std::string_view turn_id);

    // The execution of `turn_id` has ended, only when it is the one in
    // flight.
    void finish(std::string_view turn_id);

    [[nodiscard]] std::optional<TurnIdentity> current() const;
    [[nodiscard]] bool running() const;
    [[nodiscard]] bool in_flight() const;

    enum class CancelAnswer { NoActiveTurn, NotActive, Requested };
    struct Cancellation {
        CancelAnswer answer = CancelAnswer::NoActiveTurn;
        std::string active_turn_id;  // empty without an active turn
    };
    // Signals the registered turn's cancellation, when `target` is absent or
    // names it. `on_first` runs under the lock with the turn id, once per
    // turn, for the request that signals first, before the signal.
    Cancellation cancel(const std::optional<std::string>& target,
                        const std::function<void(const std::string& turn_id)>& on_first = {});

    enum class Steering { NoChannel, OtherTurn, Declined, Delivered, Closed };
    // Hands an instruction to `turn_id` through its steering channel.
    // `accept` runs under the lock once the channel is known to be that
    // turn's, so the turn's release cannot come between the check, what
    // `accept` records and the send; it returns the message to send, or
    // nothing to decline.
    Steering steer(std::string_view turn_id, const std::function<std::optional<SteeringMessage>()>& accept);

private:
    mutable std::mutex mutex_;
    std::optional<Registration> turn_;
    std::optional<std::string> in_flight_;
};

}  // namespace server
