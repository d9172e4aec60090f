#include "zolvane/pkg/zir/types.h"

namespace zolvane::zir {

std::shared_ptr<const GroupBalancer> CooperativeStickyBalancer() {
  auto b = std::make_shared<stickyBalancer>();
  b->cooperative = true;
  return b;
}

}  // namespace zolvane::zir
