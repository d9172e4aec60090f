#include "morva/internal/impl/io/file_output.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/not_batched.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/executor.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

int ParentSteps(std::string_view path) {
  int n = 0;
  for (std::string_view e : Elements(path)) n += e == ".." ? 1 : 0;
  return n;
}

std::string Parent(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

Error SyncDir(ifs::FS& fs, const std::string& dir) {
  Result<std::unique_ptr<ifs::File>> d = fs.Open(dir);
  if (!d.ok()) return d.error();
  Error err = (*d)->Sync();
  Error closed = (*d)->Close();
  return err ? err : closed;
}

}  // namespace

docs::ComponentSpec FileOutputSpec() {
  docs::ComponentSpec s;
  s.Name = "file";
  s.Type = std::string(docs::TypeOutput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Local"};
  s.Summary = "Writes messages to files on disk based on a chosen codec.";
  s.Description =
      "Messages can be written to different files by using interpolation functions in the path "
      "field. However, only one file is ever open at a given time, and therefore when the path "
      "changes the previously open file is closed.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString(
          "path", "The file to write to, if the file does not yet exist it will be created.",
          {Value::String("/tmp/data.txt"), Value::String("/tmp/${! timestamp_unix() }.txt"),
           Value::String("/tmp/${! json(\"document.id\") }.json")})
          .IsInterpolated()
          .AtVersion("1.0.0"),
      codec::NewWriterDocs("codec").HasDefault(Value::String("lines")).AtVersion("1.0.0"),
  });
  return s;
}

Result<fileOutputConfig> fileOutputConfigFromParsed(const docs::ParsedConfig& conf,
                                                    const tarquish::Environment& env) {
  fileOutputConfig out;
  VT_ASSIGN_OR_RETURN(out.path_text, conf.FieldString({"path"}));
  Result<tarquish::field::ExpressionPtr> expr = env.NewField(out.path_text);
  if (!expr.ok()) {
    return vt::core::Errorf("failed to parse interpolated field '%v': %v",
                            conf.FullDotPath({"path"}), expr.error());
  }
  out.path = *expr;
  VT_ASSIGN_OR_RETURN(out.codec, conf.FieldString({"codec"}));
  return out;
}

Result<std::shared_ptr<fileWriter>> newFileWriter(fileOutputConfig conf,
                                                  std::shared_ptr<ifs::FS> fs) {
  VT_ASSIGN_OR_RETURN(codec::Writer w, codec::GetWriter(conf.codec));
  auto out = std::shared_ptr<fileWriter>(new fileWriter());
  out->path_ = std::move(conf.path);
  out->allowed_parent_steps_ = ParentSteps(conf.path_text);
  out->suffixFn_ = std::move(w.suffix);
  out->appendMode_ = w.append_mode;
  out->fs_ = std::move(fs);
  return out;
}

Task<Error> fileWriter::Connect(Context) { co_return Error(); }

Task<Error> fileWriter::WriteBatch(Context, message::Batch batch) {
  for (size_t i = 0; i < batch.Len(); ++i) {
    Result<std::string> path = path_->String(static_cast<int64_t>(i), &batch);
    if (!path.ok()) co_return vt::core::Errorf("path interpolation error: %w", path.error());
    if (path_->NumDynamicExpressions() > 0) {
      if (path->find('\0') != std::string::npos) {
        co_return vt::core::Errorf("path %q computed from the message holds a NUL byte", *path);
      }
      if (ParentSteps(*path) > allowed_parent_steps_) {
        co_return vt::core::Errorf(
            "path %q computed from the message holds a '..' element the configured path does "
            "not",
            *path);
      }
    }
    auto held = std::make_shared<std::pair<std::string, value::Bytes>>(vt::core::CleanPath(*path),
                                                                       batch.At(i).AsBytes());
    fileWriter* self = this;
    auto work = [self, held] { return self->WriteAt(held->first, held->second.view()); };
    Task<Error> pending = vt::core::RunBlocking(std::move(work));
    Error err = co_await std::move(pending);
    if (err) co_return err;
  }
  co_return Error();
}

Error fileWriter::writeTo(ifs::File& f, std::string_view data) {
  std::pair<std::string_view, bool> suffix = suffixFn_(data);
  Result<size_t> wrote = f.Write(data);
  if (!wrote.ok()) return wrote.error();
  if (suffix.second) {
    Result<size_t> more = f.Write(suffix.first);
    if (!more.ok()) return more.error();
  }
  return Error();
}

Error fileWriter::WriteAt(const std::string& path, std::string_view data) {
  std::lock_guard<std::mutex> lock(handleMut_);
  if (handle_ && handlePath_ == path) {
    // A failed write leaves the file open, so a retry appends to the same file.
    if (Error err = writeTo(*handle_, data)) return err;
    return handle_->Sync();
  }
  if (handle_) {
    std::unique_ptr<ifs::File> old = std::move(handle_);
    handlePath_.clear();
    if (Error err = old->Close()) return err;
  }

  // The directories and the file this write creates have their entries synced once the data is.
  std::vector<std::string> new_entries;
  std::string dir = Parent(path);
  for (std::string d = dir; !fs_->Stat(d).ok(); d = Parent(d)) {
    new_entries.push_back(d);
    if (d == "/" || d == ".") break;
  }
  if (Error err = fs_->MkdirAll(dir, 0777)) return err;
  bool existed = fs_->Stat(path).ok();
  int flags = O_CREAT | O_RDWR | (appendMode_ ? O_APPEND : O_TRUNC);
  Result<std::unique_ptr<ifs::File>> opened = fs_->OpenFile(path, flags, 0666);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<ifs::File> f = std::move(*opened);
  if (!f->CanWrite()) {
    (void)f->Close();
    return Error("failed to open file for writing");
  }
  handlePath_ = path;

  Error err = writeTo(*f, data);
  if (!err) err = f->Sync();
  if (!err && !existed) err = SyncDir(*fs_, dir);
  for (const std::string& d : new_entries) {
    if (err) break;
    err = SyncDir(*fs_, Parent(d));
  }
  if (err) {
    (void)f->Close();
    return err;
  }
  if (appendMode_) {
    handle_ = std::move(f);
  } else {
    (void)f->Close();
  }
  return Error();
}

Error fileWriter::CloseHandle() {
  std::lock_guard<std::mutex> lock(handleMut_);
  if (!handle_) return Error();
  std::unique_ptr<ifs::File> f = std::move(handle_);
  handlePath_.clear();
  return f->Close();
}

Task<Error> fileWriter::Close(Context) {
  fileWriter* self = this;
  auto work = [self] { return self->CloseHandle(); };
  Task<Error> pending = vt::core::RunBlocking(std::move(work));
  co_return co_await std::move(pending);
}

Result<component::output::StreamedPtr> NewFileOutput(const docs::ParsedConfig& conf,
                                                     bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(fileOutputConfig fc,
                      fileOutputConfigFromParsed(conf, *mgr->TarquEnvironment()));
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  if (!fs) return Error("the file output needs a writable file system");
  VT_ASSIGN_OR_RETURN(std::shared_ptr<fileWriter> w, newFileWriter(std::move(fc), std::move(fs)));
  return component::output::OnlySinglePayloads(component::output::StreamedPtr(
      component::output::NewAsyncWriter("file", 1, std::move(w), std::move(mgr))));
}

}  // namespace morva::impl::io
