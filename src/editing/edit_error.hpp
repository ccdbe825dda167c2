#pragma once
// Every way an edit can fail, with its fixed display text.
//
// Stored tool results keep these texts, and a later run reads them back to
// tell failures that happened before any write from the others, so the
// texts do not change. The path in every error is the path as the caller
// wrote it, never the resolved one.

#include <cstdint>
#include <string>
#include <string_view>

namespace editing {

enum class EditErrorKind : std::uint8_t {
    TargetNotFound,         // "Target file not found: {path}"
    BinaryFile,             // "Binary files are not supported for text editing: {path}"
    InvalidUtf8,            // "Invalid UTF-8 encoding in file: {path}"
    OutsideWorkspace,       // "Target path is outside workspace root: {path}"
    MissingExpectedHash,    // "Missing required expected_hash for existing file: {path}"
    VersionConflict,        // "Version conflict for {path}: expected hash {detail}, current hash {current}"
    PatternNotFound,        // "Target pattern not found in {path}: exact text '{detail}' not present"
    AmbiguousPattern,       // "Ambiguous target pattern in {path}: exact text '{detail}' matches {count} occurrences"
    OverlappingEdits,       // "Overlapping or conflicting edit replacements in {path}"
    InvalidEditParameters,  // "Invalid edit parameters for {path}: {detail}"
    CommitFailed,           // "Failed to commit edit for {path}: {detail}"
    RollbackFailed,         // "Failed to rollback changes for {path}: {detail}"
    Io,                     // "I/O error during editing of {path}: {detail}"
    FileTooLarge,           // "{detail}": the size-limit text of platform/whole_file, without the path
    WriteWithheld,          // "{detail}": why the caller kept the first write from happening
};

struct EditError {
    EditErrorKind kind = EditErrorKind::Io;
    std::string path;
    // VersionConflict: the expected hash; the pattern errors: the whole
    // old_text; InvalidEditParameters: the reason; the write and I/O
    // errors: the error text; FileTooLarge and WriteWithheld: the whole
    // display text.
    std::string detail;
    std::string current;      // VersionConflict: the hash of the file as found
    std::uint64_t count = 0;  // AmbiguousPattern: the number of occurrences

    [[nodiscard]] std::string to_string() const;
    // Failures reported as commit failures: a write, a restore, or I/O on
    // the way. The others are refusals; none of them changes a file.
    [[nodiscard]] bool is_commit_failure() const;

    static EditError target_not_found(std::string_view path);
    static EditError binary_file(std::string_view path);
    static EditError outside_workspace(std::string_view path);
    static EditError version_conflict(std::string_view path, std::string_view expected, std::string_view current);
    static EditError pattern_not_found(std::string_view path, std::string_view old_text);
    static EditError ambiguous_pattern(std::string_view path, std::string_view old_text, std::uint64_t count);
    static EditError invalid_parameters(std::string_view path, std::string_view reason);
    static EditError commit_failed(std::string_view path, std::string_view error);
    static EditError rollback_failed(std::string_view path, std::string_view error);
    static EditError io(std::string_view path, std::string_view error);
    static EditError file_too_large(std::string_view path, std::string_view size_text);
    static EditError write_withheld(std::string_view path, std::string_view reason);

    friend bool operator==(const EditError&, const EditError&) = default;
};

}  // namespace editing
