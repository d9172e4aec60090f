#pragma once

// What a plug-in constructor is given: its label, logger and metrics, the stream's named
// resources and process-wide shared values. Every operation may be called from any task.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/public/service/component.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

// A leveled logger. A default-made Logger is absent: every call does nothing.
class Logger {
 public:
  Logger() = default;

  template <class... A>
  void Tracef(std::string_view format, const A&... args) const {
    Logf(0, vt::core::Sprintf(format, args...));
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logf(1, vt::core::Sprintf(format, args...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Logf(2, vt::core::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logf(3, vt::core::Sprintf(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logf(4, vt::core::Sprintf(format, args...));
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

class Resources {
 public:
  // Runs fn with the named output resource; "unable to locate resource: NAME" when there is
  // none. fn's error is the result.
  vt::core::Task<vt::core::Error> AccessOutput(vt::core::Context ctx, std::string name,
                                               ResourceOutputFn fn) const;

  std::string EngineVersion() const;
  std::string Label() const;
  Logger GetLogger() const;
  Metrics GetMetrics() const;

  bool HasCache(const std::string& name) const;
  bool HasInput(const std::string& name) const;
  bool HasOutput(const std::string& name) const;
  bool HasRateLimit(const std::string& name) const;

  // Process-wide values shared by key.
  std::pair<std::shared_ptr<void>, bool> GetGeneric(const std::string& key) const;
  // The stored value and true when the key is present; else stores v and returns it with false.
  std::pair<std::shared_ptr<void>, bool> GetOrSetGeneric(const std::string& key,
                                                         std::shared_ptr<void> v) const;

  struct Impl;
  explicit Resources(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace morva::pub::service
