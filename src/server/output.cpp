/*
 * Turns messages into lines and lines into writes on one descriptor. The free functions serialise
 * a message, or wrap ready JSON text, and hand it to write_line; both forms of that meet in
 * write_whole_line, which either writes at once or appends to the shared waiting text. That text
 * and the list of batching threads change only under the mutex, and the methods ending in
 * `_locked` need it held already. Whatever writes past the waiting text sends it first, so lines
 * leave in the order their writers took the lock.
 */
#include "server/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "json/writer.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/write_all.hpp"

namespace server {

ProtocolOutput& ProtocolOutput::standard() {
    // The language runs this initialisation once, even when several threads come here first.
    static ProtocolOutput out(STDOUT_FILENO);
    return out;
}

std::expected<void, platform::IoError> ProtocolOutput::write_line(std::string text) {
    text.push_back('\n');
    const std::string_view whole = text;
    return write_whole_line(std::span(&whole, 1));
}

std::expected<void, platform::IoError> ProtocolOutput::write_line(std::span<const std::string_view> pieces) {
    // Only the views are copied, so the caller's text must live until the call returns.
    std::vector<std::string_view> with_feed(pieces.begin(), pieces.end());
    with_feed.emplace_back("\n");
    return write_whole_line(with_feed);
}

std::expected<void, platform::IoError> ProtocolOutput::write_whole_line(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::lock_guard lock(mutex_);
    const bool batching = batching_locked();
    // A line as large as a whole batch is never copied into it: what waits
    // goes out first, then the line. A line of one piece needs no joining.
    if (size >= kBatchLimit || (!batching && waiting_.empty() && pieces.size() == 1)) {
        if (auto sent = send_waiting_locked(); !sent) return sent;
        for (const std::string_view piece : pieces) {
            if (auto sent = platform::write_all(fd_, piece); !sent) return sent;
        }
        return {};
    }
    for (const std::string_view piece : pieces) waiting_.append(piece);
    // A batching thread stops here below 64 KiB: with 60 KiB waiting, a 3 KiB line stays, while a
    // 5 KiB line makes 65 and sends everything. A thread that does not batch goes on to send, its
    // own line last.
    if (batching && waiting_.size() < kBatchLimit) return {};
    return send_waiting_locked();
}

// The callback runs with the lock held, and the mutex is not recursive: it must hand its pieces to
// the writer it is given and not call this output itself, or it would wait for its own lock.
std::expected<void, platform::IoError> ProtocolOutput::write_line_in_pieces(
    const std::function<void(const PieceWriter&)>& write) {
    std::lock_guard lock(mutex_);
    // A failure here is kept in `sent`: the callback still runs, but the pieces it hands over are
    // dropped.
    std::expected<void, platform::IoError> sent = send_waiting_locked();
    std::string gathered;
    gathered.reserve(kBatchLimit);
    const PieceWriter put = [&](std::string_view piece) {
        if (!sent) return;
        // Sent before the piece is taken, so the order holds and the gathered text stays within
        // the limit: with 60 KiB gathered, a 10 KiB piece sends the 60 and starts again with 10.
        if (gathered.size() + piece.size() > kBatchLimit && !gathered.empty()) {
            sent = platform::write_all(fd_, gathered);
            gathered.clear();
        }
        if (piece.size() < kBatchLimit) {
            gathered.append(piece);
        } else if (sent) {
            // A piece of 64 KiB or more finds the gathered text empty by now, so it overtakes
            // nothing.
            sent = platform::write_all(fd_, piece);
        }
    };
    write(put);
    gathered.push_back('\n');
    if (sent) sent = platform::write_all(fd_, gathered);
    return sent;
}

void ProtocolOutput::begin_batch() {
    std::lock_guard lock(mutex_);
    // Listed once however often this is called, so batches do not nest: one end_batch() ends them.
    if (!batching_locked()) batchers_.push_back(std::this_thread::get_id());
}

std::expected<void, platform::IoError> ProtocolOutput::end_batch() {
    std::lock_guard lock(mutex_);
    std::erase(batchers_, std::this_thread::get_id());
    // Lines of other batching threads go out with these; those threads stay listed and go on
    // batching.
    return send_waiting_locked();
}

std::expected<bool, platform::IoError> ProtocolOutput::end_batch_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_, deadline);
    // The thread is still listed on this path, so its later lines go on waiting and it may try
    // again.
    if (!lock.owns_lock()) return false;
    std::erase(batchers_, std::this_thread::get_id());
    if (auto sent = send_waiting_locked(); !sent) return std::unexpected(sent.error());
    return true;
}

bool ProtocolOutput::batching_locked() const {
    return std::find(batchers_.begin(), batchers_.end(), std::this_thread::get_id()) != batchers_.end();
}

std::expected<void, platform::IoError> ProtocolOutput::send_waiting_locked() {
    if (waiting_.empty()) return {};
    auto sent = platform::write_all(fd_, waiting_);
    // After a failed write the descriptor is no use any more: the lines are
    // dropped with the error.
    waiting_.clear();
    return sent;
}

std::expected<void, platform::IoError> write_protocol_message(ProtocolOutput& out,
                                                              const protocol::ProtocolMessage& message) {
    if (const auto around = message.serialize_around_written_result()) {
        // The array holds views, so `around` has to live until write_line returns.
        const std::array<std::string_view, 3> pieces{around->before, around->result, around->after};
        return out.write_line(pieces);
    }
    return out.write_line(message.serialize());
}

std::expected<void, platform::IoError> write_protocol_message(const protocol::ProtocolMessage& message) {
    return write_protocol_message(ProtocolOutput::standard(), message);
}

std::expected<void, platform::IoError> emit_notification(ProtocolOutput& out, std::string event, json::Value data) {
    return write_protocol_message(out, protocol::make_notification(std::move(event), std::move(data)));
}

std::expected<void, platform::IoError> emit_notification(std::string event, json::Value data) {
    return emit_notification(ProtocolOutput::standard(), std::move(event), std::move(data));
}

std::expected<void, platform::IoError> emit_written_notification(ProtocolOutput& out, std::string_view event,
                                                                 std::string_view data_json) {
    return emit_written_notification(out, event, std::span(&data_json, 1));
}

// The data is not checked: it must be one whole JSON value without a raw line feed, which would
// end the line early.
std::expected<void, platform::IoError> emit_written_notification(ProtocolOutput& out, std::string_view event,
                                                                 std::span<const std::string_view> data_pieces) {
    // The members of a notification as ProtocolMessage writes them; the
    // data goes out as it is, between them and the closing brace.
    json::Writer w(json::Layout::Compact);
    // The object stays open in the writer, and the brace appended below closes it by hand.
    w.begin_object();
    w.key("version");
    w.string(protocol::kProtocolVersion);
    w.key("event");
    w.string(event);
    w.key("data");
    std::vector<std::string_view> pieces{w.text()};
    pieces.insert(pieces.end(), data_pieces.begin(), data_pieces.end());
    pieces.emplace_back("}");
    return out.write_line(pieces);
}

std::expected<void, platform::IoError> emit_written_notification(std::string_view event, std::string_view data_json) {
    return emit_written_notification(ProtocolOutput::standard(), event, data_json);
}

void write_diagnostic_line(std::string line) { platform::write_stderr_line(line); }

}  // namespace server
