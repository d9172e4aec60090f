#include <limits>
#include <type_traits>

#include "pkg/core/sprintf.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::streamclient {

namespace {

constexpr size_t kFileIDQueueCapacity = 100;
constexpr uint64_t kFileIDsPerLoad = 100;
constexpr core::Duration kFileIDLoadTimeout = std::chrono::seconds(5);

core::Task<core::Error> LoadFileIDs(std::shared_ptr<StreamClient> client, core::Clock* clock,
                                    core::Context shutdown, std::shared_ptr<FileIDQueue> q) {
  if (!client) co_return core::Error("error allocating files: stream client is gone");
  // The call's budget does not depend on the shutdown context: a load that started finishes.
  auto limited = core::WithTimeout(core::Context(), kFileIDLoadTimeout, *clock);
  streampb::NewFileRequest req;
  req.set_count(kFileIDsPerLoad);
  auto resp = co_await client->NewFile(limited.first, req);
  limited.second();
  if (!resp.ok()) co_return core::Errorf("error allocating files: %w", resp.error());
  // An answer without IDs would make every agent reuse the IDs from 0, and a block that runs
  // past the largest ID would wrap to IDs other files hold: refuse both.
  if (resp->min() == 0) {
    co_return core::Errorf("error allocating files: %w",
                           core::Error("NewFile answer carries no file IDs"));
  }
  if (resp->min() > std::numeric_limits<uint64_t>::max() - (kFileIDsPerLoad - 1)) {
    co_return core::Errorf(
        "error allocating files: %w",
        core::Errorf("NewFile answer's IDs from %d run past the largest ID", resp->min()));
  }
  for (uint64_t i = 0; i < kFileIDsPerLoad; ++i) {
    if (core::Error err = co_await q->Push(shutdown, resp->min() + i)) co_return err;
  }
  co_return core::Error();
}

}  // namespace

namespace {

template <class ClientRef>
std::shared_ptr<FileIDQueue> NewAllocatorQueue(core::Context shutdown, ClientRef client,
                                               logging::Logger logger, core::Clock& clock) {
  core::Clock* clk = &clock;
  std::shared_ptr<FileIDQueue> q = FileIDQueue::New(
      std::move(shutdown), kFileIDQueueCapacity,
      [client, clk](core::Context ctx, std::shared_ptr<FileIDQueue> q) {
        std::shared_ptr<StreamClient> c;
        if constexpr (std::is_same_v<ClientRef, std::weak_ptr<StreamClient>>) {
          c = client.lock();
        } else {
          c = client;
        }
        return LoadFileIDs(std::move(c), clk, std::move(ctx), std::move(q));
      },
      std::chrono::milliseconds(100), std::chrono::seconds(1), std::move(logger), clock);
  // A file waits for its ID before it is uploaded: an agent's first file, or one that finds the
  // IDs used up between two ticks (a load every 0.1-1 s brings 100), would otherwise wait up to a
  // second, and every produce request in it with it.
  q->LoadWhenEmpty();
  return q;
}

}  // namespace

std::shared_ptr<FileIDQueue> NewFileIDAllocator(core::Context shutdown,
                                                std::shared_ptr<StreamClient> client,
                                                logging::Logger logger, core::Clock& clock) {
  return NewAllocatorQueue(std::move(shutdown), std::move(client), std::move(logger), clock);
}

namespace internal {

std::shared_ptr<FileIDQueue> NewOwnedFileIDAllocator(core::Context shutdown,
                                                     std::weak_ptr<StreamClient> owner,
                                                     logging::Logger logger, core::Clock& clock) {
  return NewAllocatorQueue(std::move(shutdown), std::move(owner), std::move(logger), clock);
}

}  // namespace internal

namespace {

class multiClusterStreamClient final : public MultiClusterStreamClient {
 public:
  explicit multiClusterStreamClient(VirtualClusterCtor ctor) : ctor_(std::move(ctor)) {}

  core::Result<std::shared_ptr<streamclient::StreamClient>> StreamClient(
      const ids::VirtualClusterID& id) override {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) return it->second;
    auto made = ctor_(id);
    if (!made.ok()) return core::Errorf("error constructing stream client: %w", made.error());
    clients_.emplace(id, *made);
    return *made;
  }

 private:
  std::mutex mu_;
  VirtualClusterCtor ctor_;
  std::map<ids::VirtualClusterID, std::shared_ptr<streamclient::StreamClient>> clients_;
};

}  // namespace

std::shared_ptr<MultiClusterStreamClient> NewMultiClusterStreamClient(VirtualClusterCtor ctor) {
  return std::make_shared<multiClusterStreamClient>(std::move(ctor));
}

}  // namespace vt::streamclient
