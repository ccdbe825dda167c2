#pragma once
// Reads a turn's model streams on one thread that lives as long as the
// turn, and forwards their items into the turn's inbox. The turn thread then
// waits on the inbox alone and sees the answer, steering and cancellation in
// arrival order. One thread per turn rather than per model call: starting a
// thread costs more than a whole step of the loop.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/model_endpoint.hpp"
#include "agent/steering.hpp"
#include "platform/channel.hpp"

namespace agent {

class StreamPump {
public:
    explicit StreamPump(std::shared_ptr<SteeringChannel> inbox);
    ~StreamPump();
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;

    // Reads the stream to its end; every item, then the end, arrives in the
    // inbox tagged with `sequence`.
    void start(std::unique_ptr<ModelStream> stream, std::uint32_t sequence);

    // Waits until the stream of the last start has ended and been released.
    // A caller that abandons a stream first stops it through its token.
    void wait_released();

private:
    struct Job {
        std::unique_ptr<ModelStream> stream;
        std::uint32_t sequence = 0;
    };

    void run();

    std::shared_ptr<SteeringChannel> inbox_;
    platform::Channel<Job> jobs_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace agent
