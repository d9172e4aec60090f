#pragma once

// The `file` output: each message goes to a local file whose path is computed from the message.
// The writer codec frames the bytes and decides whether a file stays open and is appended to
// (every codec but `all-bytes`) or is rewritten whole for every message. At most one file is
// open at a time; a new path closes the previous file first. A write is acknowledged only once
// its bytes are synced, and a file or directory it created has its entry synced too. A write
// that fails is cut back to the last synced end of the file, so its retry leaves no torn line. The
// messages of one batch are written in order and share a sync (and, where they follow each
// other into one file, a write), so a batched stream pays one sync per batch, not per message.
//
// Files are opened without following a symbolic link at the last element of the path, so a
// link planted where an output file will be created is refused rather than written through. A
// path computed from message data that holds a NUL byte fails that write. One that leaves the
// directory of the path's fixed part (the text before its first interpolation) is written, and
// the first such path is logged as a warning: message data is then choosing where files go.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/codec/writer.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/tarquish/field/expression.h"

namespace morva::impl::io {

docs::ComponentSpec FileOutputSpec();

struct fileOutputConfig {
  tarquish::field::ExpressionPtr path;
  std::string path_text;
  std::string codec;
};

// "failed to parse interpolated field '%v': %v" for a bad path.
vt::core::Result<fileOutputConfig> fileOutputConfigFromParsed(const docs::ParsedConfig& conf,
                                                              const tarquish::Environment& env);

class fileWriter final : public component::output::AsyncSink {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  // Writes every message of the batch in order and syncs once. Each message's path is computed
  // from that message alone, as if it came in a batch of its own. A message whose path cannot be
  // computed, or whose structured value cannot be serialised, fails alone; a write, close or sync
  // failure fails every message not yet synced. A batch of one gets the error itself, a larger one
  // a batch error naming what failed.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<fileWriter>> newFileWriter(fileOutputConfig conf,
                                                                     std::shared_ptr<ifs::FS> fs,
                                                                     log::ModularPtr log);
  fileWriter() = default;
  struct Pending {
    size_t index;  // in the batch
    // Cleaned; messages that follow each other to one path share it.
    std::shared_ptr<const std::string> path;
    value::Bytes bytes;
  };
  // Blocking file work; runs on the blocking pool under handleMut_. WriteAll returns how many
  // leading entries are synced, and the failure that stopped it.
  std::pair<size_t, vt::core::Error> WriteAll(const std::vector<Pending>& ms);
  vt::core::Error OpenHandle(const std::string& path);
  // Lists a directory whose new entry is not yet synced, and syncs those listed.
  void NoteUnsyncedDir(const std::string& dir);
  vt::core::Error SyncDirs();
  vt::core::Error SyncHandle(std::string& buffered);
  // Writes what is buffered to the open file; a failure cuts the file back to durableSize_.
  vt::core::Error WriteHandle(std::string& buffered);
  void NoteDurableSize();
  void Frame(std::string& out, std::string_view data) const;
  vt::core::Error CloseHandle();

  tarquish::field::ExpressionPtr path_;
  // The cleaned directory of the text before the path's first interpolation; paths computed
  // from messages are expected to stay under it.
  std::string static_dir_;
  std::atomic<bool> warned_{false};  // a path leaving static_dir_ has been logged
  log::ModularPtr log_;
  codec::SuffixFn suffixFn_;
  bool appendMode_ = true;
  std::shared_ptr<ifs::FS> fs_;

  std::mutex handleMut_;
  std::string handlePath_;             // guarded by handleMut_
  std::unique_ptr<ifs::File> handle_;  // guarded by handleMut_
  // The size of the open file when it was opened or last synced, -1 when unknown: where a
  // failed write is cut back to. Guarded by handleMut_.
  int64_t durableSize_ = -1;
  // Directories holding an entry this writer created whose sync failed or was not reached yet,
  // oldest first: synced by the next opening, before any write is acknowledged. Guarded by
  // handleMut_.
  std::vector<std::string> unsyncedDirs_;
};

// The codec's error fails it ("codec was not recognised: %v", "custom delimiter codec requires a
// non-empty delimiter").
vt::core::Result<std::shared_ptr<fileWriter>> newFileWriter(fileOutputConfig conf,
                                                            std::shared_ptr<ifs::FS> fs,
                                                            log::ModularPtr log);

// The output with one batch in flight, through the handle's file system; the messages that
// arrive while it is busy are written (and synced) together as the next batch.
vt::core::Result<component::output::StreamedPtr> NewFileOutput(const docs::ParsedConfig& conf,
                                                               bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
