#include "editing/apply.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "editing/content_hash.hpp"
#include "editing/line_diff.hpp"
#include "editing/regular_file.hpp"
#include "json/utf8.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"

namespace editing {

namespace {

// What a batch knows of one entry before it writes anything.
struct PreparedFileEdit {
    FileEditResult result;
    FileTarget target;
    std::string old_bytes;
    std::string new_text;
};

// A file the batch has written, with what it held before.
struct CommittedFileBackup {
    FileTarget target;
    std::string old_bytes;
};

// Source files are mostly ASCII, which needs no decoding: skip it eight
// bytes at a time and check the rest (from a character boundary) in full.
bool is_utf8(std::string_view bytes) {
    std::size_t ascii = 0;
    for (std::uint64_t word = 0; ascii + sizeof word <= bytes.size(); ascii += sizeof word) {
        std::memcpy(&word, bytes.data() + ascii, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    return json::is_valid_utf8(bytes.substr(ascii));
}

// In a file that uses CRLF anywhere, a replacement written with bare line
// feeds gets CRLF line ends too; one that already has a CRLF is taken as
// the caller meant it.
std::string replacement_text(const std::string& new_text, bool file_uses_crlf) {
    if (!file_uses_crlf || new_text.find('\n') == std::string::npos || new_text.find("\r\n") != std::string::npos) {
        return new_text;
    }
    std::string out;
    out.reserve(new_text.size() + new_text.size() / 16 + 8);
    for (const char c : new_text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The first occurrence of `needle` at or after `from`. Every occurrence is
// counted, so the whole text is searched for each edit; glibc's memmem
// stays fast where the pattern's first byte is common, which
// std::string::find does not.
std::size_t find_from(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (from > haystack.size()) return std::string::npos;
    const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data());
}

std::expected<void, EditError> apply_replacement(std::string& text, const records::TextReplacement& edit,
                                                 std::string_view path, bool file_uses_crlf) {
    if (edit.old_text.empty()) return std::unexpected(EditError::invalid_parameters(path, "old_text cannot be empty"));
    // Occurrences are counted without overlap, left to right.
    std::uint64_t occurrences = 0;
    std::size_t first = std::string::npos;
    for (std::size_t at = find_from(text, edit.old_text, 0); at != std::string::npos;
         at = find_from(text, edit.old_text, at + edit.old_text.size())) {
        if (occurrences++ == 0) first = at;
    }
    if (occurrences == 0) return std::unexpected(EditError::pattern_not_found(path, edit.old_text));
    if (occurrences > 1) return std::unexpected(EditError::ambiguous_pattern(path, edit.old_text, occurrences));
    std::size_t start = first;
    std::size_t length = edit.old_text.size();
    std::string replacement = replacement_text(edit.new_text, file_uses_crlf);
    if (edit.old_text.front() == '\n' && first > 0 && text[first - 1] == '\r') {
        // The old text starts at the line feed of a CRLF pair, as text taken
        // from read_file (which shows line feeds only) does: that feed stands
        // for the whole line break. Replacing it alone would leave the
        // carriage return stray, or doubled before a replacement's own break.
        --start;
        ++length;
        if (replacement.starts_with('\n')) replacement.insert(0, 1, '\r');
    }
    text.replace(start, length, replacement);
    return {};
}

EditError read_failure(std::string_view path, const ReadFailure& failure) {
    switch (failure.kind) {
        case ReadFailure::Kind::Missing: return EditError::target_not_found(path);
        case ReadFailure::Kind::Outside: return EditError::outside_workspace(path);
        case ReadFailure::Kind::TooLarge: return EditError::file_too_large(path, failure.to_string());
        case ReadFailure::Kind::Unreadable: break;
    }
    return EditError::io(path, failure.to_string());
}

// Everything after resolution: read, check, edit, describe. Nothing is
// written here.
std::expected<PreparedFileEdit, EditError> prepare_resolved(const records::FileEditRequest& request, FileTarget target) {
    const std::string& path = request.path;
    auto bytes = read_regular_file(*target.root, target.relative, kMaxEditedFileBytes);
    if (!bytes) return std::unexpected(read_failure(path, bytes.error()));

    std::string current_hash = content_hash(*bytes);
    if (current_hash != request.expected_hash) {
        return std::unexpected(EditError::version_conflict(path, request.expected_hash, current_hash));
    }
    if (!is_utf8(*bytes)) return std::unexpected(EditError::binary_file(path));

    const bool file_uses_crlf = bytes->find("\r\n") != std::string::npos;
    std::string text = *bytes;
    for (const records::TextReplacement& edit : request.edits) {
        VEZ_TRY(apply_replacement(text, edit, path, file_uses_crlf));
    }

    PreparedFileEdit prepared;
    FileEditResult& result = prepared.result;
    result.path = path;
    result.previous_hash = std::move(current_hash);
    if (text == *bytes) {
        result.new_hash = result.previous_hash;
    } else {
        result.changed = true;
        result.new_hash = content_hash(text);
        TextChange change = describe_change(*bytes, text, path, kDiffByteCap);
        result.diff = std::move(change.diff.text);
        result.diff_truncated = change.diff.truncated;
        result.lines_added = change.counts.added;
        result.lines_removed = change.counts.removed;
    }
    prepared.target = std::move(target);
    prepared.old_bytes = std::move(*bytes);
    prepared.new_text = std::move(text);
    return prepared;
}

std::expected<FileTarget, EditError> resolve(const EditEnvironment& env, const std::string& path) {
    std::optional<FileTarget> resolved = env.resolve(path);
    if (!resolved) return std::unexpected(EditError::outside_workspace(path));
    return std::move(*resolved);
}

// Asks the caller's gate, if any, whether the first write may go ahead;
// `path` is the file that would be written first.
std::expected<void, EditError> pass_write_gate(const EditEnvironment& env, std::string_view path) {
    if (!env.before_first_write) return {};
    auto passed = env.before_first_write();
    if (!passed) return std::unexpected(EditError::write_withheld(path, passed.error()));
    return {};
}

// The caller sees the failure's text; the log also names the call that failed.
void log_write_failure(const FileTarget& target, const WriteFailure& failure) {
    platform::log::warn("edit could not write file path={} error={}", target.resolved.native(), failure.to_log_string());
}

// Puts back what the batch wrote before `failed_path` failed with `error`,
// and says how that went.
EditError roll_back(const EditEnvironment& env, const std::vector<CommittedFileBackup>& backups,
                    std::string_view failed_path, const WriteFailure& error) {
    const std::string commit_error = error.to_string();
    if (backups.empty()) {
        return EditError::commit_failed(failed_path, "Commit failed: " + commit_error + ". All previous edits rolled back.");
    }
    bool every_restore_succeeded = true;
    // A failed restore does not stop the others: each file put back is one
    // file less left in a mixed state.
    for (const CommittedFileBackup& backup : backups) {
        if (auto restored = env.write(backup.target, backup.old_bytes); !restored) {
            log_write_failure(backup.target, restored.error());
            every_restore_succeeded = false;
        }
    }
    if (every_restore_succeeded) {
        return EditError::commit_failed(failed_path, "Commit failed: " + commit_error + ". All previous edits rolled back.");
    }
    return EditError::rollback_failed(failed_path, "Commit failed: " + commit_error + ". Rollback partially failed.");
}

}  // namespace

json::Value FileEditResult::serialize() const {
    return json::Object{
        {"path", path},
        {"changed", changed},
        {"previous_hash", previous_hash},
        {"new_hash", new_hash},
        {"diff", diff},
        {"diff_truncated", diff_truncated},
        {"lines_added", lines_added},
        {"lines_removed", lines_removed},
    };
}

json::Value ApplyEditsResult::serialize() const {
    json::Array results;
    results.reserve(files.size());
    for (const FileEditResult& file : files) results.push_back(file.serialize());
    return json::Object{
        {"files", std::move(results)},
        {"committed_files_count", committed_files_count},
        {"rollback_performed", rollback_performed},
    };
}

std::expected<FileEditResult, EditError> apply_file_edit(const EditEnvironment& env,
                                                         const records::FileEditRequest& request) {
    auto resolved = VEZ_TRY(resolve(env, request.path));
    auto prepared = VEZ_TRY(prepare_resolved(request, std::move(resolved)));
    if (prepared.result.changed) {
        VEZ_TRY(pass_write_gate(env, request.path));
        if (auto written = env.write(prepared.target, prepared.new_text); !written) {
            log_write_failure(prepared.target, written.error());
            return std::unexpected(EditError::commit_failed(request.path, written.error().to_string()));
        }
    }
    return std::move(prepared.result);
}

std::expected<ApplyEditsResult, EditError> apply_edit_batch(const EditEnvironment& env,
                                                            const records::ApplyEditsRequest& request) {
    std::vector<PreparedFileEdit> prepared;
    prepared.reserve(request.files.size());
    for (const records::FileEditRequest& file : request.files) {
        auto resolved = VEZ_TRY(resolve(env, file.path));
        for (const PreparedFileEdit& earlier : prepared) {
            if (earlier.target.resolved == resolved.resolved) {
                return std::unexpected(EditError::invalid_parameters(
                    file.path, "the file is named more than once in this batch; put all of its edits in one entry"));
            }
        }
        prepared.push_back(VEZ_TRY(prepare_resolved(file, std::move(resolved))));
    }

    const auto first_change = std::find_if(prepared.begin(), prepared.end(),
                                           [](const PreparedFileEdit& entry) { return entry.result.changed; });
    if (first_change != prepared.end()) VEZ_TRY(pass_write_gate(env, first_change->result.path));

    ApplyEditsResult batch;
    batch.files.reserve(prepared.size());
    std::vector<CommittedFileBackup> backups;
    for (PreparedFileEdit& entry : prepared) {
        if (entry.result.changed) {
            if (auto written = env.write(entry.target, entry.new_text); !written) {
                log_write_failure(entry.target, written.error());
                return std::unexpected(roll_back(env, backups, entry.result.path, written.error()));
            }
            backups.push_back({std::move(entry.target), std::move(entry.old_bytes)});
            ++batch.committed_files_count;
        }
        batch.files.push_back(std::move(entry.result));
    }
    return batch;
}

}  // namespace editing
