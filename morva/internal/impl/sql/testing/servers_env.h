#pragma once

// For test programs: one PostgreSQL and one MariaDB server for all their tests, each started
// when a test first asks for it and stopped after the last test.

#include <gtest/gtest.h>

#include <memory>

#include "morva/internal/impl/sql/testing/servers.h"

namespace morva::impl::sql::testing_servers {

class Servers : public ::testing::Environment {
 public:
  // The running server; a test fails at once when it could not be started.
  static PostgresServer& PG() {
    if (!pg_) pg_ = std::make_unique<PostgresServer>();
    EXPECT_EQ(pg_->Failure(), "");
    return *pg_;
  }
  static MariaDBServer& My() {
    if (!my_) my_ = std::make_unique<MariaDBServer>();
    EXPECT_EQ(my_->Failure(), "");
    return *my_;
  }
  void TearDown() override {
    pg_.reset();
    my_.reset();
  }

 private:
  static inline std::unique_ptr<PostgresServer> pg_;
  static inline std::unique_ptr<MariaDBServer> my_;
};

inline const ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new Servers);

}  // namespace morva::impl::sql::testing_servers
