#pragma once

// The schema registry behind the SCHEMA_REGISTRY call: subjects with numbered versions, schemas
// with cluster-wide IDs, references, soft and permanent deletion and compatibility settings,
// answered with the HTTP statuses and error codes of the usual schema-registry REST API. State
// lives in SQLite per virtual cluster.
//
// Compatibility levels are stored and reported; new versions are not checked against them.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/store/sqlite.h"

namespace tavix::schemaregistry {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

class SchemaRegistry {
 public:
  // Creates its tables in `db` when missing; `db` is used only under this object's lock.
  static Result<std::unique_ptr<SchemaRegistry>> Open(store::Database& db);

  // One relayed HTTP request. Every outcome, bad input included, is an HTTP answer; an error
  // means the store failed.
  Result<streampb::SchemaRegistryResponse> Handle(const std::string& vci,
                                                  const streampb::SchemaRegistryRequest& req);

 private:
  explicit SchemaRegistry(store::Database& db) : db_(db) {}
  std::mutex mu_;
  store::Database& db_;
};

}  // namespace tavix::schemaregistry
