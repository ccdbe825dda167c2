#pragma once
// The edit engine: exact, unique text replacements in existing files,
// guarded by content hashes.
//
// Every target must exist and hold UTF-8 text whose hash is the one the
// caller last saw. Each edit's old_text must occur exactly once in the text
// as the earlier edits left it. A changed file gets a line diff and counts
// and is replaced atomically; an unchanged one is not written at all.
//
// A batch prepares every file before it writes any, so a refusal leaves
// every file as it was; when a write fails midway, the files already written
// get their old bytes back. A file over kMaxEditedFileBytes is refused from
// its size before it is read.
//
//   editing::EditEnvironment env{.resolve = [&](std::string_view p) { return guard(p); }};
//   auto result = editing::apply_file_edit(env, request);
//   if (!result) return fail(result.error().to_string());
//   reply(result->serialize());

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editing/atomic_replace.hpp"
#include "editing/edit_error.hpp"
#include "editing/file_target.hpp"
#include "json/value.hpp"
#include "records/tool_inputs.hpp"

namespace editing {

// Maps a path as the caller wrote it to the file it stands for, or nothing
// when it must not be touched.
using PathResolver = std::function<std::optional<FileTarget>(std::string_view requested)>;
// Replaces a file's content.
using FileWriter = std::function<std::expected<void, WriteFailure>(const FileTarget&, std::string_view)>;

// Called once, after every file of the call passed its checks and just
// before the first write; a call that changes nothing never calls it. An
// error text keeps every file as it was and ends the call with
// WriteWithheld carrying that text.
using WriteGate = std::function<std::expected<void, std::string>()>;

struct EditEnvironment {
    PathResolver resolve;
    FileWriter write = write_file_atomically;
    WriteGate before_first_write = nullptr;  // none: every write may go ahead
};

struct FileEditResult {
    std::string path;  // as requested
    bool changed = false;
    std::string previous_hash;
    std::string new_hash;
    std::string diff;
    bool diff_truncated = false;
    std::uint64_t lines_added = 0;
    std::uint64_t lines_removed = 0;

    // An object with the eight fields by name (keys in byte order).
    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const FileEditResult&, const FileEditResult&) = default;
};

struct ApplyEditsResult {
    std::vector<FileEditResult> files;  // in request order
    std::uint64_t committed_files_count = 0;
    // A batch that had to roll back ends in an error, so this stays false;
    // it is kept because readers of the result expect the key.
    bool rollback_performed = false;

    [[nodiscard]] json::Value serialize() const;
    friend bool operator==(const ApplyEditsResult&, const ApplyEditsResult&) = default;
};

std::expected<FileEditResult, EditError> apply_file_edit(const EditEnvironment& env,
                                                         const records::FileEditRequest& request);

// A batch that names one file twice (after resolution) is refused before
// anything is written: the later entry would silently replace the earlier
// one's edits.
std::expected<ApplyEditsResult, EditError> apply_edit_batch(const EditEnvironment& env,
                                                            const records::ApplyEditsRequest& request);

}  // namespace editing
