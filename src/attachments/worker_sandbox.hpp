#pragma once
// What the PDF extraction worker does to itself before it touches a PDF.
// The parent has already set the resource limits and closed what it could
// before the program started; this covers what only the worker can do.

#include <expected>

namespace attachments {

// Closes every descriptor above standard error.
void close_inherited_descriptors();

// Sets no-new-privileges and loads a seccomp filter that refuses (EPERM)
// creating sockets and starting programs. Fails when the kernel refuses
// either; the worker then does not go on.
std::expected<void, int> restrict_worker_syscalls();

}  // namespace attachments
