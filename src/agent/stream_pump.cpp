/*
 * Carries model streams to the inbox on one worker thread: start queues a job and raises busy_,
 * run forwards the items, and lowering busy_ lets wait_released return.
 */
#include "agent/stream_pump.hpp"

#include <utility>

namespace agent {

StreamPump::StreamPump(std::shared_ptr<SteeringChannel> inbox)
    : inbox_(std::move(inbox)), thread_([this] { run(); }) {}

StreamPump::~StreamPump() {
    // Closing the job channel ends the loop in run; without it the join would not return.
    jobs_.close();
    thread_.join();
}

void StreamPump::start(std::unique_ptr<ModelStream> stream, std::uint32_t sequence) {
    {
        // Raised before the job is queued, or the worker could finish and lower the flag first,
        // leaving it raised for good.
        std::lock_guard lock(mutex_);
        busy_ = true;
    }
    jobs_.send(Job{std::move(stream), sequence});
}

void StreamPump::wait_released() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !busy_; });
}

void StreamPump::run() {
    while (auto job = jobs_.receive()) {
        while (true) {
            auto item = job->stream->next();
            const bool ended = !item.has_value();
            if (!inbox_->send(TurnSignal{detail::StreamSignal{job->sequence, std::move(item)}}) || ended) break;
        }
        // Destroyed before busy_ falls, so wait_released also means that the stream is gone.
        job->stream.reset();
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        released_.notify_all();
    }
}

}  // namespace agent
