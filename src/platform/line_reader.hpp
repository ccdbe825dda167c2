#pragma once
// Turns a readable descriptor into lines on a thread of its own. Each line is
// handed over without its line feed; a last line without one is still handed
// over at the end of input. The reader runs ahead of its consumer by a
// bounded number of bytes, so a fast producer cannot fill memory with lines
// nobody has looked at yet. Destroying the reader stops its thread at once
// (it waits in poll() beside a wake-up descriptor, never in a bare read()).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class LineReader {
public:
    struct Line {
        std::string bytes;
        // When the read that completed the line returned: whatever the
        // line's sender did before sending it had happened by then.
        std::chrono::steady_clock::time_point read_at;
    };
    struct End {};
    struct Failed {
        IoError error;
    };
    using Event = std::variant<Line, End, Failed>;
    // Called on the reader's thread, in input order. Returning false says
    // nobody listens any more, and the reader stops.
    using Deliver = std::function<bool(Event)>;

    static constexpr std::size_t kReadSize = 8192;

    // The descriptor stays owned by the caller and is never closed here.
    LineReader(int fd, Deliver deliver, std::size_t max_ahead_bytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The consumer has finished with a line of this many bytes (the size of
    // Line::bytes as it was handed over).
    void consumed(std::size_t line_bytes);

private:
    void run(std::stop_token stop);
    bool wait_for_room(std::stop_token& stop);
    bool deliver_line(std::string&& line, std::chrono::steady_clock::time_point read_at);

    int fd_;
    Deliver deliver_;
    std::size_t max_ahead_;
    UniqueFd wakeup_;  // eventfd: readable once the reader must stop
    std::mutex mutex_;
    std::condition_variable_any room_;
    std::size_t ahead_ = 0;
    bool waiting_ = false;  // the reader waits for its consumer to catch up
    std::jthread thread_;  // last: started after everything above exists
};

}  // namespace platform
