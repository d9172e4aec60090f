/*
 * Supplies one shared, stateless Driver whose Open returns an error for every configuration, so a
 * writer given it can be built but fails when it connects.
 */
#include "morva/internal/impl/snowflake/driver.h"

namespace morva::impl::snowflake {

namespace {

class unavailableDriver final : public Driver {
 public:
  vt::core::Result<std::shared_ptr<DB>> Open(const DriverConfig&) const override {
    return vt::core::Error("snowflake driver is not available in this build");
  }
};

}  // namespace

std::shared_ptr<const Driver> UnavailableDriver() {
  static const std::shared_ptr<const Driver> d = std::make_shared<unavailableDriver>();
  return d;
}

}  // namespace morva::impl::snowflake
