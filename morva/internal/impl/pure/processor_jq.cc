/*
 * Runs jq programs on messages in separate worker processes, so that a run's memory use and time
 * can be bounded from outside. jqProc encodes the document and its metadata as JSON, takes a
 * worker from WorkerPool and awaits RunOnWorker, which exchanges length-prefixed frames over a
 * socket pair. A worker is given the program once, before its first input, and then serves one run
 * at a time. After a run it returns to the pool if it is still usable, even when the program
 * itself reported an error; after a failure of the worker it is killed. The JSON results become
 * the new message, or no message when there are none.
 */
#include "morva/internal/impl/pure/processor_jq.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/io/direct_io.h"
#include "morva/internal/impl/io/process_runner.h"
#include "morva/internal/impl/pure/jq/worker.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"
#include "morva/internal/impl/pure/processor_jmespath.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

extern char** environ;

namespace morva::impl::pure {

namespace {

namespace asio = boost::asio;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Used in the deadline error. Whole seconds are shortened, so 10000 ms reads "10s" and 1500 ms
// reads "1500ms".
std::string DurationText(vt::core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// One worker process and the connection to it: one end of a socket pair, so that writing to a
// worker that has gone fails with an error instead of raising SIGPIPE in this process.
class Worker {
 public:
  Worker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  // Closes the descriptor through the socket once that owns it, or directly if Bind did not take
  // it over; fd_ is -1 in the first case, so it is not closed twice.
  ~Worker() {
    sock_.reset();
    if (fd_ >= 0) close(fd_);
    Kill();
    // The process ends at once on SIGKILL; it is collected without holding a thread.
    io::ReapInBackground(pid_);
  }
  // Not copyable: a copy would close the same descriptor and reap the same process a second time.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The pid still belongs to this worker whenever this runs, because reaping is started only by
  // the destructor, after its own call, and a killed process keeps its pid until it is reaped.
  void Kill() { kill(pid_, SIGKILL); }
  // Atomic because the deadline timer sets it and the run reads it, possibly on different threads.
  std::atomic<bool> timed_out{false};
  // True once the worker has accepted the program, so that later runs go straight to their input.
  bool started = false;

  // The socket, bound to the executor of the first task that uses the worker.
  void Bind(const asio::any_io_executor& ex) {
    // A reused worker keeps the socket it was first given.
    if (sock_) return;
    sock_ = std::make_unique<asio::local::stream_protocol::socket>(ex);
    boost::system::error_code ec;
    sock_->assign(asio::local::stream_protocol(), fd_, ec);
    if (!ec) fd_ = -1;              // owned by the socket now
    sock_->non_blocking(true, ec);  // read and written straight while it has data or room
  }
  asio::local::stream_protocol::socket& to() { return *sock_; }
  asio::local::stream_protocol::socket& from() { return *sock_; }
  // What the worker wrote that no frame has taken yet: in[in_at..]; reads land in `chunk` first.
  std::string in;
  // Advancing an offset instead of erasing the front saves moving the remaining bytes for each
  // small frame.
  size_t in_at = 0;
  std::vector<char> chunk = std::vector<char>(size_t{64} << 10);

 private:
  pid_t pid_;
  int fd_;
  std::unique_ptr<asio::local::stream_protocol::socket> sock_;
};
using WorkerPtr = std::shared_ptr<Worker>;

// Lays out a frame as one type byte, four length bytes with the highest first, then the payload. A
// payload of 258 bytes gets the length bytes 0, 0, 1, 2, and the frame is 263 bytes long.
// ReadFrame reads the same layout back.
std::string Frame(char type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = type;
  const auto n = static_cast<uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  f.append(payload);
  return f;
}

// Same byte order as the length in a frame.
void PutU32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

struct Reply {
  char type = 0;
  std::string payload;
};

// Fills the worker's input to `want` bytes from the socket, waiting only when it holds nothing.
Task<Error> Fill(WorkerPtr w, size_t want) {
  std::string& in = w->in;
  // The buffer is reset only when it has been fully consumed; otherwise bytes of a frame that
  // arrived early would be lost.
  if (w->in_at > 0 && w->in_at == in.size()) {
    in.clear();
    w->in_at = 0;
    // A large answer's room is not kept by an idle worker.
    if (in.capacity() > (size_t{1} << 20)) in.shrink_to_fit();
  }
  while (in.size() - w->in_at < want) {
    Result<size_t> got = co_await io::ReadSomeNow(w->from(), w->chunk.data(), w->chunk.size());
    if (!got.ok()) co_return Error("jq worker closed its output: " + got.error().message());
    if (*got == 0) co_return Error("jq worker closed its output: End of file");
    in.append(w->chunk.data(), *got);
  }
  co_return Error();
}

// Asks for the 5 header bytes, then for header and payload together. Length bytes 0, 0, 1, 4 mean
// 260, so the second call wants 265 bytes in the buffer. in_at moves only when the frame is
// complete, which is why the second count includes the header again.
Task<Result<Reply>> ReadFrame(WorkerPtr w) {
  if (Error err = co_await Fill(w, 5)) co_return err;
  const auto* head = reinterpret_cast<const unsigned char*>(w->in.data() + w->in_at);
  Reply r;
  r.type = static_cast<char>(head[0]);
  // The bytes are read as unsigned, since a signed char of 0x80 or more would spread its sign into
  // the higher bits. The length is taken out before the next Fill, which may reallocate the buffer
  // and leave `head` dangling.
  const uint32_t len = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) |
                       (uint32_t{head[3]} << 8) | uint32_t{head[4]};
  // Checked before the payload is awaited, so a wrong length cannot make this process buffer up to
  // 4 GiB.
  if (len > jq::kMaxFrameBytes) co_return Error("jq worker sent an oversized frame");
  if (Error err = co_await Fill(w, 5 + size_t{len})) co_return err;
  r.payload.assign(w->in, w->in_at + 5, len);
  w->in_at += 5 + size_t{len};
  co_return r;
}

// The frame is taken by value so that the coroutine owns the bytes while the write is suspended.
Task<Error> WriteFrame(WorkerPtr w, std::string frame) {
  if (Error err = co_await io::WriteAllNow(w->to(), frame)) {
    co_return Error("jq worker closed its input: " + err.message());
  }
  co_return Error();
}

// Owns the program, the limits and the idle workers of one processor. Workers in use belong to
// their run and are not listed here, so there may be more of them than limits_.idle_workers. The
// clock is held by reference and has to outlive the pool.
class WorkerPool {
 public:
  WorkerPool(std::string program, JQLimits limits, JQWorkerCommand cmd, vt::core::Clock& clock)
      : program_(std::move(program)), limits_(limits), cmd_(std::move(cmd)), clock_(clock) {
    // By convention the first argument is the path of the executable itself; the configured
    // arguments follow.
    argv_.push_back(cmd_.exe);
    for (const std::string& a : cmd_.args) argv_.push_back(a);
    // The environment other children get: a program reads it through `$ENV` and `env`, so the
    // process's secrets stay out of it.
    for (std::string& e : io::ChildEnvironment()) {
      // An inherited value is left out so that the one added below, in builds that need it, is the
      // only one.
      if (e.rfind("ASAN_OPTIONS=", 0) != 0) env_.push_back(std::move(e));
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers reserve far more address space than RLIMIT_AS would allow: the address
    // sanitizer's resident-memory limit stands in (the thread sanitizer has none).
    env_.push_back("ASAN_OPTIONS=detect_leaks=0:hard_rss_limit_mb=" +
                   std::to_string(limits_.memory_bytes >> 20));
#endif
  }

  const JQLimits& limits() const { return limits_; }
  const std::string& exe() const { return cmd_.exe; }
  vt::core::Clock& clock() { return clock_; }
  const std::string& program() const { return program_; }

  // An idle worker, or a new one (not yet given its program).
  Result<WorkerPtr> Acquire() {
    {
      // The lock covers the list alone, so starting a process does not hold up other runs. The
      // worker released last is taken first.
      std::lock_guard<std::mutex> l(mu_);
      if (!idle_.empty()) {
        WorkerPtr w = std::move(idle_.back());
        idle_.pop_back();
        return w;
      }
    }
    return Spawn();
  }

  // Expects a worker whose last run was read to its end, since leftover frames would be taken for
  // the next run's answer. When the idle list is full the worker is not stored, and dropping the
  // last reference to it ends its process.
  void Release(WorkerPtr w) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() < limits_.idle_workers) idle_.push_back(std::move(w));
  }

 private:
  // Starts a process with one end of a socket pair as both its standard input and output. A
  // failing exec is not seen here: the child exits and its end closes, so the first run on this
  // worker fails instead.
  Result<WorkerPtr> Spawn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Error("jq worker: socketpair: " + std::string(strerror(errno)));
    }
    // The argument and environment arrays are built before the fork, because allocating memory is
    // not allowed in the child of a process with threads. They point into the pool's own strings,
    // which do not change after construction.
    std::vector<char*> argv;
    for (std::string& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The worker's diagnostics (and jq's `stderr`) go nowhere: this process's standard error may
    // carry its own log.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    rlimit lim{static_cast<rlim_t>(limits_.memory_bytes),
               static_cast<rlim_t>(limits_.memory_bytes)};
    rlimit files{};
    // Upper bound for the fallback loop in the child, worked out before the fork so that the child
    // only has to close descriptors.
    const int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(files.rlim_cur)
                           : 65536;
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      dup2(sv[1], 0);
      // The copies made by dup2 do not carry the close-on-exec flag, so 0 and 1 stay open across
      // the exec while the original descriptors are closed.
      dup2(sv[1], 1);
      if (devnull >= 0) dup2(devnull, 2);
      // This process's sockets are not close-on-exec: a worker holding one would keep open a
      // connection (or a listening port) that the agent has closed.
      if (close_range(3, ~0U, 0) != 0) {
        // Taken when close_range is refused, for example by a kernel without it; the descriptors
        // are then closed one at a time.
        for (int fd = 3; fd < max_fd; ++fd) close(fd);
      }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Set before the exec, which keeps resource limits, so the limit covers the worker from its
      // first instruction.
      setrlimit(RLIMIT_AS, &lim);
#endif
      (void)lim;
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve failed. _exit skips the exit handlers and stream buffers copied
      // from the parent, which must not run a second time here.
      _exit(127);
    }
    // Saved first because the close calls below may overwrite the errno of fork.
    const int saved = errno;
    // The parent has to give up its copy of the worker's end; while that is open, the death of the
    // worker would not show up as end of file.
    close(sv[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
      close(sv[0]);
      return Error("jq worker: fork: " + std::string(strerror(saved)));
    }
    return std::make_shared<Worker>(pid, sv[0]);
  }

  const std::string program_;
  const JQLimits limits_;
  const JQWorkerCommand cmd_;
  vt::core::Clock& clock_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::mutex mu_;
  // The only member that changes after construction; mu_ guards it.
  std::vector<WorkerPtr> idle_;
};

// What a worker said about one run: its results, or the program's error (the worker stays
// usable), or a failure of the worker itself (it is discarded).
struct RunOutcome {
  std::vector<std::string> results;
  Error program_error;
  Error worker_error;
};

// Carries out one run: the program if the worker has not got it yet, then the input, then replies
// until an end, an error or a broken limit. It does not release or kill the worker on ordinary
// paths; the caller decides that from the outcome.
Task<RunOutcome> RunOnWorker(WorkerPtr w, std::shared_ptr<WorkerPool> pool, std::string input) {
  RunOutcome out;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  w->Bind(ex);
  // The timer callback holds a weak reference so that a pending timer does not keep a discarded
  // worker alive.
  std::weak_ptr<Worker> weak = w;
  std::function<void()> on_deadline = [weak] {
    if (WorkerPtr held = weak.lock()) {
      // Set before the kill: the run may wake on the closed socket at once, and must already find
      // the reason there.
      held->timed_out = true;
      held->Kill();
    }
  };
  // Started before the first frame is sent, so the deadline covers a new worker's start and
  // compilation as well as the run itself.
  std::shared_ptr<vt::core::Timer> timer =
      pool->clock().AfterFunc(pool->limits().deadline, std::move(on_deadline));
  Error err;
  if (!w->started) {
    std::string program = Frame('P', pool->program());
    err = co_await WriteFrame(w, std::move(program));
    if (!err) {
      Result<Reply> r = co_await ReadFrame(w);
      if (!r.ok()) {
        err = r.error();
      } else if (r->type == 'E') {
        // The program was already checked in NewJQProcessor, so a refusal here is treated as a
        // failed start: err is set too, and the worker is discarded.
        out.program_error = Error(r->payload);
        err = Error("jq worker could not compile the program");
      } else if (r->type != 'K') {
        err = Error("jq worker answered out of turn");
      }
    }
    // Stays false after any failure in the handshake, which selects the "did not start" message
    // below.
    w->started = !err;
  }
  if (!err) {
    std::string q;
    // The limits travel in front of the input, so the payload is two 4-byte numbers followed by
    // the JSON text.
    PutU32(q, pool->limits().max_results);
    PutU32(q, pool->limits().max_result_bytes);
    q += input;
    std::string frame = Frame('Q', q);
    err = co_await WriteFrame(w, std::move(frame));
  }
  uint64_t bytes = 0;
  while (!err) {
    Result<Reply> r = co_await ReadFrame(w);
    if (!r.ok()) {
      err = r.error();
      break;
    }
    // A 'D' frame closes a run; until then each 'V' frame carries one result.
    if (r->type == 'D') break;
    if (r->type == 'E') {
      out.program_error = Error(std::move(r->payload));
      // An error may arrive after some results. They are dropped, so a message gets the full
      // output of the program or an error, not a part of it.
      out.results.clear();
      break;
    }
    if (r->type != 'V') {
      err = Error("jq worker answered out of turn");
      break;
    }
    bytes += r->payload.size();
    // Holds the worker to the limits it was sent. With max_results at 3, the fourth value fails
    // here, while a byte total exactly at max_result_bytes still passes.
    if (out.results.size() >= pool->limits().max_results ||
        bytes > pool->limits().max_result_bytes) {
      err = Error("jq worker went past the result limits");
      break;
    }
    out.results.push_back(std::move(r->payload));
  }
  timer->Stop();
  if (err) {
    out.results.clear();
    // Asked first because a killed worker looks like any other closed connection; the flag tells
    // the deadline from a crash or an exceeded memory limit.
    if (w->timed_out) {
      out.worker_error = Error("jq program exceeded its deadline of " +
                               DurationText(pool->limits().deadline) + " and was stopped");
    } else if (!w->started) {
      out.worker_error = Error("jq worker " + pool->exe() + " did not start: " + err.message());
    } else {
      out.worker_error =
          Error("jq worker stopped before the program ended (its memory limit is " +
                std::to_string(pool->limits().memory_bytes >> 20) + " MiB): " + err.message());
    }
  }
  co_return out;
}

// Translates between messages and the pool. The two flags are independent: inRaw_ chooses how the
// body enters the program, outRaw_ how the results are written back.
class jqProc final : public component::processor::AutoObserved {
 public:
  jqProc(bool inRaw, bool outRaw, std::shared_ptr<WorkerPool> code, log::ModularPtr log)
      : inRaw_(inRaw), outRaw_(outRaw), code_(std::move(code)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // The worker receives one JSON array of two elements, the body first and the metadata second.
    // Body {"a":1} with metadata k = v is sent as [{"a":1},{"k":"v"}]; with raw input the first
    // element is a string holding the message's bytes.
    value::Array pair;
    if (inRaw_) {
      pair.push_back(value::Value::String(part.AsBytes()));
    } else {
      Result<const value::Value*> doc = part.AsStructured();
      if (!doc.ok()) {
        log_->Debug("Failed to parse part into json: %v\n", doc.error());
        co_return doc.error();
      }
      pair.push_back(**doc);
    }
    pair.push_back(getPartMetadata(part));
    Result<std::string> input = value::EncodeJSON(value::Value::MakeArray(std::move(pair)));
    if (!input.ok()) {
      log_->Debug("%v", input.error());
      co_return input.error();
    }
    std::string text = std::move(*input);
    Result<std::vector<std::string>> results = co_await safeQuery(std::move(text));
    if (!results.ok()) {
      log_->Debug("%s", results.error().message());
      co_return results.error();
    }
    // Raw output joins all results into one text. If that text is empty the message is filtered,
    // which also happens when a program yields nothing but empty strings.
    if (outRaw_) {
      Result<std::string> raw = marshalRaw(*results);
      if (!raw.ok()) {
        log_->Debug("Failed to marshal raw text: %s", raw.error().message());
        co_return raw.error();
      }
      if (raw->empty()) co_return std::vector<message::Part>{};
      part.SetBytes(value::Bytes::Adopt(std::move(*raw)));
      co_return std::vector<message::Part>{part};
    }
    // No result means the message is filtered: an empty list is returned and not an error.
    if (results->empty()) co_return std::vector<message::Part>{};
    value::Array values;
    for (size_t i = 0; i < results->size(); ++i) {
      Result<value::Value> v = value::DecodeJSON((*results)[i]);
      if (!v.ok()) co_return v.error();
      values.push_back(std::move(*v));
    }
    // A single result becomes the document itself; two or more are wrapped in an array, so results
    // 1 and 2 give [1,2]. A program that yields one array thus looks the same as one that yields
    // its elements separately.
    if (values.size() == 1) {
      part.SetStructuredMut(std::move(values[0]));
    } else {
      part.SetStructuredMut(value::Value::MakeArray(std::move(values)));
    }
    co_return std::vector<message::Part>{part};
  }

 private:
  // Collects the metadata into an object, so that values keep their types when encoded as JSON.
  static value::Value getPartMetadata(const message::Part& part) {
    value::Object meta;
    (void)part.MetaIterMut([&](std::string_view k, const value::Value& v) {
      meta.insert_or_assign(value::Bytes(k), v);
      return Error();
    });
    return value::Value::MakeObject(std::move(meta));
  }

  // Appends the results with no separator between them. Strings go in without quotes and other
  // values as JSON, so the results "a", 1 and "b" give a1b.
  static Result<std::string> marshalRaw(const std::vector<std::string>& results) {
    std::string out;
    value::EncodeOptions opts;
    // Affects only results that are not strings themselves; string results are copied as they are.
    opts.escape_html = true;
    for (size_t i = 0; i < results.size(); ++i) {
      Result<value::Value> v = value::DecodeJSON(results[i]);
      if (!v.ok()) {
        return Error::Wrap(
            "failed marshal JQ result at index " + std::to_string(i) + ": " + v.error().message(),
            v.error());
      }
      if (v->is(value::Kind::kString)) {
        out += v->str().view();
        continue;
      }
      Error err = value::AppendJSON(&out, *v, opts);
      if (err) {
        return Error::Wrap(
            "failed to write JQ result at index " + std::to_string(i) + ": " + err.message(), err);
      }
    }
    return out;
  }

  // Borrows a worker for one run. On a worker error Release is skipped, so the worker goes away
  // with its last reference; a program error leaves it usable, and it goes back to the pool before
  // the error is returned.
  Task<Result<std::vector<std::string>>> safeQuery(std::string input) {
    Result<WorkerPtr> w = code_->Acquire();
    if (!w.ok()) co_return w.error();
    RunOutcome out = co_await RunOnWorker(*w, code_, std::move(input));
    if (out.worker_error) {
      (*w)->Kill();  // replaced by a new worker on a later call
      co_return out.worker_error;
    }
    code_->Release(std::move(*w));
    if (out.program_error) co_return out.program_error;
    co_return std::move(out.results);
  }

  bool inRaw_;
  bool outRaw_;
  std::shared_ptr<WorkerPool> code_;
  log::ModularPtr log_;
};

}  // namespace

// Makes the workers run this same executable with the argument that marks a worker.
JQWorkerCommand DefaultJQWorkerCommand() {
  JQWorkerCommand c;
  char buf[4096];
  // readlink does not add a terminating null, so the string is built from the returned length. On
  // failure the link path itself is used; a forked child that executes it resolves it to the same
  // executable.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  c.exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe";
  c.args = {std::string(jq::kWorkerArg)};
  return c;
}

docs::ComponentSpec JQProcessorSpec() {
  docs::ComponentSpec s =
      StableProcessorSpec("jq", {"Mapping"}, "Transforms and filters messages using jq queries.");
  // The limits quoted in this text are plain words, not taken from JQLimits, so a change of the
  // limits has to be made here as well.
  s.Description =
      "For better performance and improved capabilities try the `mapping` processor.\n\n"
      "The provided query is executed on each message, targeting either the contents as a "
      "structured JSON value or as a raw string using the field `raw`, and the message is "
      "replaced with the query result.\n\n"
      "Message metadata is also accessible within the query from the variable `$metadata`.\n\n"
      "This processor uses jq 1.6 (libjq). Programs run in worker processes of the agent's "
      "own executable: each worker may use at most 1 GiB of address space, each message's run "
      "ends with an error after 10 s (the worker is then killed and replaced), and a run may "
      "yield at most 100000 results and 64 MiB of them. Module directives (`import`, "
      "`include`) are not available.\n\n"
      "If the query does not emit any value then the message is filtered, if the query returns "
      "multiple values then the resulting message will be an array containing all values.";
  s.Examples.push_back(docs::AnnotatedExample{
      "Mapping", CitiesExampleSummary(),
      "pipeline:\n  processors:\n    - jq:\n        query: '{Cities: .locations | "
      "map(select(.state "
      "== \"WA\").name) | sort | join(\", \") }'\n"});
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("query", "The jq query to filter and transform messages with."),
      docs::FieldBool("raw", "Whether to process the input as a raw string instead of as JSON.")
          .Advanced()
          .HasDefault(value::Value::Bool(false)),
      docs::FieldBool("output_raw",
                      "Whether to output raw text (unquoted) instead of JSON strings when the "
                      "emitted values are string types.")
          .Advanced()
          .HasDefault(value::Value::Bool(false)),
  });
  return s;
}

// Checks the program in this process first, so a bad query fails while the config is built and no
// worker is needed for it. Workers are started later, when a message finds none idle. The limits,
// the command and the clock are parameters, so a caller can supply its own.
Result<component::processor::V1Ptr> NewJQProcessor(const docs::ParsedConfig& conf,
                                                   const bundle::NewManagementPtr& mgr,
                                                   JQLimits limits, JQWorkerCommand cmd,
                                                   vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  VT_ASSIGN_OR_RETURN(bool raw, conf.FieldBool({"raw"}));
  VT_ASSIGN_OR_RETURN(bool output_raw, conf.FieldBool({"output_raw"}));
  jq::CompileError cerr;
  if (!jq::CheckProgram(query, &cerr)) {
    Error cause(cerr.text);
    return Error::Wrap(
        (cerr.syntax ? "error parsing jq query: " : "error compiling jq query: ") + cerr.text,
        cause);
  }
  auto pool = std::make_shared<WorkerPool>(query, limits, std::move(cmd), clock);
  return component::processor::NewAutoObservedProcessor(
      "jq", std::make_shared<jqProc>(raw, output_raw, std::move(pool), mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
