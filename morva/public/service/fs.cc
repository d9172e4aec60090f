/*
 * Carries files and file systems between plug-ins and the runtime, in both directions. A public FS
 * handle holds a runtime file system and forwards each call to it, converting results to the
 * public types and passing errors on. A plug-in's own file system is first wrapped in PluginFS, so
 * a file opened through such a handle is wrapped twice: as a RuntimeFile, then as a PublicFile
 * around that. Each wrapper owns the file below it, so dropping the outer one releases the whole
 * chain.
 */
#include "morva/public/service/fs.h"

#include <utility>

#include "morva/internal/filepath/ifs/fs.h"
#include "morva/public/service/adapters_impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Error;
using vt::core::Result;

// Both conversions fill the fields by position, so the two structs must keep the order name, size,
// mode.
FileInfo FromRuntime(const ifs::FileInfo& in) { return FileInfo{in.name, in.size, in.mode}; }
ifs::FileInfo ToRuntime(const FileInfo& in) { return ifs::FileInfo{in.name, in.size, in.mode}; }

// A runtime file as plug-ins see it.
class PublicFile final : public File {
 public:
  explicit PublicFile(std::unique_ptr<ifs::File> f) : f_(std::move(f)) {}
  Result<FileInfo> Stat() override {
    VT_ASSIGN_OR_RETURN(ifs::FileInfo fi, f_->Stat());
    return FromRuntime(fi);
  }
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Error Close() override { return f_->Close(); }
  bool CanWrite() const override { return f_->CanWrite(); }
  Result<size_t> Write(std::string_view data) override { return ifs::FileWrite(*f_, data); }

 private:
  std::unique_ptr<ifs::File> f_;
};

// A plug-in's file as the runtime sees it.
class RuntimeFile final : public ifs::File {
 public:
  explicit RuntimeFile(FilePtr f) : f_(std::move(f)) {}
  Result<ifs::FileInfo> Stat() override {
    VT_ASSIGN_OR_RETURN(FileInfo fi, f_->Stat());
    return ToRuntime(fi);
  }
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Error Close() override { return f_->Close(); }
  bool CanWrite() const override { return f_->CanWrite(); }
  // A plug-in file that does not override Write answers with the error of File::Write below.
  Result<size_t> Write(std::string_view data) override { return f_->Write(data); }

 private:
  FilePtr f_;
};

// Takes the result by value so that the file can be moved out of it; an error passes through and
// no wrapper is made.
Result<std::unique_ptr<ifs::File>> ToRuntime(Result<FilePtr> f) {
  if (!f.ok()) return f.error();
  return std::unique_ptr<ifs::File>(std::make_unique<RuntimeFile>(std::move(*f)));
}
Result<FilePtr> FromRuntime(Result<std::unique_ptr<ifs::File>> f) {
  if (!f.ok()) return f.error();
  return FilePtr(std::make_unique<PublicFile>(std::move(*f)));
}

// A plug-in's file system as the runtime's. Only what the plug-in offers is served: a read-only
// one refuses everything but Open, rather than reaching past it to the operating system's files.
class PluginFS final : public ifs::FS {
 public:
  // Whether the plug-in can write is settled once, here: the cast gives null for one that is only
  // a ReadOnlyFS. It must read fs_, as the parameter has been moved from by then, so fs_ has to
  // stay declared before full_.
  explicit PluginFS(std::shared_ptr<service::ReadOnlyFS> fs)
      : fs_(std::move(fs)), full_(dynamic_cast<WritableFS*>(fs_.get())) {}

  Result<std::unique_ptr<ifs::File>> Open(const std::string& name) override {
    return ToRuntime(fs_->Open(name));
  }
  Result<std::unique_ptr<ifs::File>> OpenFile(const std::string& name, int flags,
                                              mode_t perm) override {
    // The flags are not looked at, so even an open for reading is refused here; Open is the way in
    // for such a file system.
    if (!full_) return ReadOnly();
    return ToRuntime(full_->OpenFile(name, flags, perm));
  }
  Result<ifs::FileInfo> Stat(const std::string& name) override {
    if (!full_) return ReadOnly();
    VT_ASSIGN_OR_RETURN(FileInfo fi, full_->Stat(name));
    return ToRuntime(fi);
  }
  Error Remove(const std::string& name) override {
    if (!full_) return ReadOnly();
    return full_->Remove(name);
  }
  Error MkdirAll(const std::string& path, mode_t perm) override {
    if (!full_) return ReadOnly();
    return full_->MkdirAll(path, perm);
  }

 private:
  static Error ReadOnly() { return Error("file system is read-only"); }
  std::shared_ptr<service::ReadOnlyFS> fs_;  // not the runtime's interface of the same name
  // Points into the object fs_ keeps alive, and is null when that object is read-only.
  WritableFS* full_;
};

// The deleter does nothing because ifs::OS() returns a reference to an object this pointer does
// not own.
std::shared_ptr<ifs::FS> SharedOS() {
  return std::shared_ptr<ifs::FS>(&ifs::OS(), [](ifs::FS*) {});
}

}  // namespace

// The default for files that cannot be written, matching CanWrite's default of false; a writable
// file overrides both.
Result<size_t> File::Write(std::string_view) { return Error("failed to open a writable file"); }

// A null file system stands for the operating system's.
FS WrapFS(std::shared_ptr<ifs::FS> fs) {
  if (!fs) fs = SharedOS();
  return FS(std::make_shared<FS::Impl>(FS::Impl{std::move(fs)}));
}

FS::FS() : impl_(std::make_shared<Impl>(Impl{SharedOS()})) {}

// Here fs must not be null: unlike in WrapFS, nothing takes its place.
FS::FS(std::shared_ptr<ReadOnlyFS> fs)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<PluginFS>(std::move(fs))})) {}

Result<FilePtr> FS::Open(const std::string& name) const {
  return FromRuntime(impl_->fs->Open(name));
}
Result<FilePtr> FS::OpenFile(const std::string& name, int flags, mode_t perm) const {
  return FromRuntime(impl_->fs->OpenFile(name, flags, perm));
}
Result<FileInfo> FS::Stat(const std::string& name) const {
  VT_ASSIGN_OR_RETURN(ifs::FileInfo fi, impl_->fs->Stat(name));
  return FromRuntime(fi);
}
Error FS::Remove(const std::string& name) const { return impl_->fs->Remove(name); }
Error FS::MkdirAll(const std::string& path, mode_t perm) const {
  return impl_->fs->MkdirAll(path, perm);
}

}  // namespace morva::pub::service
