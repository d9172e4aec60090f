/*
 * Implements a key/value cache on one DynamoDB table and registers it under `aws_dynamodb`.
 * Registration parses the settings, checks that the table is ACTIVE and only then builds the cache
 * object. Get, Set, Add and Delete each wrap one client call in a lambda and hand it to Retried,
 * which repeats it under the `retries` back-off; SetMulti runs a loop of its own because part of a
 * batch may succeed. Writes share Build, which must store the value in the type that Get looks
 * for.
 */
#include "morva/internal/impl/aws/dynamodb_cache.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/dynamodb.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace dynamodb = vt::blob::dynamodb;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// An expiry is written only when `ttlKey` is set and a TTL is known, from the caller or from
// `ttl`. Both stay unset when left out of the configuration, which differs from an empty name or a
// zero TTL.
struct CacheConfig {
  std::string table, hashKey, dataKey;
  bool consistentRead = false;
  std::optional<std::string> ttlKey;
  std::optional<vt::core::Duration> ttl;
};

class DynamoDBCache final : public svc::Cache, public svc::BatchedCache {
 public:
  DynamoDBCache(std::shared_ptr<dynamodb::Client> client, CacheConfig c, svc::ParsedConfig conf,
                vt::core::Clock& clock)
      : client_(std::move(client)), c_(std::move(c)), conf_(std::move(conf)), clock_(clock) {}

  // The value leaves the lambda through `item`, as Retried passes on errors only. An item that
  // lacks the data attribute, or holds it in a type other than B, counts as a missing key, which
  // is terminal and so not retried.
  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    Result<dynamodb::Item> item;
    Error err = co_await Retried(ctx, svc::ErrKeyNotFound(), [&]() -> Task<Error> {
      item = co_await client_->GetItem(ctx, c_.table, Key(key), "", c_.consistentRead);
      if (!item.ok()) co_return item.error();
      auto it = item->find(c_.dataKey);
      if (it == item->end() || it->second.type != dynamodb::AttributeValue::Type::kB) {
        co_return svc::ErrKeyNotFound();
      }
      co_return Error();
    });
    if (err) co_return err;
    co_return std::move((*item)[c_.dataKey].s);
  }

  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration> ttl) override {
    // Awaited here rather than returned as a task: the lambda refers to this frame's parameters,
    // which must live until the last attempt is done. Build runs inside the lambda, so each
    // attempt counts the TTL from its own moment.
    co_return co_await Retried(ctx, Error(), [&]() -> Task<Error> {
      co_return co_await client_->PutItem(ctx, c_.table, Build(key, value, ttl));
    });
  }

  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration> ttl) override {
    dynamodb::Condition absent;
    // The service checks the condition and writes in one step, so two concurrent Adds cannot both
    // create the key. `#k` stands for the configured attribute name, which could be a reserved
    // word in an expression.
    absent.expression = "attribute_not_exists(#k)";
    absent.names["#k"] = c_.hashKey;
    co_return co_await Retried(ctx, svc::ErrKeyAlreadyExists(), [&]() -> Task<Error> {
      Error err = co_await client_->PutItem(ctx, c_.table, Build(key, value, ttl), absent);
      // A refused condition means the key is there, and waiting would not help. Mapped to the
      // terminal error it ends Retried at once, while other errors go round again.
      if (err && dynamodb::ErrorCode(err) == "ConditionalCheckFailedException") {
        co_return svc::ErrKeyAlreadyExists();
      }
      co_return err;
    });
  }

  Task<Error> Delete(Context ctx, std::string key) override {
    co_return co_await Retried(ctx, Error(), [&]() -> Task<Error> {
      co_return co_await client_->DeleteItem(ctx, c_.table, Key(key));
    });
  }

  // The items go in batches of at most 25, the items a batch left unprocessed first in the
  // next; expiry times are those of the moment of the call.
  Task<Error> SetMulti(Context ctx, std::vector<svc::CacheItem> items) override {
    std::deque<dynamodb::WriteRequest> pending;
    for (svc::CacheItem& it : items) {
      pending.push_back(dynamodb::WriteRequest{false, Build(it.Key, it.Value, it.TTL)});
    }
    Result<svc::BackOff> boff = svc::FieldBackOff(conf_, {"retries"}, clock_);
    if (!boff.ok()) co_return boff.error();
    // With 60 items, the first call sends 25 and leaves 35. If 3 come back unprocessed, 38 are
    // pending, and after a wait the next call sends those 3 with 22 new ones. An empty list makes
    // no call and succeeds.
    while (!pending.empty()) {
      size_t n = std::min(pending.size(), dynamodb::kMaxBatchWriteItems);
      std::vector<dynamodb::WriteRequest> sent(std::make_move_iterator(pending.begin()),
                                               std::make_move_iterator(pending.begin() + n));
      pending.erase(pending.begin(), pending.begin() + n);
      // `sent` is kept rather than moved into the call, since a failed call puts all its requests
      // back at the front.
      Result<std::vector<dynamodb::WriteRequest>> left =
          co_await client_->BatchWriteItem(ctx, c_.table, sent);
      Error err;
      if (!left.ok()) {
        err = left.error();
        pending.insert(pending.begin(), std::make_move_iterator(sent.begin()),
                       std::make_move_iterator(sent.end()));
      } else if (!left->empty()) {
        pending.insert(pending.begin(), std::make_move_iterator(left->begin()),
                       std::make_move_iterator(left->end()));
        err = vt::core::Errorf("failed to set %v items", pending.size());
      } else {
        continue;
      }
      // One back-off serves the whole SetMulti and is not reset after a good batch. When it stops,
      // or the context ends the wait, the batches already written stay in the table.
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) co_return err;
      if (co_await vt::core::Sleep(ctx, *wait, clock_)) co_return err;
    }
    co_return Error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  dynamodb::Item Key(const std::string& key) const {
    dynamodb::Item k;
    k[c_.hashKey] = dynamodb::AttributeValue::S(key);
    return k;
  }

  dynamodb::Item Build(const std::string& key, const std::string& value,
                       std::optional<vt::core::Duration> ttl) const {
    dynamodb::Item item = Key(key);
    item[c_.dataKey] = dynamodb::AttributeValue::B(value);
    // The caller's TTL wins over the default. At 1000 s since the epoch a TTL of 90 s is stored as
    // 1090, with fractions of a second cut off.
    if (!ttl) ttl = c_.ttl;
    if (ttl && c_.ttlKey) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
          clock_.WallNow().time_since_epoch() + *ttl);
      item[*c_.ttlKey] = dynamodb::AttributeValue::N(static_cast<int64_t>(now.count()));
    }
    return item;
  }

  // Attempts the call until it succeeds, fails with `terminal`, or the back-off (fresh for this
  // call, so an idle spell before it leaves its elapsed-time limit whole) stops; a wait cut
  // short by the context returns the call's last error.
  template <class Fn>
  Task<Error> Retried(Context ctx, Error terminal, Fn attempt) {
    Result<svc::BackOff> boff = svc::FieldBackOff(conf_, {"retries"}, clock_);
    if (!boff.ok()) co_return boff.error();
    for (;;) {
      Error err = co_await attempt();
      // A null `terminal` matches nothing, so Set and Delete retry on any error.
      if (!err || (terminal && vt::core::Is(err, terminal))) co_return err;
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) co_return err;
      if (co_await vt::core::Sleep(ctx, *wait, clock_)) co_return err;
    }
  }

  const std::shared_ptr<dynamodb::Client> client_;
  const CacheConfig c_;
  // Kept whole because Retried and SetMulti read the back-off settings anew on each call.
  const svc::ParsedConfig conf_;
  vt::core::Clock& clock_;
};

}  // namespace

svc::ConfigSpec dynamoDBCacheSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Summary("Stores key/value pairs as a single document in a DynamoDB table.")
      .Description(
          "A key is stored as a string value in the `hash_key` attribute and its value as binary "
          "in the `data_key` attribute. With `ttl_key` set, items written with a TTL (or with "
          "`default_ttl`) carry their expiry time, in seconds since the epoch, in that "
          "attribute, for the table's TTL feature to act on. The table must be ACTIVE when the "
          "cache is built.")
      .Field(svc::NewStringField("table").Description("The table to store items in."))
      .Field(svc::NewStringField("hash_key")
                 .Description("The key of the table column to store item keys within."))
      .Field(svc::NewStringField("data_key")
                 .Description("The key of the table column to store item values within."))
      .Field(svc::NewBoolField("consistent_read")
                 .Description("Whether to use strongly consistent reads on Get commands.")
                 .Advanced()
                 .Default(false))
      .Field(svc::NewDurationField("default_ttl")
                 .Description(
                     "An optional default TTL to set for items, calculated from the moment the "
                     "item is cached. A `ttl_key` must be specified in order to set item TTLs.")
                 .Optional()
                 .Advanced())
      .Field(svc::NewStringField("ttl_key")
                 .Description("The column key to place the TTL value within.")
                 .Optional()
                 .Advanced())
      .Field(svc::NewBackOffField(
                 "retries", false,
                 svc::BackOffDefaults{std::chrono::seconds(1), std::chrono::seconds(5),
                                      std::chrono::seconds(30)})
                 .Advanced())
      .Fields(config::SessionFields());
}

Error RegisterDynamoDBCache(svc::Environment& env, vt::core::Clock& clock) {
  return env.RegisterCache(
      "aws_dynamodb", dynamoDBCacheSpec(),
      [&clock](const svc::ParsedConfig& conf,
               svc::Resources) -> Result<std::shared_ptr<svc::Cache>> {
        CacheConfig c;
        VT_ASSIGN_OR_RETURN(c.table, conf.FieldString({"table"}));
        VT_ASSIGN_OR_RETURN(c.hashKey, conf.FieldString({"hash_key"}));
        VT_ASSIGN_OR_RETURN(c.dataKey, conf.FieldString({"data_key"}));
        VT_ASSIGN_OR_RETURN(c.consistentRead, conf.FieldBool({"consistent_read"}));
        if (conf.Contains({"default_ttl"})) {
          VT_ASSIGN_OR_RETURN(c.ttl, conf.FieldDuration({"default_ttl"}));
        }
        if (conf.Contains({"ttl_key"})) {
          VT_ASSIGN_OR_RETURN(c.ttlKey, conf.FieldString({"ttl_key"}));
        }
        VT_ASSIGN_OR_RETURN(Session session, GetSession(conf));
        // Parsed only to reject bad `retries` settings while the cache is built; the calls make
        // their own back-off. It comes before the table check, so a bad setting fails without a
        // DescribeTable call.
        VT_ASSIGN_OR_RETURN(svc::BackOff boff, svc::FieldBackOff(conf, {"retries"}));
        (void)boff;
        VT_ASSIGN_OR_RETURN(std::string status, TableStatusWhileBuilding(session, c.table));
        if (status != "ACTIVE") {
          return Error(vt::core::Sprintf("table '%s' must be active", c.table));
        }
        return std::shared_ptr<svc::Cache>(std::make_shared<DynamoDBCache>(
            NewDynamoDBClient(session, clock), std::move(c), conf, clock));
      });
}

}  // namespace morva::impl::aws
