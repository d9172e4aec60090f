#pragma once

// The `file` input: reads a fixed list of local files one after the other, in list order, and
// cuts each into messages with a scanner (or a deprecated codec). Every message carries its
// file's path and modification time. With `delete_on_finish` a file is removed once every message
// read from it has been delivered, never before.
//
// Also the pieces the `csv` input shares with it: a byte source over an open file that reads on
// the blocking pool, the file metadata keys, and the removal of a delivered file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/io/read_ahead.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/value/value.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

docs::ComponentSpec FileInputSpec();

// Whole seconds since the Unix epoch of the zero time (year 1, 1 January, 00:00:00 UTC), the
// modification time of a file whose status could not be read.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// A byte source over an open file, read on the blocking pool a large block at a time. The next
// block is read while the scanner takes the current one, so the stream seldom waits for the pool
// and a finished read seldom has to wake it. Close waits for a read in flight, then closes the
// file; a source dropped without Close leaves the file to be closed by whichever of it and its
// read in flight goes last.
class fileSource final : public component::scanner::ReadCloser {
 public:
  static constexpr size_t kBlock = 1 << 20;

  explicit fileSource(std::unique_ptr<ifs::File> f, size_t block = kBlock);
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override;
  vt::core::Task<vt::core::Error> Close() override;

 private:
  // The file, closed when the last of its holders drops it unless closed before.
  struct openFile {
    explicit openFile(std::unique_ptr<ifs::File> file) : f(std::move(file)) {}
    ~openFile() {
      if (!closed) (void)f->Close();
    }
    std::unique_ptr<ifs::File> f;
    bool closed = false;
  };
  std::shared_ptr<openFile> file_;
  ReadAhead ahead_;  // read from the file and not yet handed out, and the read ahead
  bool closed_ = false;
};

// An opened file: the file, its path as listed, and its modification time (the zero time when
// its status could not be read, which is logged).
struct openedFile {
  std::unique_ptr<ifs::File> file;
  std::string path;
  int64_t mod_time_unix = kZeroTimeUnix;
};

// Opens the path for reading through the file system on the blocking pool and reads its status.
vt::core::Task<vt::core::Result<openedFile>> OpenListedFile(std::shared_ptr<ifs::FS> fs,
                                                            std::string path, log::ModularPtr log);

// The metadata every message read from one file carries: `path`, `mod_time_unix` and `mod_time`
// (RFC 3339, whole seconds, UTC), made once per file.
struct FileMetadata {
  FileMetadata(const std::string& path, int64_t mod_time_unix);
  value::Value path;
  value::Value mod_time_unix;
  value::Value mod_time;
  // An empty message holding just these entries: messages of raw bytes without metadata of their
  // own become copies of it, sharing its map until one of them changes it.
  message::Part carrier;
};

// Sets the file's metadata on every message.
void SetFileMetadata(message::Batch& batch, const FileMetadata& meta);

// The delivery result of a whole file: removes it when the result is a success and removal was
// asked for; returns (and logs) the removal error.
vt::core::Task<vt::core::Error> RemoveDeliveredFile(std::shared_ptr<ifs::FS> fs, std::string path,
                                                    bool remove, log::ModularPtr log,
                                                    vt::core::Error result);

using component::input::AutoReplayNacksField;

// The reader run by the asynchronous reader under the name, behind the nack replay when
// `auto_replay_nacks` is true.
vt::core::Result<component::input::StreamedPtr> RunReplayed(const std::string& name,
                                                            const docs::ParsedConfig& conf,
                                                            component::input::AsyncPtr in,
                                                            bundle::NewManagementPtr mgr);

class fileConsumer final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  // A message the open file's scanner has cut from the bytes already read; nothing when it has
  // none, when no file is open or when its scanner cannot tell without a wait.
  std::optional<vt::core::Result<component::input::ReadResult>> ReadBatchNow(
      const vt::core::Context& ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<fileConsumer>> fileConsumerFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagementPtr&);

  struct scannerInfo {
    std::shared_ptr<component::scanner::Scanner> scanner;
    std::shared_ptr<const FileMetadata> meta;  // of the path as listed
    // The scanner's way to hand over a message cut from bytes already read without a wait, when
    // it has one.
    impl::scanner::ImmediateScanner* immediate = nullptr;
    // The scanner makes its messages as copies of the metadata's carrier, so they need nothing
    // more.
    bool stamped = false;
  };

  // The file being read, if one is open, through the reads' own copy of it (valid until the
  // read that opens or drops the next file); nothing once Close has come.
  const scannerInfo* currentReader() const {
    if (closed_.load(std::memory_order_acquire) || !current_) return nullptr;
    return &*current_;
  }
  // The file being read, opening the next one when none is; ErrTypeClosed once the list is out.
  vt::core::Task<vt::core::Result<scannerInfo>> getReader();
  // Closes the current file's scanner and forgets the file.
  vt::core::Task<void> dropReader(vt::core::Context ctx);
  // The read a batch the scanner gave makes: the batch with the file's metadata.
  static component::input::ReadResult ReadOf(const scannerInfo& info,
                                             component::scanner::NextResult next);

  // The acknowledgement of an empty batch met by ReadBatchNow, which cannot wait for it: the
  // next ReadBatch waits for it first, as it would have. Touched only by reads, which never
  // overlap.
  std::optional<component::scanner::AckFn> heldEmptyAck_;

  log::ModularPtr log_;
  std::shared_ptr<ifs::FS> fs_;
  component::scanner::CreatorPtr scannerCtor_;
  bool delete_ = false;

  std::mutex scannerMut_;
  std::vector<std::string> paths_;  // not yet opened; the head is the next file
  std::optional<scannerInfo> scannerInfo_;
  // scannerInfo_ as the reads keep it for themselves: set and reset by them alone (under the
  // lock, with scannerInfo_), so they read it without one. Close, which may come while a read
  // runs, leaves it to the reads (it keeps the scanner alive under a read in flight, as a copy
  // of scannerInfo_ would) and sets closed_.
  std::optional<scannerInfo> current_;
  std::atomic<bool> closed_{false};
};

vt::core::Result<std::shared_ptr<fileConsumer>> fileConsumerFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

// The input with the nack replay `auto_replay_nacks` asks for, in the asynchronous reader.
vt::core::Result<component::input::StreamedPtr> NewFileInput(const docs::ParsedConfig& conf,
                                                             bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
