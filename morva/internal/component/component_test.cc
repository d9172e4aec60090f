/*
 * Checks the readiness rule for groups of connections and the errors components share. The error
 * checks cover both text and identity: a wrapped error must still yield its wait and match its
 * cause, while equal text alone must not match a sentinel.
 */
#include "morva/internal/component/component.h"

#include "gtest/gtest.h"
#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/cache/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/component/ratelimit/interface.h"
#include "morva/internal/component/scanner/interface.h"
#include "pkg/core/sprintf.h"

namespace morva::component {
namespace {

using vt::core::Error;

TEST(ComponentTest, ConnectionStatuses) {
  ConnectionStatuses none;
  EXPECT_FALSE(none.AllActive());  // no connection never reports ready
  // The reference outlives the temporary pointer because a static inside NoopObservability keeps
  // the object alive.
  const Observability& obs = *NoopObservability();
  ConnectionStatuses two;
  two.push_back(ConnectionActive(obs));
  two.push_back(ConnectionActive(obs));
  EXPECT_TRUE(two.AllActive());
  // One failing connection among three is enough to make the group inactive.
  two.push_back(ConnectionFailing(obs, Error("refused")));
  EXPECT_FALSE(two.AllActive());
  EXPECT_EQ(two.back()->Err.message(), "refused");
  EXPECT_FALSE(ConnectionPending(obs)->Connected);
  EXPECT_FALSE(ConnectionClosed(obs)->Connected);
  EXPECT_EQ(ConnectionActive(obs)->Label, "");
}

TEST(ComponentTest, ErrorsAndTheirTexts) {
  Error inner("broker said wait");
  Error b = ErrBackOff(inner, std::chrono::seconds(3));
  EXPECT_EQ(b.message(), "broker said wait");
  // The original error stays in the chain, so adding a wait does not hide it from callers that
  // test for it.
  EXPECT_TRUE(vt::core::Is(b, inner));
  // Found through a wrap as well.
  Error wrapped = vt::core::Errorf("connect: %w", b);
  ASSERT_NE(AsBackOff(wrapped), nullptr);
  EXPECT_EQ(AsBackOff(wrapped)->Wait, std::chrono::seconds(3));
  // A plain error carries no wait, which callers see as null.
  EXPECT_EQ(AsBackOff(inner), nullptr);

  EXPECT_EQ(ErrInvalidType("input", "foo").message(), "input type of 'foo' was not recognised");
  EXPECT_EQ(ErrTypeClosed().message(), "type was closed");
  EXPECT_EQ(ErrKeyNotFound().message(), "key does not exist");
  EXPECT_TRUE(vt::core::Is(vt::core::Errorf("read: %w", ErrTypeClosed()), ErrTypeClosed()));
  EXPECT_FALSE(vt::core::Is(Error("type was closed"), ErrTypeClosed()));  // identity, not text
}

}  // namespace
}  // namespace morva::component
