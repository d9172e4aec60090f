#pragma once

// What every stream component shares: its observability handle, connection statuses, the
// sentinel errors the runtime branches on, the back-off error and the invalid-type error.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/xretry/exponential.h"

namespace morva::component {

// What a component is given to log, count and trace with, and where it sits in the configuration.
class Observability {
 public:
  virtual ~Observability() = default;
  virtual std::string Label() const = 0;
  virtual log::ModularPtr Logger() const = 0;
  virtual metrics::NamespacedPtr Metrics() const = 0;
  virtual std::vector<std::string> Path() const = 0;
  virtual tracing::ProviderPtr Tracer() const = 0;
};
using ObservabilityPtr = std::shared_ptr<const Observability>;

// An empty label and path, the no-op logger, namespaced no-op metrics and the no-op tracer.
ObservabilityPtr NoopObservability();

// Whether spans are worth starting: a tracer other than the no-op one is configured. Without one
// a message carries no span of its own, which reads the same as the no-op spans it would get.
bool Traced(const tracing::ProviderPtr& provider);

struct ConnectionStatus {
  std::string Label;
  std::vector<std::string> Path;
  bool Connected = false;
  vt::core::Error Err;  // why the connection fails, if it does
};
using ConnectionStatusPtr = std::shared_ptr<const ConnectionStatus>;

struct ConnectionStatuses : std::vector<ConnectionStatusPtr> {
  // True only when there is at least one status and every one is connected.
  bool AllActive() const;
};

ConnectionStatusPtr ConnectionActive(const Observability& o);
ConnectionStatusPtr ConnectionPending(const Observability& o);
ConnectionStatusPtr ConnectionClosed(const Observability& o);
ConnectionStatusPtr ConnectionFailing(const Observability& o, vt::core::Error err);

// Returned (or wrapped) by Connect: wait exactly `Wait` before the next attempt. Its message is
// that of `err`.
vt::core::Error ErrBackOff(vt::core::Error err, vt::core::Duration wait);
// The wait of an ErrBackOff anywhere in err's chain, or none.
struct BackOff : vt::core::ErrorPayload {
  vt::core::Duration Wait{0};
};
const BackOff* AsBackOff(const vt::core::Error& err);
// The wait before the next connection attempt after a failed Connect: an ErrBackOff's own wait
// (the back-off is not advanced then), else the back-off's next interval; none means give up.
std::optional<vt::core::Duration> ConnectRetryWait(const vt::core::Error& err,
                                                   vt::xretry::BackOff& backoff);

// "<kind> type of '<tried>' was not recognised", e.g. "input type of 'foo' was not recognised".
vt::core::Error ErrInvalidType(std::string_view kind, std::string_view tried);

// Sentinels, compared with vt::core::Is.
const vt::core::Error& ErrNotUnwrapped();
const vt::core::Error& ErrTimeout();            // "action timed out"
const vt::core::Error& ErrTypeClosed();         // "type was closed"
const vt::core::Error& ErrNotConnected();       // "not connected to target source or sink"
const vt::core::Error& ErrAlreadyStarted();     // "type has already been started"
const vt::core::Error& ErrFailedSend();         // "message failed to reach a target destination"
const vt::core::Error& ErrInputNotFound();      // "input not found"
const vt::core::Error& ErrCacheNotFound();      // "cache not found"
const vt::core::Error& ErrProcessorNotFound();  // "processor not found"
const vt::core::Error& ErrRateLimitNotFound();  // "rate limit not found"
const vt::core::Error& ErrOutputNotFound();     // "output not found"
const vt::core::Error& ErrKeyAlreadyExists();   // "key already exists"
const vt::core::Error& ErrKeyNotFound();        // "key does not exist"
const vt::core::Error& ErrPipeNotFound();       // "pipe was not found"
const vt::core::Error& ErrMessageTooLarge();    // "message body larger than buffer space"

}  // namespace morva::component
