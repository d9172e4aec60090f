#pragma once

// The process's own standard streams as a stream's ends: the `stdin` input cuts the bytes piped
// into the process into messages with a scanner and ends when standard input ends; the `stdout`
// output prints each message framed by a writer codec. Neither closes the stream it uses.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/codec/writer.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/io/read_ahead.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "pkg/core/event.h"
#include "pkg/core/registration.h"

namespace morva::impl::io {

docs::ComponentSpec StdinInputSpec();
docs::ComponentSpec StdoutOutputSpec();

// A byte source over a file descriptor that is read on the blocking pool, up to kReadBlock bytes
// at a time, and never closed. A read waiting for data gives up with ErrTimeout once the source is
// cancelled, so no pool thread stays behind a stream that has stopped. A regular file has its
// next block read while the current one is handed out; a pipe or a terminal is read only when
// its reader asks, so nothing is taken from it that the stream did not want and no read of it
// waits for data that nobody asked for.
class fdSource final : public component::scanner::ReadCloser {
 public:
  // What one read asks for: a trip to the blocking pool costs the executor thread a hand-over
  // and a wake-up each way, so a file redirected to standard input goes in few large reads
  // (a pipe hands out no more than it holds, whatever is asked).
  static constexpr size_t kReadBlock = 512 * 1024;

  explicit fdSource(int fd);
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override;
  vt::core::Task<vt::core::Error> Close() override { co_return vt::core::Error(); }
  // Shared with whoever cancels waiting reads.
  std::shared_ptr<std::atomic<bool>> cancelled() const { return cancelled_; }

 private:
  int fd_;
  bool regular_ = false;  // a regular file, read ahead
  std::shared_ptr<std::atomic<bool>> cancelled_;
  ReadAhead ahead_;  // read from the descriptor and not yet handed out
};

class stdinConsumer final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  // A message the scanner has cut from the bytes already read, without a coroutine.
  std::optional<vt::core::Result<component::input::ReadResult>> ReadBatchNow(
      const vt::core::Context& ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  // What a read gives once the scanner has answered for the message (its answer awaited, and
  // its result dropped: delivery results never reach the scanner).
  static vt::core::Result<component::input::ReadResult> ReadOf(message::Batch batch);

  friend vt::core::Result<std::shared_ptr<stdinConsumer>> newStdinConsumerFromParsed(
      const docs::ParsedConfig&, const bundle::NewManagement&, int);
  component::scanner::ScannerPtr scanner_;
  // The scanner's way to a message already at hand, when it has one (not every scanner does).
  impl::scanner::ImmediateScanner* immediate_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  // The end of the context the last read came with, and the registration that cancels waiting
  // reads when it fires: kept from read to read while the context stays the same, as it does
  // for the reader's whole life, so that a message read costs no registration of its own.
  std::optional<vt::core::Event> watched_;
  vt::core::Registration on_done_;
  bool closed_ = false;
  // A message taken at once whose answer to the scanner had to wait: the next ReadBatch awaits
  // that answer (the task, then the function it may use) and gives the message.
  struct Held {
    component::scanner::NextResult next;
    vt::core::Task<vt::core::Error> answer;
  };
  std::optional<Held> held_;
};

// One scanner over the descriptor (standard input unless a test gives another), created now.
vt::core::Result<std::shared_ptr<stdinConsumer>> newStdinConsumerFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr, int fd = 0);

class stdoutWriter final : public component::output::AsyncSink {
 public:
  stdoutWriter(codec::SuffixFn suffix, int fd);
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  // The batch's messages, each with its suffix, go out in one write call.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  // Without a write that must not wait: whether a write of len bytes returns at once: a pipe or
  // socket with room for it (at most PIPE_BUF bytes, once poll says it is writable) or the null
  // device. Other writes (files, terminals) go to the blocking pool.
  bool writesAtOnce(size_t len) const;
  // Writes as much of the vector as the descriptor takes without waiting, adding it to *wrote: 0
  // or the errno that stopped it. A descriptor that refuses such writes is written the waiting
  // way from then on (nowait_ cleared), and that is no error.
  int writeNowait(struct iovec* at, int left, size_t* wrote);
  // Writes text: first as much as the descriptor takes without waiting where it can be asked so,
  // the rest on the blocking pool; 0 or the errno.
  vt::core::Task<int> writeOut(std::shared_ptr<std::string> text);

  codec::SuffixFn suffixFn_;
  int fd_;
  bool pipe_ = false;
  bool null_ = false;
  // A pipe or socket that takes writes which must not wait (a per-write flag, so the
  // descriptor's own flags, shared with other processes, stay as they are); cleared for good
  // the first time the descriptor refuses one.
  bool nowait_ = false;
};

vt::core::Result<std::shared_ptr<stdoutWriter>> newStdoutWriterFromParsed(
    const docs::ParsedConfig& conf, int fd = 1);

// The input with the nack replay `auto_replay_nacks` asks for, in the asynchronous reader.
vt::core::Result<component::input::StreamedPtr> NewStdinInput(const docs::ParsedConfig& conf,
                                                              bundle::NewManagementPtr mgr);
// The output with one write in flight, carrying every message that arrived while the last was
// busy. Warns when logs also go to standard output.
vt::core::Result<component::output::StreamedPtr> NewStdoutOutput(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
