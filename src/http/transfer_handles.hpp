#pragma once
// The libcurl handles one transfer needs: an easy handle and the multi
// handle that drives it (whose wake-up pair lets a stop request end a wait
// at once). Creating and cleaning up a pair costs a socket pair and a dozen
// system calls, so a client keeps the pairs of finished transfers for its
// next requests.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/guarded.hpp"

namespace http {

// An easy handle and its multi handle, owned together; cleaning up removes
// the easy handle from the multi handle first.
class TransferHandles {
public:
    // nullopt when libcurl could not create either handle.
    static std::optional<TransferHandles> create();

    TransferHandles(TransferHandles&& other) noexcept;
    TransferHandles& operator=(TransferHandles&& other) noexcept;
    ~TransferHandles();

    [[nodiscard]] CURL* easy() const { return easy_; }
    [[nodiscard]] CURLM* multi() const { return multi_; }

private:
    TransferHandles(CURL* easy, CURLM* multi) : easy_(easy), multi_(multi) {}
    void clean_up();

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
};

// Pairs of finished transfers waiting for the next request of a client. The
// easy handles still belong to the client's connection pool, so the idle
// pairs must be cleaned up before the pool is.
class IdleTransfers {
public:
    // Two cover a request sent while another one's body is still read.
    static constexpr std::size_t kMaxIdle = 2;

    IdleTransfers();

    // An idle pair, else a new one; nullopt when none could be created.
    std::optional<TransferHandles> take();
    // Keeps the pair of a transfer that ran to its end, whether it succeeded
    // or failed: its easy handle is reset to libcurl's defaults at once, so
    // it holds no pointer into the ended transfer. Beyond kMaxIdle the pair
    // is cleaned up instead.
    void keep(TransferHandles handles);
    // Cleans up every idle pair, when the client goes away.
    void clear();

private:
    platform::Guarded<std::vector<TransferHandles>> idle_;
};

}  // namespace http
