#include "zolvane/pkg/zir/records.h"

#include <algorithm>

namespace zolvane::zir {

std::string logID(int32_t id) {
  if (id < -10) return "seed_" + std::to_string(int64_t{id} + 2147483648LL);
  return std::to_string(id);
}

std::string brokerAddr(std::string_view host, int32_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::shared_ptr<brokerVersions> newBrokerVersions() {
  auto v = std::make_shared<brokerVersions>();
  v->versions.fill(-1);
  return v;
}

cxnSlot connectionSlot(int16_t key, bool hasBrokerTimeout) {
  switch (key) {
    case 0:
      return cxnSlot::produce;
    case 1:
      return cxnSlot::fetch;
    case 11:
    case 14:
      return cxnSlot::group;
    default:
      return hasBrokerTimeout ? cxnSlot::slow : cxnSlot::normal;
  }
}

cxnSlot connectionSlot(const kafkaproto::Request& req) {
  return connectionSlot(req.ApiKey(), req.BrokerTimeoutMillis().has_value());
}

Client::Client(zir::cfg c, std::vector<Opt> o)
    : cfg(std::move(c)),
      opts(std::move(o)),
      bufPool(
          [] {
            auto b = std::make_unique<connBuffer>();
            b->b.reserve(1024);
            return b;
          },
          0),
      prsPool(
          [] {
            auto p = std::make_unique<promisedRecs>();
            p->recs.reserve(10);
            return p;
          },
          0) {
  auto made = vt::core::WithCancel(vt::core::Context::Background());
  ctx = made.first;
  ctxCancel = made.second;
  rng_.seed(static_cast<uint64_t>(vt::core::SystemClock().WallNow().time_since_epoch().count()));
  reqFormatter.clientID = cfg.id;
  connTimeouter.def = cfg.requestTimeoutOverhead;
  seeds.store(std::make_shared<const std::vector<std::shared_ptr<broker>>>());
}

void Client::rng(const std::function<void(std::mt19937_64&)>& fn) {
  std::lock_guard lock(rngMu_);
  fn(rng_);
}

}  // namespace zolvane::zir
