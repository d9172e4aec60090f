/*
 * Runs an exported function of a WebAssembly module once for each message of a batch. The module
 * is decoded once and shared, while each moduleRunner owns an instance of it and serves one batch
 * at a time. ProcessBatch hands the batch to a thread pool, where runBatch takes an idle runner or
 * builds one, and Run points the runner at each message in turn. The host functions given to the
 * module act on that current message. Errors go two ways: those recorded by funcErr mark a single
 * message, while a failed call fails the whole batch.
 */
#include "morva/internal/impl/wasm/processor.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "morva/internal/impl/wasm/wasi.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::wasm {
namespace {

using pub::service::Message;
using pub::service::MessageBatch;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr char kHostModule[] = "morva_wasm";

class moduleRunner;
using hostCtor = std::function<HostFunc(moduleRunner*)>;

// Pairs the exact signature an import must declare with the maker that binds the function to one
// runner.
struct hostEntry {
  FuncType type;
  hostCtor ctor;
};

// One instance of the module with the state of the message it is processing.
class moduleRunner {
 public:
  // Builds a runner that is ready for Run, or fails when an import cannot be linked, the start
  // code fails or the function is not exported.
  static Result<std::unique_ptr<moduleRunner>> newModule(std::shared_ptr<const Module> module,
                                                         const std::string& functionName,
                                                         pub::service::Logger log,
                                                         const RuntimeLimits& limits);

  // Runs the module's function on every message in order; see the processor's comment.
  Result<MessageBatch> Run(const vt::core::Context& ctx, MessageBatch batch);
  // A runner whose module trapped or exited is not used again.
  bool Broken() const { return mod_->Trapped(); }

  HostFunc SetBytes();
  HostFunc AsBytes();
  HostFunc SetMeta();
  HostFunc GetMeta();

 private:
  moduleRunner(pub::service::Logger log, const RuntimeLimits& limits)
      : log_(std::move(log)), limits_(limits) {}

  // Records a failure against the current message and lets the module go on, where an error
  // returned from a host function would trap it. A later failure replaces an earlier one, though
  // each is logged.
  void funcErr(Error err) {
    log_.Error(err.message());
    procErr_ = std::move(err);
  }
  std::optional<uint32_t> exportedFunc(const char* name) const {
    const Export* e = mod_->module().FindExport(name, ExternKind::kFunc);
    if (e == nullptr) return std::nullopt;
    return e->index;
  }
  bool canAllocate() const { return moduleMalloc_ || moduleAllocate_; }
  Result<uint32_t> allocateBytesInbound(std::string_view data);
  Result<std::string> readBytesOutbound(uint32_t ptr, uint32_t len);

  pub::service::Logger log_;
  RuntimeLimits limits_;
  std::unique_ptr<Instance> mod_;
  // Points into the batch that Run holds and is null at all other times, which is how the host
  // functions know that no message is there.
  Message* targetMessage_ = nullptr;
  int64_t targetIndex_ = -1;
  // Frees of the blocks passed in for the current message. They wait until the function has
  // returned, since the module still reads the blocks until then.
  std::vector<std::function<void()>> afterProcessing_;
  // Reset before each message; if set once the clean-ups are done, the message leaves marked with
  // it.
  Error procErr_;
  uint32_t process_ = 0;
  // Indices of the module's optional memory functions, empty for those it does not export.
  std::optional<uint32_t> moduleMalloc_, moduleFree_, moduleAllocate_, moduleDeallocate_;
};

// One table serves all runners, as an entry holds no runner itself: the maker gets it when an
// import is resolved.
const std::map<std::string, hostEntry>& moduleRunnerFunctionCtors() {
  using V = ValType;
  static const std::map<std::string, hostEntry> kCtors = {
      {"v0_msg_set_bytes",
       {{{V::kI32, V::kI32}, {}}, [](moduleRunner* r) { return r->SetBytes(); }}},
      {"v0_msg_as_bytes", {{{}, {V::kI64}}, [](moduleRunner* r) { return r->AsBytes(); }}},
      {"v0_msg_set_meta",
       {{{V::kI32, V::kI32, V::kI32, V::kI32}, {}}, [](moduleRunner* r) { return r->SetMeta(); }}},
      {"v0_msg_get_meta",
       {{{V::kI32, V::kI32}, {V::kI64}}, [](moduleRunner* r) { return r->GetMeta(); }}},
  };
  return kCtors;
}

// The address goes in the upper half and the length in the lower: 5 bytes at 0x10000 give
// 0x0001000000000005.
uint64_t pack(uint32_t ptr, uint32_t len) { return (uint64_t{ptr} << 32) | len; }

// The start of a module ("_start" or its start function) runs before any message is there.
Error noMessage(const char* fn) {
  return Errorf("wasm: %s called while no message is processed", fn);
}

// Returned from a host function, so it traps the module: lacking an allocator is a fault of the
// module as a whole and not of one message.
Error noAllocator() {
  return Error(
      "wasm: the module exports neither \"malloc\" nor \"allocate\", so no memory can be passed "
      "to it");
}

// Order matters here. Instantiation may run the module's start function before mod_ is assigned,
// so host functions must test targetMessage_ before they touch mod_. After that "_start" runs with
// a full load of fuel, and only then are the exports looked up, as indices, so that no message
// pays for a search by name.
Result<std::unique_ptr<moduleRunner>> moduleRunner::newModule(std::shared_ptr<const Module> module,
                                                              const std::string& functionName,
                                                              pub::service::Logger log,
                                                              const RuntimeLimits& limits) {
  std::unique_ptr<moduleRunner> r(new moduleRunner(std::move(log), limits));
  // The host functions keep this pointer for the life of the instance. It stays valid when the
  // runner is moved between owners, because only the unique_ptr moves and not the object.
  moduleRunner* self = r.get();
  ImportResolver resolve = [self](const Import& im, const FuncType& type) -> Result<HostFunc> {
    if (im.module == kWASIModule) return ResolveWASI(im, type);
    if (im.module == kHostModule) {
      auto it = moduleRunnerFunctionCtors().find(im.name);
      if (it != moduleRunnerFunctionCtors().end()) {
        // Host functions read and write raw slots without type information, so a different
        // signature would make them use slots the call does not have or misread their content.
        if (it->second.type != type) {
          return Errorf("wasm: import %q.%q has the wrong signature", im.module, im.name);
        }
        return it->second.ctor(self);
      }
    }
    return Errorf("wasm: import %q.%q is not provided", im.module, im.name);
  };
  VT_ASSIGN_OR_RETURN(r->mod_, Instance::Instantiate(std::move(module), resolve, limits));
  if (const Export* start = r->mod_->module().FindExport("_start", ExternKind::kFunc)) {
    r->mod_->SetFuel(limits.fuel);
    VT_ASSIGN_OR_RETURN(std::vector<uint64_t> ignored, r->mod_->Call(start->index, {}));
  }
  std::optional<uint32_t> process = r->exportedFunc(functionName.c_str());
  if (!process) return Errorf("wasm: function %s is not exported", functionName);
  r->process_ = *process;
  r->moduleMalloc_ = r->exportedFunc("malloc");
  r->moduleFree_ = r->exportedFunc("free");
  r->moduleAllocate_ = r->exportedFunc("allocate");
  r->moduleDeallocate_ = r->exportedFunc("deallocate");
  return r;
}

// Has the module allocate a block, copies data into it and returns its address. It calls back into
// the module, so any pointer into linear memory taken before is no longer valid afterwards.
Result<uint32_t> moduleRunner::allocateBytesInbound(std::string_view data) {
  auto len = static_cast<uint32_t>(data.size());
  std::optional<uint32_t> addr;
  if (moduleMalloc_) {
    VT_ASSIGN_OR_RETURN(std::vector<uint64_t> res, mod_->Call(*moduleMalloc_, {len}));
    if (!res.empty()) addr = static_cast<uint32_t>(res[0]);
  }
  if (moduleAllocate_) {
    VT_ASSIGN_OR_RETURN(std::vector<uint64_t> res, mod_->Call(*moduleAllocate_, {len}));
    if (!res.empty()) addr = static_cast<uint32_t>(res[0]);
  }
  // Reached when the allocator is declared without a result, for which Call returns an empty list.
  if (!addr) return Error("the allocation returned no address");
  if (moduleFree_) {
    uint32_t block = *addr;
    // The address is captured by value, as the action runs long after this call. A failed free is
    // recorded through funcErr and so marks the message even if its processing went well.
    afterProcessing_.push_back([this, block] {
      Result<std::vector<uint64_t>> res = mod_->Call(*moduleFree_, {block});
      if (!res.ok()) funcErr(Errorf("failed to free in-bound memory: %v", res.error().message()));
    });
  }
  // Looked up only now, because the allocator may have grown the memory and moved it. The address
  // comes from the module, so a block that does not lie wholly inside the memory gives nullptr and
  // is refused.
  uint8_t* dst = mod_->Memory(*addr, len);
  if (dst == nullptr) return Error("failed to write in-bound memory");
  mod_->ChargeBytes(len);
  if (len != 0) std::memcpy(dst, data.data(), len);
  return *addr;
}

// Copies a range that the module passes out, then gives the block back if the module exports
// "deallocate". The range is the module's own claim, and one outside its memory fails before
// anything is copied.
Result<std::string> moduleRunner::readBytesOutbound(uint32_t ptr, uint32_t len) {
  const uint8_t* src = mod_->Memory(ptr, len);
  if (src == nullptr) return Error("prevented read");
  mod_->ChargeBytes(len);
  // The copy must come before the call below: running the module ends the validity of src, and a
  // released block may be reused.
  std::string out(reinterpret_cast<const char*>(src), len);
  if (moduleDeallocate_) {
    // The result is dropped because the bytes are already copied. A trap in there still marks the
    // instance, so Broken reports it.
    Result<std::vector<uint64_t>> ignored = mod_->Call(*moduleDeallocate_, {ptr, len});
  }
  return out;
}

// Slots: address and length of the new content. A bad range leaves the message's content as it was
// and returns no error, so the module runs on and the message is marked later.
HostFunc moduleRunner::SetBytes() {
  return [this](Instance&, uint64_t* a) -> Error {
    if (targetMessage_ == nullptr) return noMessage("v0_msg_set_bytes");
    Result<std::string> b =
        readBytesOutbound(static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1]));
    if (!b.ok()) {
      funcErr(Errorf("failed to read out-bound memory: %w", b.error()));
      return Error();
    }
    targetMessage_->SetBytes(std::move(*b));
    return Error();
  };
}

HostFunc moduleRunner::AsBytes() {
  return [this](Instance&, uint64_t* a) -> Error {
    // The only slot is the result. It is cleared first so that a recorded failure hands the module
    // 0 and not a stale value.
    a[0] = 0;
    if (targetMessage_ == nullptr) return noMessage("v0_msg_as_bytes");
    if (!canAllocate()) return noAllocator();
    // A copy: the allocator is module code, which may replace the content (and so free what a
    // view of it would point to) before the bytes are written.
    const std::string bytes(targetMessage_->AsBytes());
    Result<uint32_t> ptr = allocateBytesInbound(bytes);
    if (!ptr.ok()) {
      funcErr(Errorf("failed to allocate in-bound memory: %v", ptr.error().message()));
      return Error();
    }
    // The length is that of the copy, which matches what was written even if the allocator changed
    // the message meanwhile.
    a[0] = pack(*ptr, static_cast<uint32_t>(bytes.size()));
    return Error();
  };
}

// Slots: address and length of the key, then of the value. Both are read before the message is
// touched, so a failure in either leaves its metadata unchanged.
HostFunc moduleRunner::SetMeta() {
  return [this](Instance&, uint64_t* a) -> Error {
    if (targetMessage_ == nullptr) return noMessage("v0_msg_set_meta");
    Result<std::string> key =
        readBytesOutbound(static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1]));
    if (!key.ok()) {
      funcErr(Errorf("failed to read out-bound meta key memory: %w", key.error()));
      return Error();
    }
    Result<std::string> value =
        readBytesOutbound(static_cast<uint32_t>(a[2]), static_cast<uint32_t>(a[3]));
    if (!value.ok()) {
      funcErr(Errorf("failed to read out-bound meta value memory: %w", value.error()));
      return Error();
    }
    targetMessage_->MetaSet(*key, *value);
    return Error();
  };
}

HostFunc moduleRunner::GetMeta() {
  return [this](Instance&, uint64_t* a) -> Error {
    // Parameters and result share slots, so the key's address has to be saved before a[0] is
    // cleared for the result.
    uint32_t kp = static_cast<uint32_t>(a[0]);
    uint32_t kl = static_cast<uint32_t>(a[1]);
    a[0] = 0;
    if (targetMessage_ == nullptr) return noMessage("v0_msg_get_meta");
    Result<std::string> key = readBytesOutbound(kp, kl);
    if (!key.ok()) {
      funcErr(Errorf("failed to read out-bound meta key memory: %w", key.error()));
      return Error();
    }
    // Tested only after the key was read, so a block holding the key has been given back by then
    // if the module takes blocks back.
    if (!canAllocate()) return noAllocator();
    std::string value = targetMessage_->MetaGet(*key).first;
    // The value is a string of its own, so module code run by the allocator cannot change it
    // before it is written.
    Result<uint32_t> ptr = allocateBytesInbound(value);
    if (!ptr.ok()) {
      funcErr(Errorf("failed to allocate in-bound memory: %v", ptr.error().message()));
      return Error();
    }
    a[0] = pack(*ptr, static_cast<uint32_t>(value.size()));
    return Error();
  };
}

// Returns one message for each input, in order, or an error for the batch. If the second of three
// messages only records an error, three come back with the second marked; if its call traps, the
// third is not run and the first one's output is dropped too.
Result<MessageBatch> moduleRunner::Run(const vt::core::Context& ctx, MessageBatch batch) {
  mod_->SetContext(ctx);
  MessageBatch out;
  out.reserve(batch.size());
  Error failed;
  for (size_t i = 0; i < batch.size(); i++) {
    procErr_ = Error();
    afterProcessing_.clear();
    targetIndex_ = static_cast<int64_t>(i);
    targetMessage_ = &batch[i];
    // Each message gets the full amount, and it also has to cover that message's clean-ups, which
    // run on what the call left.
    mod_->SetFuel(limits_.fuel);
    Result<std::vector<uint64_t>> res = mod_->Call(process_, {});
    // A clean-up runs module code, which may hand out more blocks and so add clean-ups: they
    // run too, and each action is taken out first so that growing the list cannot free it.
    for (size_t k = 0; k < afterProcessing_.size(); k++) {
      std::function<void()> clean = std::move(afterProcessing_[k]);
      clean();
    }
    if (!res.ok()) {
      failed = res.error();
      break;
    }
    // Tested after the clean-ups because a failed free sets it too.
    if (procErr_) {
      // The error is set on a copy, so the message in the batch does not carry it. The copy is
      // taken after the call and thus starts from the content the module left.
      Message marked = batch[i].Copy();
      marked.SetError(procErr_);
      out.push_back(std::move(marked));
    } else {
      out.push_back(batch[i]);
    }
  }
  // Also reached after a failed call. The batch ends with this function, so the pointer into it
  // must not stay behind in a runner that goes back to the pool, and the caller's context is let
  // go as well.
  procErr_ = Error();
  afterProcessing_.clear();
  targetMessage_ = nullptr;
  targetIndex_ = -1;
  mod_->SetContext(vt::core::Context());
  if (failed) return failed;
  return out;
}

// Keeps idle runners in a list. A runner is either in that list or owned by the one batch using
// it, so no two threads enter the same instance, and the list grows only when a batch finds it
// empty.
class wasmAllocProcessor final : public pub::service::BatchProcessor {
 public:
  wasmAllocProcessor(pub::service::Logger log, std::string functionName,
                     std::shared_ptr<const Module> module, ProcessorOptions opts, int threads)
      : log_(std::move(log)),
        functionName_(std::move(functionName)),
        module_(std::move(module)),
        opts_(std::move(opts)),
        pool_(threads) {}

  Result<std::unique_ptr<moduleRunner>> newRunner() const {
    return moduleRunner::newModule(module_, functionName_, log_, opts_.runtime);
  }
  // Added at the end, where runBatch also takes from, so the runner used last is the first to be
  // used again.
  void put(std::unique_ptr<moduleRunner> r) {
    std::lock_guard<std::mutex> lock(mu_);
    modulePool_.push_back(std::move(r));
  }

  Task<Result<std::vector<MessageBatch>>> ProcessBatch(vt::core::Context ctx,
                                                       MessageBatch b) override {
    // A module computes for up to its fuel, so it runs on the processor's own threads rather
    // than on the executor's.
    std::function<Result<MessageBatch>()> job = [this, ctx, b]() { return runBatch(ctx, b); };
    Result<MessageBatch> res = co_await pool_.Run<Result<MessageBatch>>(std::move(job));
    if (!res.ok()) co_return res.error();
    // The interface allows several batches out; this processor returns exactly one for each batch
    // in.
    std::vector<MessageBatch> out;
    out.push_back(std::move(*res));
    co_return out;
  }

  // Destroys the idle runners one by one; a runner that a batch holds at that moment is not in the
  // list. Each is taken out under the lock but destroyed outside it, so that tearing down an
  // instance does not hold up other threads.
  Task<Error> Close(vt::core::Context) override {
    for (;;) {
      std::unique_ptr<moduleRunner> r;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (modulePool_.empty()) break;
        r = std::move(modulePool_.back());
        modulePool_.pop_back();
      }
      r.reset();
    }
    co_return Error();
  }

 private:
  // Takes a runner, runs the batch and puts the runner back. The lock covers only the list and is
  // never held while module code runs, or batches could not run in parallel.
  Result<MessageBatch> runBatch(const vt::core::Context& ctx, MessageBatch b) {
    std::unique_ptr<moduleRunner> r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!modulePool_.empty()) {
        r = std::move(modulePool_.back());
        modulePool_.pop_back();
      }
    }
    if (r == nullptr) {
      // Can fail, since it instantiates the module and runs its start code again; the batch then
      // fails without having run.
      VT_ASSIGN_OR_RETURN(r, newRunner());
    }
    // An optional hook, called when the batch has its runner but has not started on it.
    if (opts_.runner_taken) opts_.runner_taken();
    Result<MessageBatch> res = r->Run(ctx, std::move(b));
    // A trapped instance must not serve another batch, so it is not put back and is destroyed on
    // return. A batch that failed without a trap does not cost the runner.
    if (r->Broken()) {
      log_.Debug("closing a runner whose module trapped or exited");
    } else {
      put(std::move(r));
    }
    return res;
  }

  pub::service::Logger log_;
  std::string functionName_;
  // Immutable and shared by all runners, so a new runner needs no decoding.
  std::shared_ptr<const Module> module_;
  ProcessorOptions opts_;
  pub::service::BlockingPool pool_;
  // Guards modulePool_ and nothing else.
  std::mutex mu_;
  std::vector<std::unique_ptr<moduleRunner>> modulePool_;
};

// Reads an integer and accepts 1 to max, both included. The callers pick max so that the later
// casts to unsigned or 32-bit types cannot change the value.
Result<int64_t> positiveField(const pub::service::ParsedConfig& conf, const char* name,
                              int64_t max) {
  VT_ASSIGN_OR_RETURN(int64_t v, conf.FieldInt({name}));
  if (v < 1 || v > max) return Errorf("field %s must be between 1 and %d, got %d", name, max, v);
  return v;
}

// Reads the file in chunks and gives up as soon as it passes max_bytes, so an oversized file costs
// at most one chunk of memory beyond the bound. With a bound of 100000 and full reads, the second
// chunk makes 131072 bytes and fails; a file of exactly 100000 is accepted.
Result<std::string> readModuleFile(pub::service::Resources& res, const std::string& path,
                                   uint64_t max_bytes) {
  VT_ASSIGN_OR_RETURN(pub::service::FilePtr f, res.GetFS().Open(path));
  std::string data;
  char buf[65536];
  for (;;) {
    Result<size_t> n = f->Read(buf, sizeof buf);
    if (!n.ok()) {
      // The read error is the one worth reporting, so the result of closing is ignored here, while
      // after a full read a failed close is an error.
      f->Close();
      return n.error();
    }
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > max_bytes) {
      f->Close();
      return Errorf("wasm: the module file exceeds the bound of %d bytes", max_bytes);
    }
  }
  VT_RETURN_IF_ERROR(f->Close());
  return data;
}

}  // namespace

// The defaults repeat those of RuntimeLimits and DecodeLimits, so a change to one side needs the
// same change on the other. Only "module_path" has no default. The allowed ranges are not declared
// here but checked when the processor is built.
pub::service::ConfigSpec WasmProcessorConfig() {
  using pub::service::NewIntField;
  using pub::service::NewStringField;
  pub::service::ConfigSpec spec;
  spec.Categories({"Utility"})
      .Version("1.0.0")
      .Summary("Executes a function exported by a WASM module for each message.")
      .Description(
          "The module runs with WASI support (a subset of preview 1: no arguments or "
          "environment, clocks, secure random numbers, standard output and error discarded, "
          "standard input empty) and queries and changes the processed message through the "
          "functions that the host module `morva_wasm` exports to it: `v0_msg_as_bytes`, "
          "`v0_msg_set_bytes`, `v0_msg_get_meta` and `v0_msg_set_meta`.\n\n"
          "Strings cross the host boundary by convention only: an address and a length in the "
          "module's memory, packed into one 64-bit value (address in the upper half) when "
          "returned. A module that exports `malloc` and `free` keeps the blocks it passes out "
          "and the host frees the blocks it passes in after each call; one that exports "
          "`allocate` and `deallocate` owns the blocks passed in and gives up those passed "
          "out.\n\n"
          "A module runtime cannot be shared by parallel threads, so the processor keeps a pool "
          "of runtimes, one for each batch processed at once. A module should therefore hold no "
          "global state; one that does must run on a single processing thread.\n\n"
          "Memory, call depth, operand stack and the instructions of each call are bounded; a "
          "module that exceeds a bound, traps or exits fails its batch, and its runtime is "
          "closed.")
      .Field(NewStringField("module_path")
                 .Description("The path of the target WASM module to execute."))
      .Field(NewStringField("function")
                 .Description("The name of the function exported by the target WASM module to "
                              "run for each message.")
                 .Default("process"))
      .Field(NewIntField("max_module_bytes")
                 .Description("The largest module file accepted, in bytes.")
                 .Default(int64_t{16} << 20)
                 .Advanced())
      .Field(NewIntField("max_memory_pages")
                 .Description("The most linear memory of a runtime, in pages of 64 KiB; "
                              "`memory.grow` beyond it returns -1.")
                 .Default(int64_t{1024})
                 .Advanced())
      .Field(NewIntField("max_call_depth")
                 .Description("The deepest nesting of calls inside the module.")
                 .Default(int64_t{1000})
                 .Advanced())
      .Field(NewIntField("max_stack_bytes")
                 .Description("The size of the operand stack of a runtime, in bytes.")
                 .Default(int64_t{1} << 20)
                 .Advanced())
      .Field(NewIntField("fuel")
                 .Description("The instructions one call of the function may execute.")
                 .Default(int64_t{100'000'000})
                 .Advanced());
  return spec;
}

// Turns the configuration into limits, loads the module file and passes both on. All numbers are
// checked before the file is opened, so a bad field is reported without any reading.
Result<std::shared_ptr<pub::service::BatchProcessor>> newWasmAllocProcessorFromConfig(
    const pub::service::ParsedConfig& conf, pub::service::Resources res) {
  VT_ASSIGN_OR_RETURN(std::string function, conf.FieldString({"function"}));
  VT_ASSIGN_OR_RETURN(std::string path, conf.FieldString({"module_path"}));
  ProcessorOptions opts;
  VT_ASSIGN_OR_RETURN(int64_t module_bytes,
                      positiveField(conf, "max_module_bytes", int64_t{1} << 32));
  // 65536 pages of 64 KiB make 4 GiB, all that a 32-bit address can reach.
  VT_ASSIGN_OR_RETURN(int64_t pages, positiveField(conf, "max_memory_pages", 65536));
  VT_ASSIGN_OR_RETURN(int64_t depth, positiveField(conf, "max_call_depth", 1'000'000));
  VT_ASSIGN_OR_RETURN(int64_t stack, positiveField(conf, "max_stack_bytes", int64_t{1} << 30));
  VT_ASSIGN_OR_RETURN(int64_t fuel,
                      positiveField(conf, "fuel", std::numeric_limits<int64_t>::max()));
  opts.decode.max_module_bytes = static_cast<uint64_t>(module_bytes);
  opts.runtime.max_memory_pages = static_cast<uint32_t>(pages);
  opts.runtime.max_call_depth = static_cast<uint32_t>(depth);
  opts.runtime.max_stack_bytes = static_cast<uint64_t>(stack);
  opts.runtime.fuel = fuel;
  // Needs res for its file system, so it has to come before the line that moves res away.
  VT_ASSIGN_OR_RETURN(std::string binary, readModuleFile(res, path, opts.decode.max_module_bytes));
  return newWasmAllocProcessor(function, std::move(binary), std::move(res), std::move(opts));
}

// Decodes the module once and builds the processor around it, with one thread for each processor
// core.
Result<std::shared_ptr<pub::service::BatchProcessor>> newWasmAllocProcessor(
    const std::string& functionName, std::string wasmBinary, pub::service::Resources res,
    ProcessorOptions opts) {
  VT_ASSIGN_OR_RETURN(Module decoded, DecodeModule(wasmBinary, opts.decode));
  auto module = std::make_shared<const Module>(std::move(decoded));
  unsigned cpus = std::thread::hardware_concurrency();
  auto p =
      std::make_shared<wasmAllocProcessor>(res.GetLogger(), functionName, module, std::move(opts),
                                           cpus == 0 ? 1 : static_cast<int>(cpus));
  // Built at once so that a missing import, a wrong signature or an unknown function name fails
  // here and not on the first batch. It then goes into the pool, so the work is not wasted.
  VT_ASSIGN_OR_RETURN(std::unique_ptr<moduleRunner> first, p->newRunner());
  p->put(std::move(first));
  return std::shared_ptr<pub::service::BatchProcessor>(std::move(p));
}

// Ties the name "wasm" to the field list and to the function that reads it; the field names in the
// two must agree.
Error RegisterWasm(pub::service::Environment& env) {
  return env.RegisterBatchProcessor("wasm", WasmProcessorConfig(),
                                    &newWasmAllocProcessorFromConfig);
}

}  // namespace morva::impl::wasm
