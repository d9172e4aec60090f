#pragma once

// A stand-alone management handle for tests, with resources kept in plain maps, and simple test
// doubles of an input, an output, a processor, a rate limit and a cache. Fill the public maps
// before sharing the manager: the operations lock them, direct use of the maps does not.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/manager/api_reg.h"
#include "pkg/xsync/rwmutex.h"

namespace morva::manager::mock {

// A streamed input over a queue the test feeds.
class Input final : public component::input::Streamed {
 public:
  Input();
  explicit Input(component::TransactionQueuePtr queue) : TChan(std::move(queue)) {}

  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return TChan; }
  // Both close the queue, once.
  void TriggerCloseNow() override;
  void TriggerStopConsuming() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

  component::TransactionQueuePtr TChan;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
};

// A synchronous output that calls a function per transaction.
class OutputWriter final : public component::output::Sync {
 public:
  using Fn =
      std::function<vt::core::Task<vt::core::Error>(vt::core::Context, message::Transaction)>;
  explicit OutputWriter(Fn fn) : fn_(std::move(fn)) {}

  component::ConnectionStatuses ConnectionStatus() const override;
  void TriggerCloseNow() override {}
  void TriggerStopConsuming() override {}
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> WriteTransaction(vt::core::Context ctx,
                                                   message::Transaction t) override;

 private:
  Fn fn_;
};

// A processor that calls a function per batch (the context is not passed on).
class Processor final : public component::processor::V1 {
 public:
  using Fn = std::function<vt::core::Result<std::vector<message::Batch>>(message::Batch)>;
  explicit Processor(Fn fn) : fn_(std::move(fn)) {}

  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      vt::core::Context ctx, message::Batch batch) override;

 private:
  Fn fn_;
};

// A rate limit that calls a function per access.
class RateLimit final : public component::ratelimit::V1 {
 public:
  using Fn = std::function<vt::core::Result<vt::core::Duration>(const vt::core::Context&)>;
  explicit RateLimit(Fn fn) : fn_(std::move(fn)) {}

  vt::core::Task<vt::core::Result<vt::core::Duration>> Access(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  Fn fn_;
};

// A stored value; its TTL is kept but never applied.
struct CacheItem {
  std::string Value;
  std::optional<vt::core::Duration> TTL;
};
using CacheItems = std::map<std::string, CacheItem>;

// A cache over a key map it does not own (the manager's, in AccessCache). No lock of its own.
class Cache final : public component::cache::V1 {
 public:
  explicit Cache(CacheItems& values) : Values(values) {}

  vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) override;
  vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx,
                                                    std::string key) override;
  vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;
  vt::core::Task<vt::core::Error> SetMulti(
      vt::core::Context ctx, std::map<std::string, component::cache::TTLItem> items) override;

  CacheItems& Values;
};

class Manager;
using ManagerPtr = std::shared_ptr<Manager>;

class Manager final : public bundle::NewManagement,
                      public APIReg,
                      public std::enable_shared_from_this<Manager> {
 public:
  std::string Version = "mock";
  mutable std::map<std::string, std::shared_ptr<Input>> Inputs;
  mutable std::map<std::string, CacheItems> Caches;
  mutable std::map<std::string, std::shared_ptr<RateLimit>> RateLimits;
  mutable std::map<std::string, std::shared_ptr<OutputWriter>> Outputs;
  mutable std::map<std::string, std::shared_ptr<Processor>> Processors;
  mutable std::map<std::string, component::TransactionQueuePtr> Pipes;
  // Called with the path and handler of every registration, when set.
  std::function<void(const std::string&, vt::xhttp::Handler)> OnRegisterEndpoint;
  std::shared_ptr<ifs::FS> CustomFS;
  component::metrics::NamespacedPtr M;
  log::ModularPtr L;
  tracing::ProviderPtr T;

  // Observability and scope: an empty label and path; the scoping operations return this very
  // manager.
  std::string Label() const override { return {}; }
  std::vector<std::string> Path() const override { return {}; }
  log::ModularPtr Logger() const override { return L; }
  component::metrics::NamespacedPtr Metrics() const override { return M; }
  tracing::ProviderPtr Tracer() const override { return T; }
  std::string EngineVersion() const override { return Version; }
  std::shared_ptr<const bundle::Environment> Environment() const override;
  std::shared_ptr<const tarquish::Environment> TarquEnvironment() const override;
  std::shared_ptr<ifs::FS> FS() const override { return CustomFS; }
  bundle::NewManagementPtr ForStream(std::string stream) const override;
  bundle::NewManagementPtr IntoPath(std::vector<std::string> segments) const override;
  bundle::NewManagementPtr WithAddedMetrics(component::metrics::TypePtr target) const override;

  void RegisterEndpoint(const std::string& path, const std::string& description,
                        vt::xhttp::Handler handler) const override;
  void RegisterEndpoint(const std::string& path, const std::string& description,
                        vt::xhttp::Handler handler) override;

  // Built with the global registry's constructors and this manager; buffers are refused with
  // the invalid-type error.
  vt::core::Result<component::buffer::StreamedPtr> NewBuffer(
      const component::buffer::Config& conf) const override;
  vt::core::Result<component::cache::V1Ptr> NewCache(
      const component::cache::Config& conf) const override;
  vt::core::Result<component::input::StreamedPtr> NewInput(
      const component::input::Config& conf) const override;
  vt::core::Result<component::output::StreamedPtr> NewOutput(
      const component::output::Config& conf,
      bundle::PipelineConstructors pipelines = {}) const override;
  vt::core::Result<component::processor::V1Ptr> NewProcessor(
      const component::processor::Config& conf) const override;
  vt::core::Result<component::ratelimit::V1Ptr> NewRateLimit(
      const component::ratelimit::Config& conf) const override;
  vt::core::Result<component::scanner::CreatorPtr> NewScanner(
      const component::scanner::Config& conf) const override;

  bool ProbeCache(const std::string& name) const override;
  bool ProbeInput(const std::string& name) const override;
  bool ProbeOutput(const std::string& name) const override;
  bool ProbeProcessor(const std::string& name) const override;
  bool ProbeRateLimit(const std::string& name) const override;
  // The lock is held while fn runs. A missing name gives the kind's not-found sentinel
  // (ErrCacheNotFound and the others) and fn is not called.
  vt::core::Task<vt::core::Error> AccessCache(vt::core::Context ctx, std::string name,
                                              bundle::CacheAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessInput(vt::core::Context ctx, std::string name,
                                              bundle::InputAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessOutput(vt::core::Context ctx, std::string name,
                                               bundle::OutputAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessProcessor(vt::core::Context ctx, std::string name,
                                                  bundle::ProcessorAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessRateLimit(vt::core::Context ctx, std::string name,
                                                  bundle::RateLimitAccessFn fn) const override;
  // Stores are refused with the invalid-type error of the kind.
  vt::core::Task<vt::core::Error> StoreCache(vt::core::Context ctx, std::string name,
                                             component::cache::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreInput(vt::core::Context ctx, std::string name,
                                             component::input::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreOutput(vt::core::Context ctx, std::string name,
                                              component::output::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreProcessor(vt::core::Context ctx, std::string name,
                                                 component::processor::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreRateLimit(vt::core::Context ctx, std::string name,
                                                 component::ratelimit::Config conf) const override;
  vt::core::Task<vt::core::Error> RemoveCache(vt::core::Context ctx,
                                              std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveInput(vt::core::Context ctx,
                                              std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveOutput(vt::core::Context ctx,
                                               std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveProcessor(vt::core::Context ctx,
                                                  std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveRateLimit(vt::core::Context ctx,
                                                  std::string name) const override;

  vt::core::Result<component::TransactionQueuePtr> GetPipe(const std::string& name) const override;
  void SetPipe(const std::string& name, component::TransactionQueuePtr queue) const override;
  // Removes the name whichever queue is given.
  void UnsetPipe(const std::string& name,
                 const component::TransactionQueuePtr& queue) const override;
  std::pair<bundle::GenericValue, bool> GetGeneric(const std::string& key) const override;
  std::pair<bundle::GenericValue, bool> GetOrSetGeneric(const std::string& key,
                                                        bundle::GenericValue v) const override;
  void SetGeneric(const std::string& key, bundle::GenericValue v) const override;

 private:
  bundle::NewManagementPtr self() const { return shared_from_this(); }

  // Held while an access function runs and while a remove waits for it; the function may
  // await, so it is a lock for coroutines. mapMu_ guards the maps' keys for the short steps.
  mutable vt::xsync::RWMutex lock_;
  mutable std::mutex mapMu_;
  mutable std::mutex genericMu_;
  mutable std::map<std::string, bundle::GenericValue> genericValues_;
};

// Version "mock", empty maps, the operating system's file system, namespaced no-op metrics, the
// no-op logger and the no-op tracer provider.
ManagerPtr NewManager();

}  // namespace morva::manager::mock
