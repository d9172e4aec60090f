#pragma once

// The file system that morva's components read and write through, so that a host can hand a
// stream one of its own. `OS()` is the operating system's.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::ifs {

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as stat gives them
  // The last modification in whole seconds since the Unix epoch, when has_mod_time says the file
  // system knows it.
  bool has_mod_time = false;
  int64_t mod_time_unix = 0;
  bool IsDir() const { return S_ISDIR(mode); }
};

// An entry of a directory; is_dir and is_symlink come from the entry itself, not its target.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// An open file. Every file can be stat'ed, read and closed; writing, seeking and listing a
// directory are capabilities that callers ask for.
class File {
 public:
  virtual ~File() = default;
  virtual vt::core::Result<FileInfo> Stat() = 0;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual vt::core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual vt::core::Error Close() = 0;

  virtual bool CanWrite() const { return false; }
  virtual vt::core::Result<size_t> Write(std::string_view data);
  // Makes what was written durable; for a directory, the entries made in it. File systems that
  // keep nothing beyond the process have nothing to sync.
  virtual vt::core::Error Sync() { return {}; }
  // Cuts the file to `size` bytes, so that the bytes a failed write left past a known end can be
  // taken back. Files that cannot refuse.
  virtual vt::core::Error Truncate(int64_t size);
  // Random access: up to `n` bytes at `offset` into `buf` (0 at the end), leaving the read
  // position alone. Files that cannot seek refuse.
  virtual bool CanReadAt() const { return false; }
  virtual vt::core::Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset);
  virtual bool CanReadDir() const { return false; }
  // The directory's entries in the order the system lists them.
  virtual vt::core::Result<std::vector<DirEntry>> ReadDir();
};

class FS;

// A file system that at least opens files for reading.
class ReadOnlyFS {
 public:
  virtual ~ReadOnlyFS() = default;
  virtual vt::core::Result<std::unique_ptr<File>> Open(const std::string& name) = 0;
  // The whole interface when this file system has it, else null.
  virtual FS* AsFS() { return nullptr; }
};

class FS : public ReadOnlyFS {
 public:
  virtual vt::core::Error MkdirAll(const std::string& path, mode_t perm) = 0;
  // flags as open(2) takes them.
  virtual vt::core::Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags,
                                                           mode_t perm) = 0;
  virtual vt::core::Error Remove(const std::string& name) = 0;
  virtual vt::core::Result<FileInfo> Stat(const std::string& name) = 0;
  FS* AsFS() override { return this; }
};

// The operating system's file system: one shared instance, safe for concurrent use.
FS& OS();

// The whole file; the open error unchanged. The file is closed in every case.
vt::core::Result<std::string> ReadFile(ReadOnlyFS& fs, const std::string& name);

// Creates or truncates the file and writes the bytes (perm applies when it is created). A file
// system without writes refuses with "file system is read-only" rather than writing past it to
// the operating system's. The write error wins over the close error.
vt::core::Error WriteFile(ReadOnlyFS& fs, const std::string& name, std::string_view data,
                          mode_t perm);

// Writes to a file that can be written, else "failed to open a writable file".
vt::core::Result<size_t> FileWrite(File& f, std::string_view data);

}  // namespace morva::ifs
