#pragma once
// Everything written to the front end goes through here. Each message is
// serialised in memory first; the text, its line feed and the write happen
// under one lock per destination, so lines written from the main loop and
// from turn threads at the same moment never interleave. A failed write is
// returned to the caller, who decides whether to stop.
//
// A thread may batch its lines: they then wait in memory and go out in one
// write when a batch ends, once they pass 64 KiB, or together with the next
// line of a thread that does not batch, so every line keeps its place.
// The main loop batches only while it answers requests from memory, one
// after the other, and ends the batch before it waits for input or starts
// anything slower; a turn's relay batches only while more of the turn's
// events already wait, and ends the batch before it waits for the next.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "platform/io_error.hpp"
#include "protocol/message.hpp"

namespace server {

class ProtocolOutput {
public:
    // The descriptor stays owned by the caller.
    explicit ProtocolOutput(int fd) : fd_(fd) {}
    ProtocolOutput(const ProtocolOutput&) = delete;
    ProtocolOutput& operator=(const ProtocolOutput&) = delete;

    // The process's standard output, shared by every writer in the process.
    static ProtocolOutput& standard();

    // Writes the text and a line feed as one whole line. The descriptor is
    // written directly (no stdio buffer), so a returned success means the
    // line has left the process, unless the calling thread batches: then
    // the line waits with the batch.
    std::expected<void, platform::IoError> write_line(std::string text);
    // The same for a line given in pieces, which are written one after the
    // other: a large line is never joined into one more copy of itself.
    std::expected<void, platform::IoError> write_line(std::span<const std::string_view> pieces);

    // Writes one line too long to be held whole, as `write` hands over its
    // pieces; the line feed ends it. The lock is held from the first piece
    // to the line feed, so no other line lands inside it: a line that
    // waits in a batch goes out before it, one written meanwhile from
    // another thread waits until it is out. Pieces go out gathered into
    // writes of about a batch's size. After a failed write the pieces left
    // are dropped and the failure is returned.
    using PieceWriter = std::function<void(std::string_view piece)>;
    std::expected<void, platform::IoError> write_line_in_pieces(const std::function<void(const PieceWriter&)>& write);

    // The calling thread's lines wait from now on, until end_batch().
    void begin_batch();
    // Sends the lines that wait (a failed write is returned here); the
    // calling thread's lines go straight out again.
    std::expected<void, platform::IoError> end_batch();
    // As end_batch(), but waits for the output only until `deadline`: a
    // front end that stopped reading keeps another thread's write, and with
    // it the output, blocked for good. False when the deadline came first;
    // the lines then stay where they were.
    std::expected<bool, platform::IoError> end_batch_until(std::chrono::steady_clock::time_point deadline);

private:
    static constexpr std::size_t kBatchLimit = 64 * 1024;

    std::expected<void, platform::IoError> send_waiting_locked();
    // A whole line, its line feed included.
    std::expected<void, platform::IoError> write_whole_line(std::span<const std::string_view> pieces);

    // Whether the calling thread batches; called with the lock held.
    bool batching_locked() const;

    int fd_;
    std::timed_mutex mutex_;
    std::string waiting_;                   // batched lines, each with its line feed
    std::vector<std::thread::id> batchers_;  // the threads that batch now
};

std::expected<void, platform::IoError> write_protocol_message(ProtocolOutput& out,
                                                              const protocol::ProtocolMessage& message);
std::expected<void, platform::IoError> write_protocol_message(const protocol::ProtocolMessage& message);

std::expected<void, platform::IoError> emit_notification(ProtocolOutput& out, std::string event, json::Value data);
std::expected<void, platform::IoError> emit_notification(std::string event, json::Value data);
// The same line for data already written as compact JSON text, placed as
// it is: a large view need not become a generic value only to be written.
std::expected<void, platform::IoError> emit_written_notification(ProtocolOutput& out, std::string_view event,
                                                                 std::string_view data_json);
std::expected<void, platform::IoError> emit_written_notification(std::string_view event, std::string_view data_json);
// The same for data written in pieces, which go out as they are, one after
// the other.
std::expected<void, platform::IoError> emit_written_notification(ProtocolOutput& out, std::string_view event,
                                                                 std::span<const std::string_view> data_pieces);

using protocol::make_protocol_response;

// One diagnostic line on standard error, in a single write so that it is
// not split by other writers (after a held request trace line, in the same
// write: platform/stderr_lines.hpp). Failures are ignored: diagnostics must
// never stop the server.
void write_diagnostic_line(std::string line);

}  // namespace server
