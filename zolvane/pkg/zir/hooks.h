#pragma once

// Hooks receive typed events of the client. A hook is an object that implements one or more of
// the interfaces below; it receives every event of every interface it implements, on the task
// that raised the event, which waits for it. Hooks must accept concurrent calls.

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "zolvane/pkg/zir/broker_metadata.h"

namespace zolvane::zir {

class Client;
class Conn;
struct Record;  // the producer's and consumer's record

using vt::core::Duration;
using vt::core::Error;

// The common base of every hook interface, so that a hook can be held and tested in one form.
class HookBase {
 public:
  virtual ~HookBase() = default;
};

// Covers one request and its response on a broker connection.
struct BrokerE2E {
  int64_t BytesWritten = 0;
  int64_t BytesRead = 0;
  Duration WriteWait{0};
  Duration TimeToWrite{0};
  Duration ReadWait{0};
  Duration TimeToRead{0};
  Error WriteErr;
  Error ReadErr;
};

struct ProduceBatchMetrics {
  int64_t NumRecords = 0;
  int64_t UncompressedBytes = 0;
  int64_t CompressedBytes = 0;
  uint8_t CompressionType = 0;  // the batch's codec number
};
struct FetchBatchMetrics {
  int64_t NumRecords = 0;
  int64_t UncompressedBytes = 0;
  int64_t CompressedBytes = 0;
  uint8_t CompressionType = 0;
};

class HookNewClient : public virtual HookBase {
 public:
  virtual void OnNewClient(Client* client) = 0;
};
class HookClientClosed : public virtual HookBase {
 public:
  virtual void OnClientClosed(Client* client) = 0;
};
// conn is absent when the dial failed; err is absent when it succeeded.
class HookBrokerConnect : public virtual HookBase {
 public:
  virtual void OnBrokerConnect(const BrokerMetadata& meta, Duration dial_time, Conn* conn,
                               const Error& err) = 0;
};
class HookBrokerDisconnect : public virtual HookBase {
 public:
  virtual void OnBrokerDisconnect(const BrokerMetadata& meta, Conn* conn) = 0;
};
class HookBrokerWrite : public virtual HookBase {
 public:
  virtual void OnBrokerWrite(const BrokerMetadata& meta, int16_t key, int64_t bytes_written,
                             Duration write_wait, Duration time_to_write, const Error& err) = 0;
};
class HookBrokerRead : public virtual HookBase {
 public:
  virtual void OnBrokerRead(const BrokerMetadata& meta, int16_t key, int64_t bytes_read,
                            Duration read_wait, Duration time_to_read, const Error& err) = 0;
};
class HookBrokerE2E : public virtual HookBase {
 public:
  virtual void OnBrokerE2E(const BrokerMetadata& meta, int16_t key, const BrokerE2E& e2e) = 0;
};
class HookBrokerThrottle : public virtual HookBase {
 public:
  virtual void OnBrokerThrottle(const BrokerMetadata& meta, Duration throttle_interval,
                                bool throttled_after_response) = 0;
};
class HookGroupManageError : public virtual HookBase {
 public:
  virtual void OnGroupManageError(const Error& err) = 0;
};
class HookProduceBatchWritten : public virtual HookBase {
 public:
  virtual void OnProduceBatchWritten(const BrokerMetadata& meta, std::string_view topic,
                                     int32_t partition, const ProduceBatchMetrics& metrics) = 0;
};
class HookFetchBatchRead : public virtual HookBase {
 public:
  virtual void OnFetchBatchRead(const BrokerMetadata& meta, std::string_view topic,
                                int32_t partition, const FetchBatchMetrics& metrics) = 0;
};
class HookProduceRecordBuffered : public virtual HookBase {
 public:
  virtual void OnProduceRecordBuffered(Record* r) = 0;
};
// leader is the node ID of the broker that leads the partition chosen (the record carries the
// partition itself).
class HookProduceRecordPartitioned : public virtual HookBase {
 public:
  virtual void OnProduceRecordPartitioned(Record* r, int32_t leader) = 0;
};
class HookProduceRecordUnbuffered : public virtual HookBase {
 public:
  virtual void OnProduceRecordUnbuffered(Record* r, const Error& err) = 0;
};
class HookFetchRecordBuffered : public virtual HookBase {
 public:
  virtual void OnFetchRecordBuffered(Record* r) = 0;
};
// polled: the caller received the record; false when it was dropped.
class HookFetchRecordUnbuffered : public virtual HookBase {
 public:
  virtual void OnFetchRecordUnbuffered(Record* r, bool polled) = 0;
};

// One element of a hook list as a caller gives it: a hook object, a nested list, or anything
// else (which the validation refuses).
class Hook {
 public:
  Hook() = default;        // absent
  Hook(std::nullptr_t) {}  // NOLINT: absent
  template <class T>
  requires std::is_base_of_v<HookBase, T> Hook(std::shared_ptr<T> h)
      : obj_(std::move(h)) {}  // NOLINT: implicit by design
  Hook(std::vector<Hook> nested) : nested_(std::move(nested)), is_list_(true) {}  // NOLINT
  // A value that is neither a hook nor a list of hooks, e.g. a number.
  static Hook Other() {
    Hook h;
    h.other_ = true;
    return h;
  }

  const std::shared_ptr<HookBase>& object() const { return obj_; }
  bool is_list() const { return is_list_; }
  const std::vector<Hook>& nested() const { return nested_; }

 private:
  std::shared_ptr<HookBase> obj_;
  std::vector<Hook> nested_;
  bool is_list_ = false;
  bool other_ = false;
};

// True when h implements at least one hook interface.
bool implementsAnyHook(const HookBase* h);

// The configuration's hook list in the order the caller gave it. Once validated it is flat and
// every element implements at least one hook interface.
class hooks {
 public:
  hooks() = default;
  explicit hooks(std::vector<Hook> list) : list_(std::move(list)) {}

  void append(const std::vector<Hook>& more) {
    list_.insert(list_.end(), more.begin(), more.end());
  }
  // Calls fn for every hook object in list order, on the caller's task.
  template <class F>
  void each(F&& fn) const {
    for (const Hook& h : list_) {
      if (h.object()) fn(h.object().get());
    }
  }
  // Calls fn with every hook implementing the interface H, in list order.
  template <class H, class F>
  void eachOf(F&& fn) const {
    each([&](HookBase* h) {
      if (auto* x = dynamic_cast<H*>(h)) fn(x);
    });
  }
  const std::vector<Hook>& list() const { return list_; }
  size_t size() const { return list_.size(); }

 private:
  std::vector<Hook> list_;
};

// Validates and flattens a hook list: hooks stay as they are, nested lists are replaced by
// their flattened hooks (to any depth); any other element fails with "found an argument that
// implements no hook interfaces".
vt::core::Result<hooks> processHooks(const hooks& in);

}  // namespace zolvane::zir
