#pragma once

// What a plug-in constructor is given: its label, logger and metrics, the stream's named
// resources and process-wide shared values. Every operation may be called from any task.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/public/service/cache.h"
#include "morva/public/service/component.h"
#include "morva/public/service/fs.h"
#include "morva/public/service/ratelimit.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/xhttp/address_guard.h"

namespace morva::pub::service {

// A leveled logger. A default-made Logger is absent: every call does nothing.
class Logger {
 public:
  Logger() = default;

  template <class... A>
  void Tracef(std::string_view format, const A&... args) const {
    Logv(0, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logv(1, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Logv(2, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logv(3, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logv(4, format, {vt::core::FmtArg(args)...});
  }
  void Trace(std::string_view msg) const { Logf(0, std::string(msg)); }
  void Debug(std::string_view msg) const { Logf(1, std::string(msg)); }
  void Info(std::string_view msg) const { Logf(2, std::string(msg)); }
  void Warn(std::string_view msg) const { Logf(3, std::string(msg)); }
  void Error(std::string_view msg) const { Logf(4, std::string(msg)); }

  // A logger adding fields: the texts pair up in order (key, value, key, value...); a trailing
  // key without a value is ignored and a later equal key wins. Absent stays absent.
  Logger With(const std::vector<std::string>& key_values) const;

  bool Absent() const { return impl_ == nullptr; }

  struct Impl;
  explicit Logger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  void Logf(int level, const std::string& text) const;
  // Fills the format only when the line's level lets it through: a line below the level costs
  // no formatting.
  void Logv(int level, std::string_view format, std::initializer_list<vt::core::FmtArg> args) const;
  std::shared_ptr<const Impl> impl_;
};

// Metrics of a component, counted under its path. Absent metrics accept every call.
class MetricCounter {
 public:
  void Incr(int64_t count, const std::vector<std::string>& label_values = {}) const;
  void IncrFloat64(double count, const std::vector<std::string>& label_values = {}) const;
  struct Impl;
  explicit MetricCounter(std::shared_ptr<const Impl> impl = nullptr) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class MetricTimer {
 public:
  void Timing(int64_t delta_ns, const std::vector<std::string>& label_values = {}) const;
  struct Impl;
  explicit MetricTimer(std::shared_ptr<const Impl> impl = nullptr) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class MetricGauge {
 public:
  void Set(int64_t value, const std::vector<std::string>& label_values = {}) const;
  void SetFloat64(double value, const std::vector<std::string>& label_values = {}) const;
  struct Impl;
  explicit MetricGauge(std::shared_ptr<const Impl> impl = nullptr) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

class Metrics {
 public:
  Metrics() = default;
  MetricCounter NewCounter(const std::string& name,
                           const std::vector<std::string>& label_names = {}) const;
  MetricTimer NewTimer(const std::string& name,
                       const std::vector<std::string>& label_names = {}) const;
  MetricGauge NewGauge(const std::string& name,
                       const std::vector<std::string>& label_names = {}) const;
  bool Absent() const { return impl_ == nullptr; }

  struct Impl;
  explicit Metrics(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// A named output resource, for the duration of a Resources::AccessOutput call.
class ResourceOutput {
 public:
  // Writes and waits for the delivery result; the wait ends with ctx (its error).
  vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, Message m);
  // A BatchError (AsBatchError) says which messages failed.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, MessageBatch b);

  struct Impl;
  explicit ResourceOutput(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

using ResourceOutputFn = std::function<vt::core::Task<vt::core::Error>(ResourceOutput&)>;

// A named input resource, for the duration of a Resources::AccessInput call. Several readers
// may share it; each batch goes to one of them.
class ResourceInput {
 public:
  // The next batch and its acknowledgement; ErrEndOfInput once the input has ended, or the
  // context's error.
  vt::core::Task<vt::core::Result<BatchReadResult>> ReadBatch(vt::core::Context ctx);

  struct Impl;
  explicit ResourceInput(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

using ResourceInputFn = std::function<vt::core::Task<vt::core::Error>(ResourceInput&)>;
// The cache or rate limit is lent for the call only: keep no reference to it afterwards.
using CacheAccessFn = std::function<vt::core::Task<vt::core::Error>(Cache&)>;
using RateLimitAccessFn = std::function<vt::core::Task<vt::core::Error>(RateLimit&)>;

class OwnedOutput;
class ParsedConfig;

class Resources {
 public:
  // Runs fn with the named output resource; "unable to locate resource: NAME" when there is
  // none. fn's error is the result.
  vt::core::Task<vt::core::Error> AccessOutput(vt::core::Context ctx, std::string name,
                                               ResourceOutputFn fn) const;
  vt::core::Task<vt::core::Error> AccessInput(vt::core::Context ctx, std::string name,
                                              ResourceInputFn fn) const;
  // Misses (Get) and duplicate adds (Add) of the cache are ErrKeyNotFound and
  // ErrKeyAlreadyExists. A missing resource is reported as the stream's manager reports it
  // ("unable to locate resource: NAME"), and fn is not called.
  vt::core::Task<vt::core::Error> AccessCache(vt::core::Context ctx, std::string name,
                                              CacheAccessFn fn) const;
  vt::core::Task<vt::core::Error> AccessRateLimit(vt::core::Context ctx, std::string name,
                                                  RateLimitAccessFn fn) const;

  std::string EngineVersion() const;
  std::string Label() const;
  Logger GetLogger() const;
  Metrics GetMetrics() const;
  std::shared_ptr<vt::instrumentation::trace::TracerProvider> OtelTracer() const;
  // The stream's file system (the operating system's unless the host gave it another).
  FS GetFS() const;

  bool HasCache(const std::string& name) const;
  bool HasInput(const std::string& name) const;
  bool HasOutput(const std::string& name) const;
  bool HasRateLimit(const std::string& name) const;

  // Process-wide values shared by key.
  std::pair<std::shared_ptr<void>, bool> GetGeneric(const std::string& key) const;
  // The stored value and true when the key is present; else stores v and returns it with false.
  std::pair<std::shared_ptr<void>, bool> GetOrSetGeneric(const std::string& key,
                                                         std::shared_ptr<void> v) const;
  // Stores v under key, replacing an earlier value.
  void SetGeneric(const std::string& key, std::shared_ptr<void> v) const;

  // An output of the plug-in's own over a batch output: written through an async writer with
  // max_in_flight writes at once (a caller passes 1 or more), counted and logged as this
  // component. The plug-in owns it and closes it.
  vt::core::Result<OwnedOutput> ManagedBatchOutput(const std::string& type_name, int max_in_flight,
                                                   std::shared_ptr<BatchOutput> out) const;

  // Unwrap yields the component's management handle, for the runtime's own components.
  Unwrapper XUnwrapper() const;

  struct Impl;
  explicit Resources(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The connect-time address guard that a component's outbound clients keep to: on when the
// stream runs a configuration from someone other than the operator of this process, else off.
vt::xhttp::AddressGuard ClientAddressGuard(const Resources& res);
// The same, for the component a configuration was parsed for.
vt::xhttp::AddressGuard ClientAddressGuard(const ParsedConfig& conf);

}  // namespace morva::pub::service
