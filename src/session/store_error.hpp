#pragma once
// The session store's one error type, which every store call and every
// journal reading fails with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace session {

enum class SessionStoreErrorKind : std::uint8_t {
    Io,                  // "I/O error: {}"
    Serialization,       // "Serialization error: {}"
    NotFound,            // "Session not found: {}"
    UnsupportedVersion,  // "Unsupported session format version: {}"
    CorruptedEventLog,   // "Corrupted session event log: {}"
    CorruptedMetadata,   // "Corrupted session metadata: {}"
    UnsafeStorageRoot,   // "Refusing unsafe storage root: {}"
};

struct SessionStoreError {
    SessionStoreErrorKind kind = SessionStoreErrorKind::Io;
    // Io: the system's error text; Serialization: the JSON error text;
    // NotFound: the session id asked for; UnsupportedVersion: the version in
    // decimal; the others: a description of the damage or the danger.
    std::string detail;
    std::optional<platform::IoError> io;  // the errno behind an Io error, when there was one
    std::uint32_t version = 0;            // UnsupportedVersion only

    [[nodiscard]] std::string to_string() const;

    static SessionStoreError from_io(platform::IoError error);
    static SessionStoreError io_text(std::string text);
    static SessionStoreError serialization(std::string text);
    static SessionStoreError not_found(std::string_view session_id);
    static SessionStoreError unsupported_version(std::uint32_t version);
    static SessionStoreError corrupted_event_log(std::string text);
    static SessionStoreError corrupted_metadata(std::string text);
    static SessionStoreError unsafe_storage_root(std::string text);

    friend bool operator==(const SessionStoreError&, const SessionStoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, SessionStoreError>;
}  // namespace session
