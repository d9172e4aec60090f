#pragma once

// For test programs: one PostgreSQL and one MariaDB server for all their tests, started before
// the first and stopped after the last.

#include <gtest/gtest.h>

#include <memory>

#include "morva/internal/impl/sql/testing/servers.h"

namespace morva::impl::sql::testing_servers {

class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    pg = std::make_unique<PostgresServer>();
    my = std::make_unique<MariaDBServer>();
    ASSERT_EQ(pg->Failure(), "");
    ASSERT_EQ(my->Failure(), "");
  }
  void TearDown() override {
    pg.reset();
    my.reset();
  }
  static inline std::unique_ptr<PostgresServer> pg;
  static inline std::unique_ptr<MariaDBServer> my;
};

inline const ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new Servers);

}  // namespace morva::impl::sql::testing_servers
