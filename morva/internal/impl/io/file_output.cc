#include "morva/internal/impl/io/file_output.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/io/coalesce.h"
#include "morva/internal/log/logger.h"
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

// The cleaned directory of the fixed text before the first interpolation of `text`.
std::string StaticDir(std::string_view text) {
  return vt::core::FixedDir(text.substr(0, std::min(text.find("${!"), text.size())));
}

std::string Parent(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// The path of the message at index i, computed from that message alone: the batch it is written
// in may join the transactions that gathered while the output was busy, and what batch-wide
// functions (batch_index(), batch_size(), from()) say must not depend on that.
Result<std::string> PathOf(const tarquish::field::Expression& path, const message::Batch& batch,
                           size_t i) {
  message::Batch alone(std::vector<message::Part>(1, batch.At(i)));
  return path.String(0, &alone);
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
                                                  std::shared_ptr<ifs::FS> fs,
                                                  log::ModularPtr log) {
  VT_ASSIGN_OR_RETURN(codec::Writer w, codec::GetWriter(conf.codec));
  auto out = std::shared_ptr<fileWriter>(new fileWriter());
  out->path_ = std::move(conf.path);
  out->static_dir_ = StaticDir(conf.path_text);
  out->suffixFn_ = std::move(w.suffix);
  out->appendMode_ = w.append_mode;
  out->fs_ = std::move(fs);
  out->log_ = log ? std::move(log) : log::Noop();
  return out;
}

Task<Error> fileWriter::Connect(Context) { co_return Error(); }

Task<Error> fileWriter::WriteBatch(Context, message::Batch batch) {
  std::optional<batch::Error> failed;
  auto fail = [&](size_t i, const Error& err) {
    if (!failed) failed.emplace(batch::NewError(batch, err));
    failed->Failed(static_cast<int64_t>(i), err);
  };
  Error single;  // the failure of a batch of one, returned as it is
  auto held = std::make_shared<std::vector<Pending>>();
  held->reserve(batch.Len());
  // A path without interpolations is the same for every message: computed once.
  const bool fixed = path_->NumDynamicExpressions() == 0;
  std::string last_raw;  // what the previous message's path computed to
  std::shared_ptr<const std::string> last;
  for (size_t i = 0; i < batch.Len(); ++i) {
    if (!fixed || !last) {
      Error bad;
      Result<std::string> path = PathOf(*path_, batch, i);
      if (!path.ok()) {
        bad = vt::core::Errorf("path interpolation error: %w", path.error());
      } else if (path->find('\0') != std::string::npos) {
        bad = vt::core::Errorf("path %q computed from the message holds a NUL byte", *path);
      }
      if (bad) {
        single = bad;
        fail(i, bad);
        continue;
      }
      if (!last || *path != last_raw) {
        last = std::make_shared<const std::string>(vt::core::CleanPath(*path));
        last_raw = std::move(*path);
        if (!fixed && !vt::core::PathWithin(static_dir_, *last) && !warned_.exchange(true)) {
          log_->Warn(
              "The path %q computed from a message leaves the directory %q of the path's fixed "
              "part, so message data decides where files are written; this is logged only once",
              *last, static_dir_);
        }
      }
    }
    // A structured value without a serialised form fails its message rather than being
    // written as nothing.
    Result<value::Bytes> bytes = batch.At(i).AsBytesChecked();
    if (!bytes.ok()) {
      single = bytes.error();
      fail(i, bytes.error());
      continue;
    }
    Pending m;
    m.index = i;
    m.path = last;
    m.bytes = std::move(*bytes);
    held->push_back(std::move(m));
  }
  if (!held->empty()) {
    fileWriter* self = this;
    auto work = [self, held] { return self->WriteAll(*held); };
    Task<std::pair<size_t, Error>> pending = vt::core::RunBlocking(std::move(work));
    std::pair<size_t, Error> wrote = co_await std::move(pending);
    if (wrote.second) single = wrote.second;
    for (size_t k = wrote.first; k < held->size(); ++k) fail((*held)[k].index, wrote.second);
  }
  if (!failed) co_return Error();
  if (batch.Len() == 1) co_return single;
  co_return failed->ToError();
}

void fileWriter::Frame(std::string& out, std::string_view data) const {
  std::pair<std::string_view, bool> suffix = suffixFn_(data);
  out.append(data);
  if (suffix.second) out.append(suffix.first);
}

Error fileWriter::WriteHandle(std::string& buffered) {
  Result<size_t> wrote = handle_->Write(buffered);
  buffered.clear();
  if (wrote.ok()) return Error();
  // What the failed write put in the file is taken back, so that the retry of these messages
  // starts where the synced ones end rather than after a torn line.
  if (durableSize_ >= 0) {
    if (Error err = handle_->Truncate(durableSize_)) {
      log_->Error("Failed to take back a partial write to '%v': %v", handlePath_, err.message());
    }
  }
  return wrote.error();
}

Error fileWriter::SyncHandle(std::string& buffered) {
  if (!handle_) return Error();
  if (!buffered.empty()) {
    if (Error err = WriteHandle(buffered)) return err;
  }
  if (Error err = handle_->Sync()) return err;
  NoteDurableSize();
  return Error();
}

void fileWriter::NoteDurableSize() {
  Result<ifs::FileInfo> info = handle_->Stat();
  durableSize_ = info.ok() ? info->size : -1;
}

Error fileWriter::OpenHandle(const std::string& path) {
  if (handle_) {
    std::unique_ptr<ifs::File> old = std::move(handle_);
    handlePath_.clear();
    if (Error err = old->Close()) return err;
  }
  // The directories and the file this opening creates have their entries synced before any
  // write to the file is acknowledged.
  std::vector<std::string> new_entries;
  std::string dir = Parent(path);
  for (std::string d = dir; !fs_->Stat(d).ok(); d = Parent(d)) {
    new_entries.push_back(d);
    if (d == "/" || d == ".") break;
  }
  Error made = fs_->MkdirAll(dir, 0777);
  // Listed even when this opening fails later, since a retry finds them made already.
  for (const std::string& d : new_entries) {
    if (fs_->Stat(d).ok()) NoteUnsyncedDir(Parent(d));
  }
  if (made) return made;
  bool existed = fs_->Stat(path).ok();
  // A symbolic link at the last element is refused, not written through.
  int flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC | (appendMode_ ? O_APPEND : O_TRUNC);
  Result<std::unique_ptr<ifs::File>> opened = fs_->OpenFile(path, flags, 0666);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<ifs::File> f = std::move(*opened);
  if (!existed) NoteUnsyncedDir(dir);
  if (!f->CanWrite()) {
    (void)f->Close();
    return Error("failed to open file for writing");
  }
  handlePath_ = path;
  if (Error err = SyncDirs()) {
    (void)f->Close();
    return err;
  }
  handle_ = std::move(f);
  NoteDurableSize();
  return Error();
}

void fileWriter::NoteUnsyncedDir(const std::string& dir) {
  if (std::find(unsyncedDirs_.begin(), unsyncedDirs_.end(), dir) == unsyncedDirs_.end()) {
    unsyncedDirs_.push_back(dir);
  }
}

Error fileWriter::SyncDirs() {
  while (!unsyncedDirs_.empty()) {
    const std::string& d = unsyncedDirs_.front();
    // A directory removed since holds no entry left to make durable.
    if (fs_->Stat(d).ok()) {
      if (Error err = SyncDir(*fs_, d)) return err;
    }
    unsyncedDirs_.erase(unsyncedDirs_.begin());
  }
  return Error();
}

std::pair<size_t, Error> fileWriter::WriteAll(const std::vector<Pending>& ms) {
  constexpr size_t kMaxBuffered = 1 << 20;
  std::lock_guard<std::mutex> lock(handleMut_);
  size_t synced = 0;     // entries [0, synced) are durable
  std::string buffered;  // the framed bytes of entries since `synced`, not yet written
  for (size_t i = 0; i < ms.size(); ++i) {
    if (appendMode_ && handle_ && handlePath_ == *ms[i].path) {
      Frame(buffered, ms[i].bytes.view());
      if (buffered.size() >= kMaxBuffered) {
        // A failed write leaves the file open, so a retry appends to the same file.
        if (Error err = WriteHandle(buffered)) return {synced, err};
      }
      continue;
    }
    if (Error err = SyncHandle(buffered)) return {synced, err};
    synced = i;
    if (Error err = OpenHandle(*ms[i].path)) return {synced, err};
    Frame(buffered, ms[i].bytes.view());
    if (appendMode_) continue;
    // Rewritten whole: written, synced and closed on its own.
    Error err = SyncHandle(buffered);
    std::unique_ptr<ifs::File> f = std::move(handle_);
    handlePath_.clear();
    (void)f->Close();
    if (err) return {synced, err};
    synced = i + 1;
  }
  if (Error err = SyncHandle(buffered)) return {synced, err};
  return {ms.size(), Error()};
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
  VT_ASSIGN_OR_RETURN(std::shared_ptr<fileWriter> w,
                      newFileWriter(std::move(fc), std::move(fs), mgr->Logger()));
  // One write in flight; what arrives meanwhile goes out with the next one, under one sync.
  return component::output::StreamedPtr(
      Coalescer::New(component::output::NewAsyncWriter("file", 1, std::move(w), std::move(mgr))));
}

}  // namespace morva::impl::io
