#include "morva/internal/impl/io/stdio.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/codec/deprecated.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/io/coalesce.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/log/output.h"
#include "pkg/core/executor.h"
#include "pkg/core/fileio.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// How long one wait for data lasts before the cancellation flag is looked at again.
constexpr int kPollMillis = 50;

// The outcome of one blocking read: bytes read, or an errno value, or cancelled.
struct FdRead {
  ssize_t got = 0;
  int err = 0;
  bool cancelled = false;
};

FdRead ReadWhenReady(int fd, char* buf, size_t n, const std::atomic<bool>& cancelled) {
  FdRead out;
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) {
      out.cancelled = true;
      return out;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) {
      out.err = errno;
      return out;
    }
    if (ready <= 0) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      out.err = errno;
      return out;
    }
    out.got = got;
    return out;
  }
}

// Advances the vector past `done` bytes written: the number of entries left.
int Advance(struct iovec*& at, int left, size_t done) {
  while (left > 0 && done >= at->iov_len) {
    done -= at->iov_len;
    ++at;
    --left;
  }
  if (left > 0) {
    at->iov_base = static_cast<char*>(at->iov_base) + done;
    at->iov_len -= done;
  }
  return left;
}

// Writes the message and its suffix in one call where the system takes them whole, going on
// where a short write stopped: 0 or the errno.
int WriteWithSuffix(int fd, std::string_view msg, std::string_view suffix) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>(msg.data());
  iov[0].iov_len = msg.size();
  iov[1].iov_base = const_cast<char*>(suffix.data());
  iov[1].iov_len = suffix.size();
  struct iovec* at = iov;
  int left = suffix.empty() ? 1 : 2;
  while (left > 0) {
    ssize_t n = ::writev(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    left = Advance(at, left, static_cast<size_t>(n));
  }
  return 0;
}

// What a write that must not wait managed: the bytes it wrote (all, some or none), or the errno
// that stopped it for a reason other than a full descriptor.
struct NowaitWrite {
  size_t wrote = 0;
  int err = 0;
};

// Writes as much of the vector as the descriptor takes without waiting, from the current file
// position and without changing the descriptor's flags (which other processes may share).
// Refused(err) tells that the descriptor (or the kernel) cannot be asked not to wait.
NowaitWrite WriteNowait(int fd, struct iovec* at, int left) {
  NowaitWrite out;
  while (left > 0) {
    ssize_t n = ::pwritev2(fd, at, left, -1, RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) out.err = errno;
      return out;
    }
    out.wrote += static_cast<size_t>(n);
    left = Advance(at, left, static_cast<size_t>(n));
  }
  return out;
}

bool Refused(int err) { return err == EOPNOTSUPP || err == ENOSYS; }

docs::ComponentSpec LocalSpec(std::string name, std::string type, std::string summary,
                              docs::FieldSpec config) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Local"};
  s.Summary = std::move(summary);
  s.Config = std::move(config);
  return s;
}

}  // namespace

fdSource::fdSource(int fd)
    : fd_(fd), cancelled_(std::make_shared<std::atomic<bool>>(false)), ahead_(kReadBlock) {
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Task<Result<size_t>> fdSource::Read(char* buf, size_t n) {
  if (ahead_.empty()) {
    int fd = fd_;
    std::shared_ptr<std::atomic<bool>> cancelled = cancelled_;
    auto read = [fd, cancelled](char* data, size_t len) -> Result<size_t> {
      FdRead r = ReadWhenReady(fd, data, len, *cancelled);
      if (r.cancelled) return component::ErrTimeout();
      if (r.err != 0) return vt::core::Errorf("read standard input: %v", std::strerror(r.err));
      return static_cast<size_t>(r.got);
    };
    Task<Result<size_t>> filled =
        ahead_.Fill(vt::core::Executor::Default().blocking_pool(), std::move(read), regular_);
    Result<size_t> got = co_await std::move(filled);
    if (!got.ok()) co_return got.error();
  }
  co_return ahead_.Take(buf, n);
}

docs::ComponentSpec StdinInputSpec() {
  docs::FieldSpecs fields = codec::DeprecatedCodecFields("lines");
  fields.push_back(component::input::AutoReplayNacksField());
  return LocalSpec("stdin", std::string(docs::TypeInput),
                   "Consumes data piped to stdin, chopping it into individual messages according "
                   "to the specified scanner.",
                   docs::FieldComponent().WithChildren(std::move(fields)));
}

docs::ComponentSpec StdoutOutputSpec() {
  return LocalSpec(
      "stdout", std::string(docs::TypeOutput),
      "Prints messages to stdout as a continuous stream of data.",
      docs::FieldComponent().WithChildren({
          codec::NewWriterDocs("codec").HasDefault(Value::String("lines")).AtVersion("1.0.0"),
      }));
}

Result<std::shared_ptr<stdinConsumer>> newStdinConsumerFromParsed(const docs::ParsedConfig& conf,
                                                                  const bundle::NewManagement& mgr,
                                                                  int fd) {
  VT_ASSIGN_OR_RETURN(codec::DeprecatedFallbackCodecPtr creator,
                      codec::DeprecatedCodecFromParsed(conf, mgr));
  auto source = std::make_unique<fdSource>(fd);
  std::shared_ptr<std::atomic<bool>> cancelled = source->cancelled();
  VT_ASSIGN_OR_RETURN(
      component::scanner::ScannerPtr scanner,
      creator->Create(std::move(source), message::NoopAck, component::scanner::SourceDetails{}));
  auto in = std::shared_ptr<stdinConsumer>(new stdinConsumer());
  in->immediate_ = dynamic_cast<impl::scanner::ImmediateScanner*>(scanner.get());
  in->scanner_ = std::move(scanner);
  in->cancelled_ = std::move(cancelled);
  return in;
}

Task<Error> stdinConsumer::Connect(Context) { co_return Error(); }

Result<component::input::ReadResult> stdinConsumer::ReadOf(message::Batch batch) {
  if (batch.empty()) return component::ErrTimeout();
  component::input::ReadResult out;
  out.batch = std::move(batch);
  out.ack = message::NoopAck;
  return out;
}

std::optional<Result<component::input::ReadResult>> stdinConsumer::ReadBatchNow(
    const Context& ctx) {
  if (immediate_ == nullptr || held_) return std::nullopt;
  component::scanner::NextResult next;
  if (!immediate_->TryNext(&next)) return std::nullopt;
  if (next.ack.IsNoop()) return ReadOf(std::move(next.batch));
  // Started where it stays: the answer's task may use the function until it completes.
  Held& held = held_.emplace();
  held.next = std::move(next);
  message::AckStart answered = held.next.ack.Start(ctx, Error());
  if (answered.now) {
    message::Batch batch = std::move(held.next.batch);
    held_.reset();
    return ReadOf(std::move(batch));
  }
  held.answer = std::move(answered.task);
  return std::nullopt;
}

Task<Result<component::input::ReadResult>> stdinConsumer::ReadBatch(Context ctx) {
  if (held_) {
    (void)co_await std::move(held_->answer);
    message::Batch batch = std::move(held_->next.batch);
    held_.reset();
    co_return ReadOf(std::move(batch));
  }
  component::scanner::NextResult next;
  // A message cut from the bytes already read needs no wait, so nothing to give up on.
  if (immediate_ == nullptr || !immediate_->TryNext(&next)) {
    // A read still waiting when the reader's context ends gives up, so a stop never waits on
    // data that may not come.
    vt::core::Event done = ctx.Done();
    if (!watched_ || !watched_->SameAs(done)) {
      on_done_.Reset();
      std::shared_ptr<std::atomic<bool>> cancelled = cancelled_;
      on_done_ = ctx.OnDone([cancelled] { cancelled->store(true); });
      watched_ = std::move(done);
    }
    // Cleared for this read unless the context has ended already: the registration fired once
    // and will not again, so the flag is set anew here.
    cancelled_->store(false);
    if (ctx.IsDone()) cancelled_->store(true);
    Result<component::scanner::NextResult> waited = co_await scanner_->Next(ctx);
    if (!waited.ok()) {
      Error err = waited.error();
      if (ctx.IsDone()) err = component::ErrTimeout();
      if (!vt::core::Is(err, component::ErrTimeout()) && !closed_) {
        closed_ = true;
        (void)co_await scanner_->Close(ctx);
      }
      co_return err;
    }
    next = std::move(*waited);
  }
  // Delivery results never reach the scanner: rejected messages are replayed by the wrapper or
  // dropped.
  if (!next.ack.IsNoop()) (void)co_await next.ack(ctx, Error());
  co_return ReadOf(std::move(next.batch));
}

Task<Error> stdinConsumer::Close(Context ctx) {
  if (closed_) co_return Error();
  closed_ = true;
  co_return co_await scanner_->Close(ctx);
}

Result<std::shared_ptr<stdoutWriter>> newStdoutWriterFromParsed(const docs::ParsedConfig& conf,
                                                                int fd) {
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"codec"}));
  VT_ASSIGN_OR_RETURN(codec::Writer w, codec::GetWriter(name));
  return std::make_shared<stdoutWriter>(std::move(w.suffix), fd);
}

stdoutWriter::stdoutWriter(codec::SuffixFn suffix, int fd) : suffixFn_(std::move(suffix)), fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    pipe_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    nowait_ = pipe_;
    null_ = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
  }
}

bool stdoutWriter::writesAtOnce(size_t len) const {
  if (null_) return true;
  if (!pipe_ || len > PIPE_BUF) return false;
  struct pollfd p {
    fd_, POLLOUT, 0
  };
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

Task<Error> stdoutWriter::Connect(Context) { co_return Error(); }
Task<Error> stdoutWriter::Close(Context) { co_return Error(); }

int stdoutWriter::writeNowait(struct iovec* at, int left, size_t* wrote) {
  NowaitWrite w = WriteNowait(fd_, at, left);
  *wrote += w.wrote;
  if (Refused(w.err)) {
    nowait_ = false;
    return 0;
  }
  return w.err;
}

Task<int> stdoutWriter::writeOut(std::shared_ptr<std::string> text) {
  size_t from = 0;
  if (text->empty()) co_return 0;
  if (nowait_) {
    struct iovec iov {
      text->data(), text->size()
    };
    if (int err = writeNowait(&iov, 1, &from)) co_return err;
    if (from == text->size()) co_return 0;
  }
  if (!nowait_ && writesAtOnce(text->size() - from)) {
    co_return vt::core::WriteFully(fd_, text->data() + from, text->size() - from);
  }
  // The descriptor is full (or may block): the rest waits on the pool, and nothing after it is
  // written before it is.
  int fd = fd_;
  auto write = [fd, text, from] {
    return vt::core::WriteFully(fd, text->data() + from, text->size() - from);
  };
  Task<int> pending = vt::core::RunBlocking(std::move(write));
  co_return co_await std::move(pending);
}

Task<Error> stdoutWriter::WriteBatch(Context, message::Batch batch) {
  if (batch.Len() == 1) {
    // A structured value without a serialised form is an error, not a message of no bytes.
    Result<value::Bytes> checked = batch.At(0).AsBytesChecked();
    if (!checked.ok()) {
      co_return vt::core::Errorf("write standard output: %v", checked.error().message());
    }
    value::Bytes raw = std::move(*checked);
    std::pair<std::string_view, bool> suffix = suffixFn_(raw.view());
    if (!suffix.second) suffix.first = std::string_view();
    const size_t len = raw.view().size() + suffix.first.size();
    size_t wrote = 0;
    if (nowait_) {
      // Straight from the message's own bytes, as far as the descriptor takes them now.
      struct iovec iov[2];
      iov[0].iov_base = const_cast<char*>(raw.view().data());
      iov[0].iov_len = raw.view().size();
      iov[1].iov_base = const_cast<char*>(suffix.first.data());
      iov[1].iov_len = suffix.first.size();
      if (int err = writeNowait(iov, suffix.first.empty() ? 1 : 2, &wrote)) {
        co_return vt::core::Errorf("write standard output: %v", std::strerror(err));
      }
      if (wrote == len) co_return Error();
    }
    if (wrote == 0 && !nowait_ && writesAtOnce(len)) {
      // Straight from the message's own bytes: nothing is copied for a write that returns at once.
      int err = WriteWithSuffix(fd_, raw.view(), suffix.first);
      if (err != 0) co_return vt::core::Errorf("write standard output: %v", std::strerror(err));
      co_return Error();
    }
    if (wrote > 0) {
      // What the descriptor did not take yet, copied for the pool's thread.
      auto rest = std::make_shared<std::string>();
      std::string_view msg = raw.view();
      try {
        if (wrote < msg.size()) {
          rest->append(msg.substr(wrote));
          rest->append(suffix.first);
        } else {
          rest->append(suffix.first.substr(wrote - msg.size()));
        }
      } catch (const std::bad_alloc&) {
        co_return vt::core::Errorf("write standard output: out of memory");
      }
      Task<int> pending = writeOut(std::move(rest));
      int err = co_await std::move(pending);
      if (err != 0) co_return vt::core::Errorf("write standard output: %v", std::strerror(err));
      co_return Error();
    }
  }
  // The messages gathered while the last write was busy go out together, a piece of about
  // kGatheredWriteBytes per write, from a copy the pool's thread owns (it may outlive this
  // call's frame).
  for (size_t i = 0; i < batch.Len();) {
    auto text = std::make_shared<std::string>();
    Result<size_t> next = AppendFramed(batch, i, suffixFn_, *text);
    if (!next.ok()) co_return vt::core::Errorf("write standard output: %v", next.error().message());
    i = *next;
    Task<int> pending = writeOut(std::move(text));
    int err = co_await std::move(pending);
    if (err != 0) co_return vt::core::Errorf("write standard output: %v", std::strerror(err));
  }
  co_return Error();
}

Result<component::input::StreamedPtr> NewStdinInput(const docs::ParsedConfig& conf,
                                                    bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<stdinConsumer> in, newStdinConsumerFromParsed(conf, *mgr));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  component::input::AsyncPtr async = in;
  if (replay) async = component::input::AsyncPreserver::New(async, mgr->Metrics());
  return component::input::StreamedPtr(
      component::input::AsyncReader::New("stdin", std::move(async), std::move(mgr)));
}

Result<component::output::StreamedPtr> NewStdoutOutput(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<stdoutWriter> w, newStdoutWriterFromParsed(conf));
  if (log::LogsGoToStdout()) {
    mgr->Logger()->Warn(
        "Logs are also written to stdout, so log lines may appear between the messages this "
        "output prints; set logger.file.path to keep them apart");
  }
  // One write in flight; what arrives meanwhile is written together with the next one.
  return component::output::StreamedPtr(
      Coalescer::New(component::output::NewAsyncWriter("stdout", 1, std::move(w), std::move(mgr))));
}

}  // namespace morva::impl::io
