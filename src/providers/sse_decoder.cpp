/*
 * Cuts the received bytes into lines of checked UTF-8 and turns data lines into stream items,
 * appended to the caller's vector in the order they were decoded. feed passes whole lines to
 * decode_line, which sends a payload to decode_payload or, while an error event is open, to
 * hold_error_data. Tool calls and finish reasons branch off from decode_payload and share the
 * record of open calls. That record and the failure flag last as long as the decoder, so one
 * decoder serves one answer. feed_end must follow the last chunk, or an error event still open
 * goes unreported.
 */
#include "providers/sse_decoder.hpp"

#include <algorithm>
#include <optional>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "providers/reported_error.hpp"

namespace providers {

namespace {

namespace ev = stream_event;

// A missing detail object leaves the cached or reasoning count at its default, so an unreported
// count is not filled in from the totals.
records::DetailedUsage to_usage(const records::SseUsage& u) {
    records::DetailedUsage out;
    out.prompt_tokens = u.prompt_tokens;
    out.completion_tokens = u.completion_tokens;
    out.total_tokens = u.total_tokens;
    if (u.prompt_tokens_details) out.cached_prompt_tokens = u.prompt_tokens_details->cached_tokens;
    if (u.completion_tokens_details) out.reasoning_tokens = u.completion_tokens_details->reasoning_tokens;
    return out;
}

void emit(std::vector<StreamItem>& out, ProviderStreamEvent event) { out.emplace_back(std::move(event)); }

}  // namespace

// An error event that is open stays held, so a feed_end after this still reports it, behind the
// network item.
void SseDecoder::feed_read_error(std::string_view description, std::vector<StreamItem>& out) {
    out.emplace_back(std::unexpected(ProviderError::network(fmt::format("Stream read error: {}", description))));
}

void SseDecoder::feed_end(std::vector<StreamItem>& out) {
    if (in_error_event_ && !stopped_) {
        // Only a data line is read: the rest of an unended line is not.
        const std::string_view rest = std::string_view(line_buffer_).substr(line_start_);
        // Marks the remainder as consumed before it is decoded, so it cannot be read again as the
        // start of a later line.
        line_start_ = line_buffer_.size();
        // Trimmed as decode_line trims, so both agree on what a data line is. A body ending in
        // "data: slow down" without a line feed has that text held here and reported by
        // end_error_event below.
        if (json::trim_unicode_space(rest).starts_with("data:")) decode_line(rest, out);
    }
    end_error_event(out);
}

void SseDecoder::refuse_long_line(std::vector<StreamItem>& out) {
    // What the endpoint had said of a failure tells more than the junk.
    end_error_event(out);
    stopped_ = true;
    // Assigning a new string can give back the large allocation, where clear() usually keeps the
    // capacity.
    line_buffer_ = std::string();
    line_start_ = 0;
    utf8_tail_.clear();
    out.emplace_back(std::unexpected(ProviderError::invalid_response(
        fmt::format("a line of the answer passed {} MiB ({} bytes) without a line feed; the rest was not read",
                    kStreamLineLimit >> 20, kStreamLineLimit))));
}

void SseDecoder::feed(std::string_view bytes, std::vector<StreamItem>& out) {
    if (stopped_) return;
    // Must outlive text, which views it when the last chunk left part of a character. If a chunk
    // ends in C3, the first byte of "é", that byte waits in utf8_tail_; the next chunk starts with
    // A9 and the two are checked together.
    std::string joined;
    std::string_view text = bytes;
    if (!utf8_tail_.empty()) {
        joined.reserve(utf8_tail_.size() + bytes.size());
        joined.append(utf8_tail_).append(bytes);
        text = joined;
    }
    const json::Utf8Check check = json::check_utf8(text);
    if (check.error_length != 0) {
        // Nothing of a bad chunk is kept, nor the character it failed to
        // complete.
        utf8_tail_.clear();
        // The index counts from the start of the joined text, so it includes any bytes carried
        // over from the chunk before.
        out.emplace_back(std::unexpected(ProviderError::invalid_response(
            fmt::format("Invalid UTF-8 chunk: invalid utf-8 sequence of {} bytes from index {}", check.error_length,
                        check.valid_up_to))));
        return;
    }

    // Consumed text is dropped before scan_from is taken, since erasing shifts every offset. The
    // erase waits until at least half the buffer is consumed, so it moves no more bytes than it
    // removes: with 6000 of 10000 bytes consumed it moves 4000, with 3000 consumed it does
    // nothing.
    if (line_start_ == line_buffer_.size()) {
        line_buffer_.clear();
        line_start_ = 0;
    } else if (line_start_ >= 4096 && line_start_ * 2 >= line_buffer_.size()) {
        line_buffer_.erase(0, line_start_);
        line_start_ = 0;
    }
    // The text already in the buffer was searched by earlier calls and holds no line feed after
    // line_start_, so a line that comes in many small chunks is not searched from its start each
    // time.
    std::size_t scan_from = line_buffer_.size();
    line_buffer_.append(text.substr(0, check.valid_up_to));
    utf8_tail_.assign(text.substr(check.valid_up_to));

    while (true) {
        const char* base = line_buffer_.data();
        const void* found = std::memchr(base + scan_from, '\n', line_buffer_.size() - scan_from);
        if (found == nullptr) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        if (end - line_start_ > kStreamLineLimit) {
            refuse_long_line(out);
            return;
        }
        // The view stays valid: nothing is appended while lines are decoded.
        const std::string_view line(base + line_start_, end - line_start_);
        line_start_ = end + 1;
        scan_from = line_start_;
        decode_line(line, out);
    }
    // The same limit for a line that has not ended yet; without it a body with no line feed would
    // grow the buffer for as long as it is fed.
    if (line_buffer_.size() - line_start_ > kStreamLineLimit) refuse_long_line(out);
}

void SseDecoder::decode_line(std::string_view raw, std::vector<StreamItem>& out) {
    // Trimming also takes off the carriage return of a CRLF ending, so a line of just "\r" counts
    // as blank and ends the event.
    const std::string_view line = json::trim_unicode_space(raw);
    if (line.empty()) {
        // A blank line ends the event, and with it the event's name.
        end_error_event(out);
        return;
    }
    if (line.front() == ':' || line.size() < 5) return;
    if (line.substr(0, 5) != "data:") {
        // Of all the field lines only the name "error" means something: the
        // endpoint's report of a failure, whatever the data's shape. Renamed
        // part-way, the event's report so far is told before what follows.
        if (line.starts_with("event:")) {
            // A repeated "event: error" keeps the data held so far, and the lines that follow are
            // joined to it.
            if (json::trim_unicode_space(line.substr(6)) == "error") {
                in_error_event_ = true;
            } else {
                end_error_event(out);
            }
        }
        return;
    }
    // Set before the payload is looked at, so a report of failure or broken JSON also marks the
    // body as an event stream.
    saw_data_line_ = true;
    const std::string_view payload = json::trim_unicode_space(line.substr(5));
    if (in_error_event_) {
        hold_error_data(payload);
        return;
    }
    decode_payload(payload, out);
}

void SseDecoder::hold_error_data(std::string_view data) {
    // An empty first data line still makes the report present, so the event is reported even when
    // it has no text.
    if (!error_data_) {
        error_data_.emplace();
    } else {
        // Leaves before the line feed could pass the limit, which would make the unsigned room
        // below wrap to a huge number. One byte short of the limit, the line feed fills it and
        // room is 0.
        if (error_data_->size() == kReportLimit) return;
        error_data_->push_back('\n');
    }
    const std::size_t room = kReportLimit - error_data_->size();
    // Cut at a whole character: the message stays UTF-8.
    error_data_->append(json::utf8_prefix(data, room));
}

// Calling this with nothing held adds no item, so the callers need not check first, and an error
// event without data lines ends silently.
void SseDecoder::end_error_event(std::vector<StreamItem>& out) {
    in_error_event_ = false;
    if (!error_data_) return;
    out.emplace_back(std::unexpected(error_event_error(*error_data_, endpoint_)));
    error_data_.reset();
}

void SseDecoder::decode_payload(std::string_view payload, std::vector<StreamItem>& out) {
    // The end marker is not JSON, so it is matched before parsing. After fail(), or with a call
    // still open, it becomes a failure instead of Done: a "length" finish followed by "[DONE]"
    // gives two failure items.
    if (payload == "[DONE]") {
        if (failed_ || !open_tool_calls_.empty()) {
            out.emplace_back(
                std::unexpected(ProviderError::incomplete_response("stream ended before tool calls completed")));
        } else {
            emit(out, ev::Done{});
        }
        return;
    }
    auto chunk = json::parse<records::SseChunk>(payload);
    if (!chunk) {
        out.emplace_back(std::unexpected(ProviderError::invalid_response(
            fmt::format("Failed to parse SSE payload: {}. Payload: {}", chunk.error().to_string(),
                        json::utf8_prefix(payload, kReportLimit)))));
        return;
    }
    if (chunk->error) {
        out.emplace_back(std::unexpected(reported_error(*chunk->error, endpoint_)));
        return;
    }
    // Only a payload without choices can be a report of the other shapes,
    // so the deltas that make up nearly every payload are read once.
    if (chunk->choices.empty()) {
        // An empty choice list is also how a chunk carrying just usage can look; when
        // payload_error finds no report in it, decoding goes on and the usage is emitted.
        auto whole = json::parse_value(payload);
        if (auto error = whole ? payload_error(*whole, endpoint_) : std::nullopt) {
            out.emplace_back(std::unexpected(std::move(*error)));
            return;
        }
    }
    if (chunk->usage) emit(out, ev::Usage{to_usage(*chunk->usage)});
    for (records::SseChoice& choice : chunk->choices) {
        records::SseDelta& delta = choice.delta;
        // reasoning_content wins whenever it is present, even when empty, so text sent under both
        // names is not emitted twice.
        std::optional<std::string>& reasoning = delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
        if (reasoning && !reasoning->empty()) emit(out, ev::ReasoningDelta{std::move(*reasoning)});
        if (delta.content && !delta.content->empty()) emit(out, ev::TextDelta{std::move(*delta.content)});
        if (delta.tool_calls) {
            for (records::SseToolCall& call : *delta.tool_calls) decode_tool_call(call, out);
        }
        // Comes after the choice's tool calls, so arguments sent in the same payload as the finish
        // reason are stored before finish checks them.
        if (choice.finish_reason) finish(std::move(*choice.finish_reason), out);
    }
}

void SseDecoder::decode_tool_call(records::SseToolCall& call, std::vector<StreamItem>& out) {
    tool_call_data_seen_ = true;
    // The first fragment at an index fixes the call's id, and an id in later fragments is ignored.
    // Without one the index makes it: index 2 becomes "call_idx_2".
    auto [slot, inserted] = tool_call_ids_.try_emplace(call.index);
    if (inserted) slot->second = call.id ? std::move(*call.id) : fmt::format("call_idx_{}", call.index);
    const std::string& id = slot->second;

    std::string* name = (call.function && call.function->name) ? &*call.function->name : nullptr;
    if (std::find(open_tool_calls_.begin(), open_tool_calls_.end(), id) == open_tool_calls_.end()) {
        open_tool_calls_.push_back(id);
        emit(out, ev::ToolCallStarted{id, name ? std::move(*name) : std::string()});
    } else if (name && !name->empty()) {
        emit(out, ev::ToolCallNameDelta{id, std::move(*name)});
    }
    if (call.function && call.function->arguments && !call.function->arguments->empty()) {
        // The text is copied here before the next line moves it away; finish needs the joined
        // arguments to check them as JSON.
        tool_call_arguments_[id].append(*call.function->arguments);
        emit(out, ev::ToolCallArgumentsDelta{id, std::move(*call.function->arguments)});
    }
}

// Nothing resets failed_, so a later "[DONE]" cannot pass as a clean end.
void SseDecoder::fail(std::string message, std::vector<StreamItem>& out) {
    failed_ = true;
    out.emplace_back(std::unexpected(ProviderError::incomplete_response(std::move(message))));
}

void SseDecoder::finish(std::string reason, std::vector<StreamItem>& out) {
    // Sent ahead of the checks, so a reader sees the reason before any failure it leads to. It is
    // copied because the comparisons below still need it.
    emit(out, ev::FinishReason{reason});
    const bool open = !open_tool_calls_.empty();
    const auto complete_all = [&] {
        for (std::string& id : open_tool_calls_) emit(out, ev::ToolCallCompleted{std::move(id)});
        open_tool_calls_.clear();
    };
    if (reason == "stop") {
        if (open) fail("provider stopped while a tool call was incomplete", out);
    } else if (reason == "length") {
        fail("provider stopped generation at its output length limit", out);
    } else if (reason == "tool_calls") {
        if (!open) {
            // With no call open but tool-call data seen earlier, the calls were already completed,
            // so a repeated "tool_calls" is accepted without an item.
            if (!tool_call_data_seen_) fail("provider reported tool-call completion without tool-call data", out);
            return;
        }
        // Either every open call completes or none does.
        for (const std::string& id : open_tool_calls_) {
            const auto args = tool_call_arguments_.find(id);
            // Empty fragments are not stored, so a call that sent no argument text has no entry
            // and fails like a broken one. "{}" passes; "{"a":1" does not.
            if (args == tool_call_arguments_.end() || !json::parse_value(args->second).has_value()) {
                fail(fmt::format("tool call {} has incomplete or invalid JSON arguments", id), out);
                return;
            }
        }
        complete_all();
    } else if (reason == "function_call") {
        if (open) {
            complete_all();
        } else {
            fail("provider reported a function call without complete tool-call data", out);
        }
    } else {
        // Calls still open stay open, so they get no completion item.
        fail(fmt::format("provider ended with unsupported finish reason '{}'", reason), out);
    }
}

}  // namespace providers
