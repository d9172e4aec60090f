#pragma once

// The file system plug-ins read and write files through: the one the host gave the stream
// (Resources::FS), or one a plug-in makes from a read-only file system of its own.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as stat gives them
  bool IsDir() const { return S_ISDIR(mode); }
};

// An open file: it can be stat'ed, read and closed; writing is a capability to ask for.
class File {
 public:
  virtual ~File() = default;
  virtual vt::core::Result<FileInfo> Stat() = 0;
  // Up to n bytes into buf; 0 at the end.
  virtual vt::core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual vt::core::Error Close() = 0;
  virtual bool CanWrite() const { return false; }
  // "failed to open a writable file" unless CanWrite.
  virtual vt::core::Result<size_t> Write(std::string_view data);
};
using FilePtr = std::unique_ptr<File>;

// A file system that opens files for reading; a plug-in implements it to serve files of its own.
class ReadOnlyFS {
 public:
  virtual ~ReadOnlyFS() = default;
  virtual vt::core::Result<FilePtr> Open(const std::string& name) = 0;
};

// One that also writes, stats, removes and makes directories.
class WritableFS : public ReadOnlyFS {
 public:
  virtual vt::core::Result<FilePtr> OpenFile(const std::string& name, int flags, mode_t perm) = 0;
  virtual vt::core::Result<FileInfo> Stat(const std::string& name) = 0;
  virtual vt::core::Error Remove(const std::string& name) = 0;
  virtual vt::core::Error MkdirAll(const std::string& path, mode_t perm) = 0;
};

// A file system handle. Copies share the file system.
class FS {
 public:
  // The operating system's.
  FS();
  // Over the plug-in's file system. One that is only read-only refuses OpenFile, Stat, Remove
  // and MkdirAll with "file system is read-only": it never falls back to the operating system's.
  explicit FS(std::shared_ptr<ReadOnlyFS> fs);

  vt::core::Result<FilePtr> Open(const std::string& name) const;
  // flags as open(2) takes them.
  vt::core::Result<FilePtr> OpenFile(const std::string& name, int flags, mode_t perm) const;
  vt::core::Result<FileInfo> Stat(const std::string& name) const;
  vt::core::Error Remove(const std::string& name) const;
  vt::core::Error MkdirAll(const std::string& path, mode_t perm) const;

  struct Impl;
  explicit FS(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morva::pub::service
