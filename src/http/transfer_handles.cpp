#include "http/transfer_handles.hpp"

#include <utility>

#include "http/curl_library.hpp"

namespace http {

std::optional<TransferHandles> TransferHandles::create() {
    if (load_curl() == nullptr) return std::nullopt;
    TransferHandles handles(curl().easy_init(), curl().multi_init());
    if (handles.easy_ == nullptr || handles.multi_ == nullptr) return std::nullopt;
    return handles;
}

TransferHandles::TransferHandles(TransferHandles&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)), multi_(std::exchange(other.multi_, nullptr)) {}

TransferHandles& TransferHandles::operator=(TransferHandles&& other) noexcept {
    if (this != &other) {
        clean_up();
        easy_ = std::exchange(other.easy_, nullptr);
        multi_ = std::exchange(other.multi_, nullptr);
    }
    return *this;
}

TransferHandles::~TransferHandles() { clean_up(); }

void TransferHandles::clean_up() {
    // Removing a handle that was never added is harmless; removing one in
    // the middle of its transfer closes that connection.
    if (multi_ != nullptr && easy_ != nullptr) curl().multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl().easy_cleanup(std::exchange(easy_, nullptr));
    if (multi_ != nullptr) curl().multi_cleanup(std::exchange(multi_, nullptr));
}

// Room for every idle pair from the start: keep() runs in destructors, where
// a failed allocation could not be reported.
IdleTransfers::IdleTransfers() {
    idle_.with([](std::vector<TransferHandles>& pairs) { pairs.reserve(kMaxIdle); });
}

std::optional<TransferHandles> IdleTransfers::take() {
    auto idle = idle_.with([](std::vector<TransferHandles>& pairs) -> std::optional<TransferHandles> {
        if (pairs.empty()) return std::nullopt;
        TransferHandles handles = std::move(pairs.back());
        pairs.pop_back();
        return handles;
    });
    if (idle) return idle;
    return TransferHandles::create();
}

void IdleTransfers::keep(TransferHandles handles) {
    curl().multi_remove_handle(handles.multi(), handles.easy());
    curl().easy_reset(handles.easy());
    // Without it even the clean-up of an idle handle would touch the
    // process's SIGPIPE disposition.
    curl().easy_setopt(handles.easy(), CURLOPT_NOSIGNAL, 1L);
    idle_.with([&handles](std::vector<TransferHandles>& pairs) {
        if (pairs.size() < kMaxIdle) pairs.push_back(std::move(handles));
    });
    // A pair that found no room is cleaned up here, outside the lock.
}

void IdleTransfers::clear() {
    std::vector<TransferHandles> pairs;
    idle_.with([&pairs](std::vector<TransferHandles>& idle) { pairs.swap(idle); });
}

}  // namespace http
