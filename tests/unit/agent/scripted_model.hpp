#pragma once
// An in-process model for turn tests: each model call takes the next
// scripted answer, recording the request it was given. A call can hold its
// answer back until the turn stops it, to test cancellation and steering at
// a chosen point.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/model_endpoint.hpp"

namespace agent_test {

namespace ev = providers::stream_event;
using providers::StreamItem;

struct ScriptedCall {
    std::optional<providers::ProviderError> open_error;
    std::vector<StreamItem> items;
    bool hang_before_answer = false;  // stream_chat waits until stopped
    bool hang_after_items = false;    // the stream waits until stopped after its items
    // How many of the items, the end counted as one more, have arrived when
    // the stream opens (ready() says so); the rest are read as they come.
    std::size_t ready_items = 0;
};

// A text answer with its completion marker.
inline ScriptedCall text_answer(std::string text) {
    return ScriptedCall{.open_error = std::nullopt,
                        .items = {ev::TextDelta{std::move(text)}, ev::FinishReason{"stop"}, ev::Done{}},
                        .hang_before_answer = false,
                        .hang_after_items = false};
}

struct Call {
    std::string id;
    std::string name;
    std::string arguments;
};

// An answer that asks for the given tool calls.
inline ScriptedCall tool_answer(const std::vector<Call>& calls, std::string text = {}) {
    ScriptedCall scripted;
    if (!text.empty()) scripted.items.emplace_back(ev::TextDelta{std::move(text)});
    for (const auto& call : calls) {
        scripted.items.emplace_back(ev::ToolCallStarted{call.id, call.name});
        scripted.items.emplace_back(ev::ToolCallArgumentsDelta{call.id, call.arguments});
    }
    scripted.items.emplace_back(ev::FinishReason{"tool_calls"});
    scripted.items.emplace_back(ev::Done{});
    return scripted;
}

// The time from each call's start to the end of its stream, summed exactly.
using AnsweringTime = std::atomic<std::chrono::steady_clock::duration::rep>;

class ScriptedStream final : public agent::ModelStream {
public:
    ScriptedStream(std::vector<StreamItem> items, bool hang, std::stop_token stop,
                   std::chrono::steady_clock::time_point call_start = {}, AnsweringTime* answering = nullptr,
                   std::size_t ready_items = 0)
        : items_(std::move(items)), hang_(hang), stop_(std::move(stop)), call_start_(call_start),
          answering_(answering), ready_(ready_items) {}

    [[nodiscard]] bool ready() const override { return next_ < ready_ && (next_ < items_.size() || !hang_); }

    std::optional<StreamItem> next() override {
        if (next_ < items_.size()) return items_[next_++];
        if (!hang_ && answering_ != nullptr) {
            *answering_ += (std::chrono::steady_clock::now() - call_start_).count();
            answering_ = nullptr;
        }
        if (hang_) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait(lock, stop_, [] { return false; });
            hang_ = false;
            return StreamItem(std::unexpected(providers::ProviderError::cancelled()));
        }
        return std::nullopt;
    }

private:
    std::vector<StreamItem> items_;
    std::size_t next_ = 0;
    bool hang_;
    std::stop_token stop_;
    std::chrono::steady_clock::time_point call_start_;
    AnsweringTime* answering_;
    std::size_t ready_;
};

class ScriptedModel final : public agent::ModelEndpoint {
public:
    explicit ScriptedModel(std::vector<ScriptedCall> calls = {}, std::optional<ScriptedCall> fallback = std::nullopt)
        : calls_(calls.begin(), calls.end()), fallback_(std::move(fallback)) {}

    [[nodiscard]] std::string_view kind_name() const override { return "custom_openai_compatible"; }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return requested.empty() ? std::string("scripted-model") : std::string(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return std::nullopt;
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning /*reasoning*/) const override {
        return json::Value();
    }

    [[nodiscard]] std::expected<std::unique_ptr<agent::ModelStream>, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop) const override {
        const auto call_start = std::chrono::steady_clock::now();
        ScriptedCall call;
        {
            std::lock_guard lock(mutex_);
            // A lent context is the caller's only for the call: keep its messages.
            if (request.context != nullptr) {
                request.messages = providers::request_messages(request);
                request.context = nullptr;
            }
            if (request.lent_tools != nullptr) {
                request.tools = request.lent_tools->definitions;
                request.lent_tools = nullptr;
            }
            requests_.push_back(std::move(request));
            if (!calls_.empty()) {
                call = std::move(calls_.front());
                calls_.pop_front();
            } else if (fallback_) {
                call = *fallback_;
            } else {
                return std::unexpected(providers::ProviderError::invalid_request("nothing scripted"));
            }
        }
        if (call.hang_before_answer) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait(lock, stop, [] { return false; });
            return std::unexpected(providers::ProviderError::cancelled());
        }
        if (call.open_error) return std::unexpected(*call.open_error);
        return std::make_unique<ScriptedStream>(std::move(call.items), call.hang_after_items, std::move(stop),
                                                call_start, &answering_, call.ready_items);
    }

    // From each call's start to the end of its stream, summed over the
    // calls whose streams ended.
    [[nodiscard]] std::chrono::steady_clock::duration answering_time() const {
        return std::chrono::steady_clock::duration(answering_.load());
    }

    [[nodiscard]] std::vector<providers::ProviderRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::deque<ScriptedCall> calls_;
    std::optional<ScriptedCall> fallback_;
    mutable std::vector<providers::ProviderRequest> requests_;
    mutable AnsweringTime answering_{0};
};

}  // namespace agent_test
