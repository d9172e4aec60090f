/*
 * Lets a batch travel back to its origin through message contexts. AddResultStore puts one shared
 * store into the context of a batch's filled messages; SetAsResponse later finds that store
 * through the first message and adds the batch to it. A shared mutex guards the stored list, so
 * Gets may overlap while Add and Clear run alone.
 */
#include "morva/internal/transaction/result_store.h"

#include <mutex>

namespace morva::transaction {
namespace {

// AddResultStoreMsg writes under this key and SetAsResponse reads under it, so both must use the
// same one.
const vt::core::ContextKey<std::shared_ptr<ResultStore>> kStoreKey;

class ResultStoreImpl final : public ResultStore {
 public:
  void Add(const message::Batch& b) override {
    std::vector<message::Part> copy;
    copy.reserve(b.Len());
    for (size_t i = 0; i < b.Len(); ++i) {
      copy.push_back(b.At(i).DeepCopy().WithContext(vt::core::Context()));
    }
    // Locked only now, so that other callers don't wait while the deep copies are made.
    std::unique_lock lock(mu_);
    payloads_.emplace_back(std::move(copy));
  }

  std::vector<message::Batch> Get() const override {
    std::shared_lock lock(mu_);
    return payloads_;
  }

  void Clear() override {
    std::unique_lock lock(mu_);
    payloads_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<message::Batch> payloads_;
};

}  // namespace

const vt::core::Error& ErrNoStore() {
  static const vt::core::Error e("result store not found within batch context");
  return e;
}

std::shared_ptr<ResultStore> NewResultStore() { return std::make_shared<ResultStoreImpl>(); }

message::Part AddResultStoreMsg(const message::Part& p, std::shared_ptr<ResultStore> store) {
  return p.WithContext(vt::core::WithValue(p.GetContext(), kStoreKey, std::move(store)));
}

void AddResultStore(message::Batch& b, const std::shared_ptr<ResultStore>& store) {
  for (size_t i = 0; i < b.Len(); ++i) {
    if (b.SlotFilled(i)) b.Set(i, AddResultStoreMsg(b.At(i), store));
  }
}

vt::core::Error SetAsResponse(message::Batch& b) {
  const message::Part first = b.Get(0);
  const auto* store = first.GetContext().Value(kStoreKey);
  if (store == nullptr) return ErrNoStore();
  (*store)->Add(b);
  return {};
}

}  // namespace morva::transaction
