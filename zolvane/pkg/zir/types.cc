#include "zolvane/pkg/zir/types.h"

#include <cstring>

namespace zolvane::zir {

uint32_t murmur2(std::string_view b) {
  constexpr uint32_t m = 0x5BD1E995;
  uint32_t h = 0x9747B28C ^ static_cast<uint32_t>(b.size());
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = b.size();
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t k =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  switch (n) {
    case 3:
      h ^= uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

PartitionerHasher KafkaHasher(std::function<uint32_t(std::string_view)> hash) {
  return [hash = std::move(hash)](std::string_view key, int n) {
    return static_cast<int>((hash(key) & 0x7FFFFFFF) % static_cast<uint32_t>(n));
  };
}

std::shared_ptr<TopicPartitioner> uniformBytesPartitioner::ForTopic(std::string_view topic) const {
  auto t = std::make_shared<topicState>();
  t->topic = std::string(topic);
  t->bytes = bytes;
  t->adaptive = adaptive;
  t->keys = keys;
  t->hasher = hasher;
  return t;
}

std::shared_ptr<const Partitioner> UniformBytesPartitioner(int64_t bytes, bool adaptive, bool keys,
                                                           PartitionerHasher hasher) {
  auto p = std::make_shared<uniformBytesPartitioner>();
  p->bytes = bytes;
  p->adaptive = adaptive;
  p->keys = keys;
  p->hasher = std::move(hasher);
  return p;
}

std::shared_ptr<const GroupBalancer> CooperativeStickyBalancer() {
  auto b = std::make_shared<stickyBalancer>();
  b->cooperative = true;
  return b;
}

}  // namespace zolvane::zir
