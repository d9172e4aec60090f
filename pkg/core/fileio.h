#pragma once
// Small POSIX file helpers that every durable write needs: whole writes, syncs that survive
// signals, and replacing a file so that a crash leaves either the old one or the new one, whole.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::core {

// Writes all of data to fd, retrying on EINTR: 0, or the errno of the write that failed.
int WriteFully(int fd, const char* data, size_t len);
// fsync (fdatasync when data_only), retrying on EINTR: 0 or the errno.
int SyncFully(int fd, bool data_only = false);
// Opens the directory and syncs it, so that names created or renamed in it persist: 0 or errno.
int SyncDirectory(const std::string& dir);

// Replaces path with content: written to a temporary beside it with the given mode, synced,
// renamed over path, and the directory synced. Readers never see half of it, and once it
// returns no error the content survives a crash.
Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vt::core
