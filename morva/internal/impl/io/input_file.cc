/*
 * Turns a list of paths and glob patterns into a stream of message batches, with one file open at
 * a time. NewFileInput builds the consumer and RunReplayed wraps it; after that ReadBatch and
 * ReadBatchNow pull batches, getReader opens the next file when none is current, and dropReader
 * lets go of a finished or failed one. Bytes pass from the file through fileSource's buffer into
 * the scanner, and ReadOf adds the file's metadata unless the scanner already has. Reads must not
 * overlap each other, but Close may run beside one, so a lock guards the path list and the open
 * file, and an atomic flag tells the reads that Close has come.
 */
#include "morva/internal/impl/io/input_file.h"

#include <string_view>
#include <utility>

#include "morva/internal/codec/deprecated.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/filepath/glob.h"
#include "morva/internal/value/timestamp.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The file sits behind a shared pointer because jobs on the blocking pool hold it too and may
// outlive the source.
fileSource::fileSource(std::unique_ptr<ifs::File> f, size_t block)
    : file_(std::make_shared<openFile>(std::move(f))), ahead_(block) {}

// Refills only when the buffer is empty, so a call can hand out fewer than n bytes while the file
// has more. A result of 0 means the end of the file.
Task<Result<size_t>> fileSource::Read(char* buf, size_t n) {
  if (closed_) co_return Error("read of a closed file");
  if (ahead_.empty()) {
    std::shared_ptr<openFile> file = file_;
    // The job captures the shared file and not the source, so a read ahead that is still running
    // stays valid after the source is destroyed.
    auto read = [file](char* data, size_t len) { return file->f->Read(data, len); };
    Task<Result<size_t>> filled =
        ahead_.Fill(vt::core::Executor::Default().blocking_pool(), std::move(read), true);
    Result<size_t> got = co_await std::move(filled);
    if (!got.ok()) co_return got.error();
  }
  co_return ahead_.Take(buf, n);
}

Task<Error> fileSource::Close() {
  // A second Close reports success and does not touch the file again.
  if (closed_) co_return Error();
  // Set before the first wait, so a Read that starts while Close is waiting is refused and cannot
  // begin another read of the file.
  closed_ = true;
  // The read in flight ends before the file does.
  Task<void> settled = ahead_.Settle();
  co_await std::move(settled);
  std::shared_ptr<openFile> file = file_;
  auto close = [file] {
    // Marked before the call and whatever its outcome, so the destructor of openFile does not
    // close the file a second time.
    file->closed = true;
    return file->f->Close();
  };
  Task<Error> pending = vt::core::RunBlocking(std::move(close));
  co_return co_await std::move(pending);
}

namespace {

// What the blocking pool brings back from opening a file.
struct openOutcome {
  std::unique_ptr<ifs::File> file;
  // Kept apart from the open error: the file can still be read, and the coroutine logs the failure
  // once the job is back.
  bool stat_failed = false;
  int64_t mod_time_unix = kZeroTimeUnix;
};

}  // namespace

Task<Result<openedFile>> OpenListedFile(std::shared_ptr<ifs::FS> fs, std::string path,
                                        log::ModularPtr log) {
  // The path is copied into the job because the coroutine still needs its own for the log line and
  // the result.
  auto open = [fs, path]() -> Result<openOutcome> {
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ifs::File> f, fs->Open(path));
    openOutcome out;
    Result<ifs::FileInfo> info = f->Stat();
    out.file = std::move(f);
    if (!info.ok()) {
      out.stat_failed = true;
    } else if (info->has_mod_time) {
      out.mod_time_unix = info->mod_time_unix;
    }
    return out;
  };
  Task<Result<openOutcome>> pending = vt::core::RunBlocking(std::move(open));
  Result<openOutcome> got = co_await std::move(pending);
  if (!got.ok()) co_return got.error();
  if (got->stat_failed) log->Error("Failed to read metadata from file '%v'", path);
  openedFile out;
  out.file = std::move(got->file);
  // Moved only after the log line above has used it.
  out.path = std::move(path);
  out.mod_time_unix = got->mod_time_unix;
  co_return out;
}

namespace {

void SetEachEntry(message::Part& p, const FileMetadata& meta) {
  p.MetaSetMut("path", meta.path);
  p.MetaSetMut("mod_time_unix", meta.mod_time_unix);
  p.MetaSetMut("mod_time", meta.mod_time);
}

// A message of raw bytes alone, with no metadata or error: one that a copy of the carrier
// holding the same bytes stands in for exactly.
bool BareBytes(const message::Part& p) {
  // A message with zero held bytes does not count as bare, so an empty line that reaches
  // SetFileMetadata gets its entries set one by one.
  return p.HeldBytesLen() != 0 && !p.ErrorGet() && !p.HasMetadata();
}

}  // namespace

// The three values are built first and the carrier is filled from them in the body. For example,
// 1709634030 gives the text 2024-03-05T10:20:30Z, and the zero time -62135596800 gives
// 0001-01-01T00:00:00Z.
FileMetadata::FileMetadata(const std::string& p, int64_t mod)
    : path(Value::String(p)),
      mod_time_unix(Value::Int(mod)),
      mod_time(Value::String(value::Timestamp::FromUnix(mod, 0).FormatRFC3339Nano())) {
  SetEachEntry(carrier, *this);
}

void SetFileMetadata(message::Batch& batch, const FileMetadata& meta) {
  (void)batch.Iter([&](size_t, message::Part& p) -> Error {
    // Anything else keeps its own content, error and other metadata, and only the three file
    // entries are written into it.
    if (!BareBytes(p)) {
      SetEachEntry(p, meta);
      return Error();
    }
    // The carrier has no context of the message's own, so that is carried over to the copy.
    message::Part copy = meta.carrier.ShallowCopy().WithContext(p.GetContext());
    // The bytes have to be taken from the old message before the next line replaces it.
    copy.SetBytes(p.AsBytes());
    p = std::move(copy);
    return Error();
  });
}

Task<Error> RemoveDeliveredFile(std::shared_ptr<ifs::FS> fs, std::string path, bool remove,
                                log::ModularPtr log, Error result) {
  // An error in result means the delivery failed: the file stays, and this still returns success
  // because no removal was attempted.
  if (result || !remove) co_return Error();
  auto rm = [fs, path] { return fs->Remove(path); };
  Task<Error> pending = vt::core::RunBlocking(std::move(rm));
  Error err = co_await std::move(pending);
  if (err) log->Error("Failed to delete consumed file '%v': %v", path, err.message());
  co_return err;
}

// The field names declared here are the keys that fileConsumerFromParsed and RunReplayed look up,
// so a rename has to be made in both places.
docs::ComponentSpec FileInputSpec() {
  docs::ComponentSpec s;
  s.Name = "file";
  s.Type = std::string(docs::TypeInput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Local"};
  s.Summary = "Consumes data from files on disk, emitting messages according to a chosen codec.";
  s.Description =
      "### Metadata\n\n"
      "This input adds the following metadata fields to each message:\n\n"
      "```text\n"
      "- path\n"
      "- mod_time_unix\n"
      "- mod_time (RFC3339)\n"
      "```\n\n"
      "You can access these metadata fields using function interpolation.";
  s.Examples = {{"Read a Bunch of CSVs",
                 "If we wished to consume a directory of CSV files as structured documents we "
                 "can use a glob pattern and the `csv` scanner:",
                 "input:\n"
                 "  file:\n"
                 "    paths: [ ./data/*.csv ]\n"
                 "    scanner:\n"
                 "      csv: {}\n"}};
  docs::FieldSpecs fields = {
      docs::FieldString("paths",
                        "A list of paths to consume sequentially. Glob patterns are supported, "
                        "including super globs (double star).")
          .Array(),
  };
  for (docs::FieldSpec& f : codec::DeprecatedCodecFields("lines")) fields.push_back(std::move(f));
  fields.push_back(docs::FieldBool("delete_on_finish",
                                   "Whether to delete input files from the disk once they are "
                                   "fully consumed.")
                       .Advanced()
                       .HasDefault(Value::Bool(false)));
  fields.push_back(AutoReplayNacksField());
  s.Config = docs::FieldComponent().WithChildren(std::move(fields));
  return s;
}

Result<std::shared_ptr<fileConsumer>> fileConsumerFromParsed(const docs::ParsedConfig& conf,
                                                             const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> paths, conf.FieldStringList({"paths"}));
  VT_ASSIGN_OR_RETURN(bool del, conf.FieldBool({"delete_on_finish"}));
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  // Patterns are expanded once, here, so a file created later is not picked up. With b1.txt and
  // b2.txt on disk, the list b*.txt, a.log, b1.txt becomes b1.txt, b2.txt, a.log: a repeated path
  // is kept once, and a pattern without matches adds nothing.
  VT_ASSIGN_OR_RETURN(std::vector<std::string> expanded, filepath::Globs(*fs, paths));
  // An unknown codec fails here, at construction, and not at the first read.
  VT_ASSIGN_OR_RETURN(component::scanner::CreatorPtr ctor,
                      codec::DeprecatedCodecFromParsed(conf, *mgr));
  auto in = std::shared_ptr<fileConsumer>(new fileConsumer());
  in->log_ = mgr->Logger();
  in->fs_ = std::move(fs);
  in->scannerCtor_ = std::move(ctor);
  in->delete_ = del;
  in->paths_ = std::move(expanded);
  return in;
}

// Nothing is opened here: a missing file shows up as an error from ReadBatch, not from Connect.
Task<Error> fileConsumer::Connect(Context) { co_return Error(); }

Task<Result<fileConsumer::scannerInfo>> fileConsumer::getReader() {
  std::string path;
  {
    // The lock ends with this block, so it is not held across the wait for the file to open.
    std::lock_guard<std::mutex> lock(scannerMut_);
    if (scannerInfo_) co_return *scannerInfo_;
    if (paths_.empty()) co_return component::ErrTypeClosed();
    // Copied, not removed: the path leaves the list only once its scanner exists. If opening
    // fails, the next read tries the same path again, and the files after it wait.
    path = paths_.front();
  }
  // Only the reader task opens files, so the head stays in place while this one opens.
  Result<openedFile> opened = co_await OpenListedFile(fs_, path, log_);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<ifs::FS> fs = fs_;
  log::ModularPtr log = log_;
  bool del = delete_;
  // Owns copies of all it needs and does not refer to the consumer, since the last acknowledgement
  // can arrive long after the reads have moved on to another file.
  component::scanner::AckFn on_delivered = [fs, path, del, log](Context,
                                                                Error result) -> Task<Error> {
    return RemoveDeliveredFile(fs, path, del, log, std::move(result));
  };
  int64_t mod = opened->mod_time_unix;
  auto source = std::make_unique<fileSource>(std::move(opened->file));
  Result<component::scanner::ScannerPtr> scanner = scannerCtor_->Create(
      std::move(source), std::move(on_delivered), component::scanner::SourceDetails{path});
  // A creator that fails drops the source, which closes the file.
  if (!scanner.ok()) co_return scanner.error();
  scannerInfo info;
  info.scanner = std::shared_ptr<component::scanner::Scanner>(std::move(*scanner));
  // Null when the scanner lacks this interface. The raw pointer is valid only as long as the
  // shared scanner stored beside it.
  info.immediate = dynamic_cast<impl::scanner::ImmediateScanner*>(info.scanner.get());
  info.meta = std::make_shared<const FileMetadata>(path, mod);
  // Messages made as copies of the carrier in the first place save making each one twice.
  info.stamped = info.immediate != nullptr && info.immediate->MakeMessagesLike(info.meta->carrier);
  {
    std::lock_guard<std::mutex> lock(scannerMut_);
    scannerInfo_ = info;
    current_ = info;
    // Close may have emptied the list while the file was opening, and erasing from an empty vector
    // is undefined.
    if (!paths_.empty()) paths_.erase(paths_.begin());
  }
  log_->Debug("Consuming from file '%v'\n", path);
  co_return info;
}

Task<void> fileConsumer::dropReader(Context ctx) {
  std::shared_ptr<component::scanner::Scanner> scanner;
  {
    std::lock_guard<std::mutex> lock(scannerMut_);
    // Empty when Close got here first; it has then taken on closing the scanner, and nothing is
    // left to do here.
    if (scannerInfo_) scanner = scannerInfo_->scanner;
    scannerInfo_.reset();
    current_.reset();
  }
  if (scanner) (void)co_await scanner->Close(ctx);
}

component::input::ReadResult fileConsumer::ReadOf(const scannerInfo& info,
                                                  component::scanner::NextResult next) {
  if (!info.stamped) SetFileMetadata(next.batch, *info.meta);
  component::input::ReadResult out;
  out.batch = std::move(next.batch);
  out.ack = std::move(next.ack);
  return out;
}

// An empty optional means that the caller has to use ReadBatch, not that the input has ended.
std::optional<Result<component::input::ReadResult>> fileConsumer::ReadBatchNow(const Context&) {
  // The held acknowledgement belongs to an earlier batch, so no later message may overtake it.
  if (heldEmptyAck_) return std::nullopt;
  // The reads' own handle on the file: no lock, and no count taken on the scanner or the
  // metadata, at every message.
  const scannerInfo* info = currentReader();
  if (info == nullptr || info->immediate == nullptr) return std::nullopt;
  component::scanner::NextResult next;
  if (!info->immediate->TryNext(&next)) return std::nullopt;
  if (next.batch.empty()) {
    // An acknowledgement that does nothing needs no wait, so the answer ReadBatch gives for an
    // empty batch can be given at once.
    if (next.ack.IsNoop()) return Result<component::input::ReadResult>(component::ErrTimeout());
    heldEmptyAck_ = std::move(next.ack);
    return std::nullopt;
  }
  return ReadOf(*info, std::move(next));
}

Task<Result<component::input::ReadResult>> fileConsumer::ReadBatch(Context ctx) {
  // A file closed under the reads is let go of by them.
  if (closed_.load(std::memory_order_acquire)) current_.reset();
  if (heldEmptyAck_) {
    component::scanner::AckFn ack = std::move(*heldEmptyAck_);
    // A moved-from optional still counts as set, so without this reset the next read would run the
    // same acknowledgement again.
    heldEmptyAck_.reset();
    (void)co_await ack(ctx, Error());
    co_return component::ErrTimeout();
  }
  // Goes round again only when a file ends. With files a and b, the end of a drops its reader and
  // the next pass opens b; after b the list is empty, and getReader's ErrTypeClosed ends the
  // input.
  for (;;) {
    // The file being read is at hand; only a new one needs the coroutine that opens it.
    std::optional<scannerInfo> info;
    if (const scannerInfo* current = currentReader()) info = *current;
    if (!info) {
      Result<scannerInfo> opened = co_await getReader();
      if (!opened.ok()) co_return opened.error();
      info = std::move(*opened);
    }
    component::scanner::NextResult next;
    // A message cut from the bytes already read needs no wait (and no coroutine of the scanner's).
    if (info->immediate == nullptr || !info->immediate->TryNext(&next)) {
      Result<component::scanner::NextResult> waited = co_await info->scanner->Next(ctx);
      if (!waited.ok()) {
        Error err = waited.error();
        // Once the caller's context is done, a scanner error is taken for a timeout, so the file
        // is not dropped because of it.
        if (ctx.IsDone()) err = component::ErrTimeout();
        // Has to come before dropReader: after a timeout the file stays open and the next read
        // carries on with it.
        if (vt::core::Is(err, component::ErrTimeout())) co_return err;
        co_await dropReader(ctx);
        if (vt::core::Is(err, component::ErrTypeClosed())) continue;
        // The failed file has already left the list, so the read after this error moves on to the
        // next path.
        co_return err;
      }
      next = std::move(*waited);
    }
    // There is nothing to deliver, so the batch is acknowledged as a success here, and the caller
    // is told to try again.
    if (next.batch.empty()) {
      (void)co_await next.ack(ctx, Error());
      co_return component::ErrTimeout();
    }
    co_return ReadOf(*info, std::move(next));
  }
}

// Takes the scanner out under the lock and closes it outside. Clearing the list keeps later reads
// from opening another file, and a second Close finds no scanner and succeeds.
Task<Error> fileConsumer::Close(Context ctx) {
  std::shared_ptr<component::scanner::Scanner> scanner;
  {
    std::lock_guard<std::mutex> lock(scannerMut_);
    if (scannerInfo_) scanner = scannerInfo_->scanner;
    scannerInfo_.reset();
    paths_.clear();
    // Pairs with the acquire loads in ReadBatch and currentReader, which stop using their own copy
    // of the open file once they see it.
    closed_.store(true, std::memory_order_release);
  }
  if (!scanner) co_return Error();
  co_return co_await scanner->Close(ctx);
}

Result<component::input::StreamedPtr> RunReplayed(const std::string& name,
                                                  const docs::ParsedConfig& conf,
                                                  component::input::AsyncPtr in,
                                                  bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  // The replay layer has to wrap the consumer before the asynchronous reader takes it, and the
  // metrics are fetched while mgr is still held, as the next statement moves it away.
  if (replay) in = component::input::AsyncPreserver::New(std::move(in), mgr->Metrics());
  return component::input::StreamedPtr(
      component::input::AsyncReader::New(name, std::move(in), std::move(mgr)));
}

Result<component::input::StreamedPtr> NewFileInput(const docs::ParsedConfig& conf,
                                                   bundle::NewManagementPtr mgr) {
  // Only borrows mgr, which is then moved into RunReplayed.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<fileConsumer> in, fileConsumerFromParsed(conf, mgr));
  return RunReplayed("file", conf, std::move(in), std::move(mgr));
}

}  // namespace morva::impl::io
