#include "qa_budget/ledger_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/retry_interrupted.hpp"

#include "platform/try.hpp"
#include "platform/write_all.hpp"

namespace qa_budget {

namespace fs = std::filesystem;

namespace {

LedgerError os_failure(LedgerErrorKind kind, int code) { return LedgerError{kind, platform::IoError{code}.to_string()}; }

LedgerError last_failure(LedgerErrorKind kind) { return os_failure(kind, errno); }

// The ledger file, open for reading; an invalid descriptor when it is missing.
std::expected<platform::UniqueFd, LedgerError> open_ledger(const fs::path& path) {
    platform::UniqueFd fd = platform::open_file(path, O_RDONLY);
    if (!fd && errno != ENOENT) return std::unexpected(last_failure(LedgerErrorKind::CannotRead));
    return fd;
}

std::expected<QaLedgerState, LedgerError> read_open_ledger(int fd) {
    auto text = platform::read_all(fd);
    if (!text) return std::unexpected(os_failure(LedgerErrorKind::CannotRead, text.error().code));
    auto ledger = json::parse<QaLedgerState>(*text);
    if (!ledger) return std::unexpected(LedgerError{LedgerErrorKind::Invalid, ledger.error().to_string()});
    if (ledger->version != kLedgerVersion) return std::unexpected(LedgerError{LedgerErrorKind::UnsupportedVersion, {}});
    return std::move(*ledger);
}

// Each attempt of this process gets its own temporary name, so a file left
// by a crashed attempt, or planted by someone else, is never reused.
fs::path temporary_path(const fs::path& ledger_path) {
    static std::atomic<std::uint64_t> counter{0};
    fs::path temp = ledger_path;
    temp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    return temp;
}

}  // namespace

std::string LedgerError::to_string() const {
    switch (kind) {
        case LedgerErrorKind::CannotRead: return "cannot read QA ledger: " + detail;
        case LedgerErrorKind::Invalid: return "invalid QA ledger: " + detail;
        case LedgerErrorKind::UnsupportedVersion: return "unsupported QA ledger version";
        case LedgerErrorKind::ActiveElsewhere: return "QA scope is active in another runtime: " + detail;
        case LedgerErrorKind::OwnedElsewhere: return "QA ledger is owned by another runtime: " + detail;
        case LedgerErrorKind::NoParentDirectory: return "QA ledger has no parent directory";
        case LedgerErrorKind::CreateDirectory: return "cannot create QA ledger directory: " + detail;
        case LedgerErrorKind::OpenTemp: return "cannot open QA ledger temp file: " + detail;
        case LedgerErrorKind::RestrictPermissions: return "cannot restrict QA ledger permissions: " + detail;
        case LedgerErrorKind::Write: return "cannot persist QA ledger: " + detail;
        case LedgerErrorKind::Sync: return "cannot sync QA ledger: " + detail;
        case LedgerErrorKind::Install: return "cannot atomically install QA ledger: " + detail;
        case LedgerErrorKind::SyncDirectory: return "cannot sync QA ledger directory: " + detail;
    }
    return detail;
}

std::expected<std::optional<QaLedgerState>, LedgerError> read_ledger_if_present(const fs::path& ledger_path) {
    const platform::UniqueFd fd = VEZ_TRY(open_ledger(ledger_path));
    if (!fd) return std::optional<QaLedgerState>();
    return std::optional<QaLedgerState>(VEZ_TRY(read_open_ledger(fd.get())));
}

std::expected<std::optional<StampedLedger>, LedgerError> read_ledger_unless(
    const fs::path& ledger_path, const std::function<bool(const platform::FileStamp&)>& unchanged) {
    const platform::UniqueFd fd = VEZ_TRY(open_ledger(ledger_path));
    if (!fd) return StampedLedger{};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_failure(LedgerErrorKind::CannotRead));
    const platform::FileStamp stamp = platform::FileStamp::of(status);
    if (unchanged(stamp)) return std::nullopt;
    return StampedLedger{VEZ_TRY(read_open_ledger(fd.get())), stamp};
}

std::expected<QaLedgerState, LedgerError> read_ledger(const fs::path& ledger_path) {
    auto ledger = VEZ_TRY(read_ledger_if_present(ledger_path));
    if (!ledger) return QaLedgerState{};
    return std::move(*ledger);
}

std::expected<void, LedgerError> write_ledger(const fs::path& ledger_path, const QaLedgerState& ledger) {
    const fs::path directory = ledger_path.parent_path();
    if (directory.empty()) return std::unexpected(LedgerError{LedgerErrorKind::NoParentDirectory, {}});
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(os_failure(LedgerErrorKind::CreateDirectory, ec.value()));

    const std::string text = json::write_compact(ledger);
    const fs::path temp = temporary_path(ledger_path);
    platform::UniqueFd fd = platform::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(last_failure(LedgerErrorKind::OpenTemp));

    auto fill = [&]() -> std::expected<void, LedgerError> {
        if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_failure(LedgerErrorKind::RestrictPermissions));
        if (auto written = platform::write_all(fd.get(), text); !written) {
            return std::unexpected(os_failure(LedgerErrorKind::Write, written.error().code));
        }
        if (platform::retry_interrupted([&] { return ::fsync(fd.get()); }) != 0) {
            return std::unexpected(last_failure(LedgerErrorKind::Sync));
        }
        fd.reset();
        if (::rename(temp.c_str(), ledger_path.c_str()) != 0) {
            return std::unexpected(last_failure(LedgerErrorKind::Install));
        }
        return {};
    };
    if (auto filled = fill(); !filled) {
        fd.reset();
        ::unlink(temp.c_str());
        return filled;
    }

    platform::UniqueFd folder = platform::open_file(directory, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(last_failure(LedgerErrorKind::SyncDirectory));
    if (platform::retry_interrupted([&] { return ::fsync(folder.get()); }) != 0) {
        return std::unexpected(last_failure(LedgerErrorKind::SyncDirectory));
    }
    return {};
}

namespace {

// Another runtime sharing the folder holds the lock only for a moment
// around each change it makes while no scope is active (a model request, a
// reset), and for good while it controls a scope. A try that finds it held
// tries again for this long, so that a request here at the same instant as
// one there is not refused; a scope held elsewhere still is.
constexpr std::chrono::milliseconds kMomentaryHoldWait{250};
constexpr std::chrono::milliseconds kRetryPause{2};

}  // namespace

// Every model request without an active scope takes this lock, and the
// folder is there nearly always: the lock is tried first, and the folder is
// made only when a try fails for another reason than a holder (a held lock
// is in a folder that is there). Making it then and trying again gives the
// same outcome as making it before every try, failures included.
std::expected<platform::UniqueFd, platform::IoError> acquire_owner_lock(const fs::path& directory) {
    const fs::path lock_path = directory / kOwnerLockFileName;
    const auto deadline = std::chrono::steady_clock::now() + kMomentaryHoldWait;
    bool folder_made = false;
    for (;;) {
        auto lock = platform::lock_file_exclusively(lock_path, 0666);
        if (lock) return lock;
        if (lock.error().code == EWOULDBLOCK) {
            if (std::chrono::steady_clock::now() >= deadline) return lock;
            std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        if (folder_made) return lock;
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (ec) return std::unexpected(platform::IoError{ec.value()});
        folder_made = true;
    }
}

}  // namespace qa_budget
