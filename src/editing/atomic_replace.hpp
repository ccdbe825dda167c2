#pragma once
// Replacing a file's content without ever exposing a half-written file.
//
// The bytes go to a new temporary file in the target's own folder, which is
// then renamed over the target: a reader sees the old file or the new one,
// never a mixture, and the target itself is never opened for writing. The
// folder is an opened descriptor, and the temporary file is created,
// renamed and removed relative to it, so a folder swapped on the way cannot
// redirect any of these steps. The temporary file is created exclusively
// and without following links (a name someone else holds, or a link planted
// under it, moves on to the next counter value), keeps the permission bits
// of the file it replaces (and its owner and group, where the agent may
// give them), and is removed again on every failure. Nothing is synced to
// disk.
//
//   std::atomic<std::uint64_t> counter{1};
//   auto done = editing::replace_file_atomically(folder_fd, "name.txt", bytes, {".tmp_name_", counter});
//   if (!done) log(done.error().error.to_log_string());

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "editing/file_target.hpp"
#include "platform/io_error.hpp"

namespace editing {

// Temporary files are named "{prefix}{pid}_{n}", n taken from the counter
// (incremented once per name tried).
struct TempFileNaming {
    std::string_view prefix;
    std::atomic<std::uint64_t>& counter;
};

enum class ReplaceStage : std::uint8_t {
    Write,   // creating or writing the temporary file (or the target has no folder)
    Rename,  // moving it over the target
};

struct ReplaceFailure {
    ReplaceStage stage = ReplaceStage::Write;
    platform::IoError error;  // shown as e.g. "No space left on device (os error 28)"
};

// Why the edit engine's writer failed: a system call, or a target that
// names no file in a folder.
struct WriteFailure {
    std::optional<platform::IoError> error;  // none: no file in a folder

    // The error's text, or "Parent directory missing".
    [[nodiscard]] std::string to_string() const;
    // The same with the failed call's name, for logs.
    [[nodiscard]] std::string to_log_string() const;
};

// Replaces the entry `name` of the opened `folder`.
std::expected<void, ReplaceFailure> replace_file_atomically(int folder, const std::string& name, std::string_view bytes,
                                                            TempFileNaming naming);

// The edit engine's writer: the target's folder opened beneath the root,
// temporary files ".virorer_odad_iru_{pid}_{n}" with one process-wide
// counter that starts at 1.
std::expected<void, WriteFailure> write_file_atomically(const FileTarget& target, std::string_view bytes);

}  // namespace editing
