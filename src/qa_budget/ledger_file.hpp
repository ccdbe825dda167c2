#pragma once
// The ledger on disk: reading it, replacing it atomically, and the owner
// lock beside it that gives one runtime control of the active scope.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_stamp.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"
#include "qa_budget/ledger.hpp"

namespace qa_budget {

inline constexpr std::string_view kLedgerFileName = "qa-budget-v1.json";
inline constexpr std::string_view kOwnerLockFileName = ".qa-budget-owner.lock";

enum class LedgerErrorKind : std::uint8_t {
    CannotRead,            // "cannot read QA ledger: {}"
    Invalid,               // "invalid QA ledger: {}"
    UnsupportedVersion,    // "unsupported QA ledger version"
    ActiveElsewhere,       // "QA scope is active in another runtime: {}"
    OwnedElsewhere,        // "QA ledger is owned by another runtime: {}"
    NoParentDirectory,     // "QA ledger has no parent directory"
    CreateDirectory,       // "cannot create QA ledger directory: {}"
    OpenTemp,              // "cannot open QA ledger temp file: {}"
    RestrictPermissions,   // "cannot restrict QA ledger permissions: {}"
    Write,                 // "cannot persist QA ledger: {}"
    Sync,                  // "cannot sync QA ledger: {}"
    Install,               // "cannot atomically install QA ledger: {}"
    SyncDirectory,         // "cannot sync QA ledger directory: {}"
};

struct LedgerError {
    LedgerErrorKind kind = LedgerErrorKind::CannotRead;
    std::string detail;  // the system's or the JSON reader's text, where the kind has one

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

// The ledger in `ledger_path`. A missing file is an empty ledger (version 1,
// nothing active, no scopes, totals 0); nothing is written for it.
std::expected<QaLedgerState, LedgerError> read_ledger(const std::filesystem::path& ledger_path);
// The same, telling a missing file (nullopt) apart from an empty ledger.
std::expected<std::optional<QaLedgerState>, LedgerError> read_ledger_if_present(
    const std::filesystem::path& ledger_path);

// The ledger as read_ledger reads it, with the stamp of the file it was
// read from (none for a missing file); or nothing, without reading, when
// `unchanged` says the file's stamp is that of what the caller holds.
struct StampedLedger {
    QaLedgerState ledger;
    std::optional<platform::FileStamp> stamp;
};
std::expected<std::optional<StampedLedger>, LedgerError> read_ledger_unless(
    const std::filesystem::path& ledger_path, const std::function<bool(const platform::FileStamp&)>& unchanged);

// Replaces `ledger_path` with the compact JSON of `ledger`: a new temporary
// file beside it (created exclusively under a name no other attempt uses,
// never through a link, mode 0600), written, flushed, renamed over the
// ledger, then the folder flushed. A failed attempt removes its temporary
// file; the ledger file itself is either the old one or the new one.
std::expected<void, LedgerError> write_ledger(const std::filesystem::path& ledger_path, const QaLedgerState& ledger);

// Creates `directory` (and missing parents) and takes the exclusive lock on
// its ".qa-budget-owner.lock" (created 0666 before the umask, never through
// a symbolic link). Each try is non-blocking; a lock found held is tried
// again for a quarter of a second, which outlasts another runtime's change
// made without a scope, before EWOULDBLOCK is returned.
std::expected<platform::UniqueFd, platform::IoError> acquire_owner_lock(const std::filesystem::path& directory);

}  // namespace qa_budget
