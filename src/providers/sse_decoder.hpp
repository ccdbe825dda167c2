#pragma once
// Turns the body of a streamed chat-completions answer, in network chunks of
// any size, into stream items. Never waits and never fails as a call: every
// failure is an item, and decoding goes on after it.
//
// An endpoint that fails after it has answered 200 says so in a payload of
// its own, or in the data of an event named "error": each is the provider
// error of that report (reported_error.hpp). An error event's data lines
// are joined by line feeds, as the event-stream format joins an event's
// data, and read once when the event ends at its blank line or with the
// body; every other data line is a payload of its own. Every other event
// name is skipped.
//
// No line is held past kStreamLineLimit: an answer that brings a longer one
// is junk no endpoint sends, and holding it would let the peer take any
// amount of memory. The decoder then reports it once and reads nothing
// more.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "providers/stream_events.hpp"
#include "records/sse_records.hpp"

namespace providers {

// Far more than any line of a real answer (a whole tool call's arguments
// arrive in many small deltas).
inline constexpr std::size_t kStreamLineLimit = std::size_t{16} << 20;

class SseDecoder {
public:
    // The gateway's status texts name it (see status_error).
    explicit SseDecoder(EndpointKind endpoint = EndpointKind::Custom) : endpoint_(endpoint) {}

    // Appends the items of one network chunk to `out`.
    void feed(std::string_view bytes, std::vector<StreamItem>& out);
    // A failed read of the body: one Network item; the state stays as it was.
    void feed_read_error(std::string_view description, std::vector<StreamItem>& out);
    // The body has ended (or failed to be read further): an error event it
    // left open is reported, with its last data line when the body ended
    // inside it (the endpoint's report is whole without a final line
    // feed). Any other text after the last line feed is not read.
    void feed_end(std::vector<StreamItem>& out);

    // Whether a line passed kStreamLineLimit: nothing more is read, and the
    // rest of the body need not be fetched.
    [[nodiscard]] bool stopped() const { return stopped_; }

    // Whether a data line has been read: the body is an event stream.
    [[nodiscard]] bool saw_data_line() const { return saw_data_line_; }

    [[nodiscard]] std::vector<StreamItem> feed(std::string_view bytes) {
        std::vector<StreamItem> out;
        feed(bytes, out);
        return out;
    }

private:
    void decode_line(std::string_view line, std::vector<StreamItem>& out);
    void decode_payload(std::string_view payload, std::vector<StreamItem>& out);
    void hold_error_data(std::string_view data);
    void end_error_event(std::vector<StreamItem>& out);
    void refuse_long_line(std::vector<StreamItem>& out);
    void decode_tool_call(records::SseToolCall& call, std::vector<StreamItem>& out);
    void finish(std::string reason, std::vector<StreamItem>& out);
    void fail(std::string message, std::vector<StreamItem>& out);

    EndpointKind endpoint_;

    // Whole characters not yet consumed as lines; [line_start_, end) is live.
    std::string line_buffer_;
    std::size_t line_start_ = 0;
    // The start of a character the last chunk ended inside (at most 3 bytes):
    // the network may split a character, which the next chunk completes.
    std::string utf8_tail_;

    // Started and not yet completed, in the order they started.
    std::vector<std::string> open_tool_calls_;
    std::map<std::uint64_t, std::string> tool_call_ids_;
    std::unordered_map<std::string, std::string> tool_call_arguments_;
    bool failed_ = false;
    bool tool_call_data_seen_ = false;
    bool saw_data_line_ = false;
    bool stopped_ = false;
    // Inside an event named "error": its data lines are the endpoint's
    // report of a failure, not chunks of the answer. The report may span
    // several lines, so they are held, joined, until the event ends; absent
    // until the event's first data line, and no longer than kReportLimit.
    bool in_error_event_ = false;
    std::optional<std::string> error_data_;
};

}  // namespace providers
