#pragma once

// The client's own Fetch request. A fetch source fills it with the positions of its usable
// cursors; the broker connection picks the version and has it encode itself at write time,
// which is when the lag preference reorders it and when an incremental fetch session decides
// which partitions the broker must hear about and which it must forget.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetch_decode.h"
#include "zolvane/pkg/zir/types.h"

namespace zolvane::zir {

class fetchRequest final : public kafkaproto::Request {
 public:
  int32_t maxWait = 5000;
  int32_t minBytes = 1;
  int32_t maxBytes = 52428800;
  int32_t maxPartBytes = 1048576;
  std::string rack;
  int8_t isolationLevel = 0;
  PreferLagFn preferLagFn;

  int numOffsets = 0;
  usedOffsets used;
  std::vector<std::string> torder;
  std::map<std::string, std::vector<int32_t>> porder;
  std::map<std::string, kafkaproto::Uuid> topic2id;
  std::map<kafkaproto::Uuid, std::string> id2topic;
  bool disableIDs = false;
  // A copy of the source's session; its book is shared with the source's, and encoding
  // updates it.
  source::fetchSession session;

  void addCursor(const std::shared_ptr<cursor>& c);

  int16_t ApiKey() const override { return 1; }
  std::string_view Name() const override { return "Fetch"; }
  int16_t MinVersion() const override { return 0; }
  // Versions from 13 name topics only by ID, so a topic without one caps the request at 12.
  int16_t MaxVersion() const override {
    return disableIDs || (session.book && session.book->disableIDs) ? 12 : 16;
  }
  int16_t FlexibleFrom() const override { return 12; }
  std::optional<int32_t> BrokerTimeoutMillis() const override { return maxWait; }
  std::unique_ptr<kafkaproto::Response> ResponseKind() const override;
  // Fills the request for the chosen version and appends it; updates the session book.
  [[nodiscard]] vt::core::Error AppendTo(std::string& dst) const override;

  // The request as the codec writes it, updating the session book.
  kafkaproto::FetchRequest build();

 protected:
  // The client never decodes its own fetch requests; a call is reported as an invariant
  // violation and leaves the reader failed.
  void ReadBody(kbin::Reader& r, const kafkaproto::DecodeMode& mode) override;

 private:
  void adjustPreferringLag();
};

}  // namespace zolvane::zir
