/*
 * Pins down how copies made in blocks count as owners: spare shared copies hold the target until
 * the copier goes, weak ones never do.
 */
#include "pkg/core/handle_copies.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vt::core {
namespace {

TEST(HandleCopiesTest, CopiesCountAsHoldersUntilTheyAndTheCopierGo) {
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> watch = target;
  std::vector<std::shared_ptr<int>> taken;
  {
    // With blocks of 4, six takes fill the spares twice: 8 copies made, 6 handed out, 2 left.
    HandleCopies<std::shared_ptr<int>, 4> copies(target);
    target.reset();
    for (int i = 0; i < 6; ++i) taken.push_back(copies.Take());
    for (const auto& t : taken) EXPECT_EQ(t.get(), copies.handle().get());
    // The copier's handle, the six taken and the two spare ones of the second block.
    EXPECT_EQ(watch.use_count(), 1 + 6 + 2);
  }
  EXPECT_EQ(watch.use_count(), 6);
  taken.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(HandleCopiesTest, WeakCopiesDoNotKeepTheTargetAlive) {
  auto target = std::make_shared<int>(1);
  HandleCopies<std::weak_ptr<int>> copies(target);
  std::weak_ptr<int> w = copies.Take();
  EXPECT_EQ(w.lock().get(), target.get());
  target.reset();
  EXPECT_TRUE(w.expired());
  // Served from the spares made while the target still lived, yet expired like the others.
  EXPECT_TRUE(copies.Take().expired());
}

}  // namespace
}  // namespace vt::core
