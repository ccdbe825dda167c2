#pragma once
// A reader raced by someone who swaps a folder it is about to read from for
// a link to a folder elsewhere: at the worst moment for a reader that
// trusts a path it resolved (after resolving, before opening), or over and
// over from another thread.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/readable_file.hpp"

namespace test_support {

// Moves `folder` aside (to its name + ".real") and puts a link to `target`
// in its place; does nothing when it is already a link.
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& target) {
    if (std::filesystem::is_symlink(folder)) return;
    std::filesystem::rename(folder, folder.string() + ".real");
    std::filesystem::create_directory_symlink(target, folder);
}

// While it lives, a reader on this thread about to open a path ending in
// `file` finds `folder` swapped for a link to `target` first.
class SwapBeforeOpening {
public:
    SwapBeforeOpening(std::string file, std::filesystem::path folder, std::filesystem::path target)
        : seam_([file = std::move(file), folder = std::move(folder), target = std::move(target)](std::string_view path) {
              if (path.ends_with(file)) swap_for_link(folder, target);
          }) {}

private:
    platform::ScopedBeforeReadableOpen seam_;
};

// While it lives, a thread keeps exchanging two existing entries `first` and
// `second` (renameat2 with RENAME_EXCHANGE, so each name is at every moment
// one of the two) as fast as it can. Each is back in its place when it ends.
class EntryExchange {
public:
    EntryExchange(std::filesystem::path first, std::filesystem::path second)
        : first_(std::move(first)), second_(std::move(second)) {
        swapper_ = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                if (exchange()) exchanges_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    EntryExchange(const EntryExchange&) = delete;
    EntryExchange& operator=(const EntryExchange&) = delete;
    ~EntryExchange() {
        swapper_ = {};
        if (exchanges_.load() % 2 != 0) (void)exchange();
    }

    [[nodiscard]] long exchanges() const { return exchanges_.load(std::memory_order_relaxed); }

private:
    bool exchange() const {
        return ::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0;
    }

    std::filesystem::path first_;
    std::filesystem::path second_;
    std::atomic<long> exchanges_{0};
    std::jthread swapper_;
};

// While it lives, a thread keeps exchanging `folder` with a link to
// `target`, racing a reader with no seam at all.
class ExchangeLoop {
public:
    ExchangeLoop(const std::filesystem::path& folder, const std::filesystem::path& target)
        : decoy_(folder.string() + ".decoy") {
        std::filesystem::create_directory_symlink(target, decoy_);
        exchange_.emplace(folder, decoy_);
    }
    ExchangeLoop(const ExchangeLoop&) = delete;
    ExchangeLoop& operator=(const ExchangeLoop&) = delete;
    // The real folder is back in its place when the loop ends.
    ~ExchangeLoop() {
        exchange_.reset();
        std::error_code ignored;
        std::filesystem::remove(decoy_, ignored);
    }

private:
    std::filesystem::path decoy_;
    std::optional<EntryExchange> exchange_;
};

// Calls `read` over and over for `duration` while `folder` keeps being
// exchanged with a link to `target`; returns how many calls answered true.
template <class Read>
int count_while_exchanging(const std::filesystem::path& folder, const std::filesystem::path& target,
                           std::chrono::milliseconds duration, Read read) {
    int count = 0;
    const ExchangeLoop swapping(folder, target);
    for (const auto until = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < until;) {
        if (read()) ++count;
    }
    return count;
}

// Makes `calls` calls of `call` while `folder` keeps being exchanged with a
// link to `target`.
template <class Call>
void call_while_exchanging(const std::filesystem::path& folder, const std::filesystem::path& target, int calls,
                           Call call) {
    const ExchangeLoop swapping(folder, target);
    for (int i = 0; i < calls; ++i) call();
}

}  // namespace test_support
