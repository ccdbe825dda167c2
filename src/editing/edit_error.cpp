/*
 * Builds the errors of the editing code and turns each into its display text. The static factories
 * go through one helper that copies the path and an optional detail; the two kinds that need more,
 * version conflicts and ambiguous patterns, then set their extra field on the result. Nothing is
 * formatted until the display text is asked for, so an error keeps its raw parts and can still be
 * compared field by field.
 */
#include "editing/edit_error.hpp"

namespace editing {

namespace {

// Copies both views, so the caller's buffers may go away once the error exists. The current hash
// starts empty and the count at 0; a factory whose text prints either one has to set it
// afterwards.
EditError make(EditErrorKind kind, std::string_view path, std::string_view detail = {}) {
    return EditError{kind, std::string(path), std::string(detail), {}, 0};
}

}  // namespace

// Which fields are read depends on the kind: the current hash matters only to VersionConflict and
// the count only to AmbiguousPattern.
std::string EditError::to_string() const {
    switch (kind) {
        case EditErrorKind::TargetNotFound: return "Target file not found: " + path;
        case EditErrorKind::BinaryFile: return "Binary files are not supported for text editing: " + path;
        case EditErrorKind::InvalidUtf8: return "Invalid UTF-8 encoding in file: " + path;
        case EditErrorKind::OutsideWorkspace: return "Target path is outside workspace root: " + path;
        case EditErrorKind::MissingExpectedHash: return "Missing required expected_hash for existing file: " + path;
        case EditErrorKind::VersionConflict:
            return "Version conflict for " + path + ": expected hash " + detail + ", current hash " + current;
        case EditErrorKind::PatternNotFound:
            return "Target pattern not found in " + path + ": exact text '" + detail + "' not present";
        // With path a.cpp, old text x and a count of 3 this gives "Ambiguous target pattern in
        // a.cpp: exact text 'x' matches 3 occurrences". The old text goes in whole, however long
        // it is.
        case EditErrorKind::AmbiguousPattern:
            return "Ambiguous target pattern in " + path + ": exact text '" + detail + "' matches " +
                   std::to_string(count) + " occurrences";
        case EditErrorKind::OverlappingEdits: return "Overlapping or conflicting edit replacements in " + path;
        case EditErrorKind::InvalidEditParameters: return "Invalid edit parameters for " + path + ": " + detail;
        case EditErrorKind::CommitFailed: return "Failed to commit edit for " + path + ": " + detail;
        case EditErrorKind::RollbackFailed: return "Failed to rollback changes for " + path + ": " + detail;
        case EditErrorKind::Io: return "I/O error during editing of " + path + ": " + detail;
        case EditErrorKind::FileTooLarge:
        case EditErrorKind::WriteWithheld: return detail;
    }
    // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
    // warn when a new kind lacks its text.
    return detail;
}

// A kind not listed here counts as a refusal, so a new kind that can follow a write has to be
// added.
bool EditError::is_commit_failure() const {
    return kind == EditErrorKind::CommitFailed || kind == EditErrorKind::RollbackFailed || kind == EditErrorKind::Io;
}

EditError EditError::target_not_found(std::string_view path) { return make(EditErrorKind::TargetNotFound, path); }
EditError EditError::binary_file(std::string_view path) { return make(EditErrorKind::BinaryFile, path); }
EditError EditError::outside_workspace(std::string_view path) { return make(EditErrorKind::OutsideWorkspace, path); }

// The expected hash travels in the detail and the found one in its own field; swapping the two
// arguments would still compile and would reverse the message.
EditError EditError::version_conflict(std::string_view path, std::string_view expected, std::string_view current) {
    EditError error = make(EditErrorKind::VersionConflict, path, expected);
    error.current = std::string(current);
    return error;
}

EditError EditError::pattern_not_found(std::string_view path, std::string_view old_text) {
    return make(EditErrorKind::PatternNotFound, path, old_text);
}

EditError EditError::ambiguous_pattern(std::string_view path, std::string_view old_text, std::uint64_t count) {
    EditError error = make(EditErrorKind::AmbiguousPattern, path, old_text);
    error.count = count;
    return error;
}

EditError EditError::invalid_parameters(std::string_view path, std::string_view reason) {
    return make(EditErrorKind::InvalidEditParameters, path, reason);
}
EditError EditError::commit_failed(std::string_view path, std::string_view error) {
    return make(EditErrorKind::CommitFailed, path, error);
}
EditError EditError::rollback_failed(std::string_view path, std::string_view error) {
    return make(EditErrorKind::RollbackFailed, path, error);
}
EditError EditError::io(std::string_view path, std::string_view error) { return make(EditErrorKind::Io, path, error); }
EditError EditError::file_too_large(std::string_view path, std::string_view size_text) {
    return make(EditErrorKind::FileTooLarge, path, size_text);
}
EditError EditError::write_withheld(std::string_view path, std::string_view reason) {
    return make(EditErrorKind::WriteWithheld, path, reason);
}

}  // namespace editing
