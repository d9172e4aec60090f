// The `cassandra` input: one query, run once when the input connects, one message per row.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/cassandra/client.h"
#include "morva/internal/impl/cassandra/components.h"
#include "morva/internal/impl/cassandra/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::cassandra {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Holds one session and the row iterator built on it. Connect sets both and Close drops both, so
// Read needs to test only iter_. Neither member has a lock, so the class relies on its calls not
// overlapping.
class cassandraInput final : public service::Input {
 public:
  cassandraInput(std::string query, clientConf conf)
      : query_(std::move(query)), clientConf_(std::move(conf)) {}

  Task<Error> Connect(Context ctx) override {
    // While a session is held, a repeated Connect succeeds without touching iter_, so the rows
    // already read are not read again.
    if (session_) co_return Error();
    ClusterConfig cfg = clientConf_.Create();
    Result<std::shared_ptr<Session>> s = co_await Session::Open(ctx, std::move(cfg));
    if (!s.ok()) co_return vt::core::Errorf("creating Cassandra session: %w", s.error());
    session_ = *s;
    // Building the iterator reports no error here; a failing query comes out of Read, through
    // Next.
    iter_ = std::make_unique<Iter>(session_, query_);
    co_return Error();
  }

  Task<Result<service::ReadResult>> Read(Context ctx) override {
    // Holds before the first successful Connect and again after Close.
    if (!iter_) co_return service::ErrNotConnected();
    Result<std::optional<value::Value>> row = co_await iter_->Next(ctx);
    // A failed query or page fetch is an error of the input, not the end of its rows.
    if (!row.ok()) co_return vt::core::Errorf("reading Cassandra rows: %w", row.error());
    // The Result carries failure and the optional inside it carries the end: an empty optional
    // means that the rows have run out.
    if (!*row) co_return service::ErrEndOfInput();
    service::Message m;
    m.SetStructuredMut(service::WrapValue(std::move(**row)));
    // Acknowledging does nothing, whatever the error passed in, because a row that was read leaves
    // nothing to settle with the database. Redelivery of rejected messages is left to the wrapper
    // added in newCassandraInput.
    service::AckFunc ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    co_return service::ReadResult{std::move(m), std::move(ack)};
  }

  Task<Error> Close(Context) override {
    // The session is closed explicitly because the iterator was also given the shared pointer, so
    // dropping session_ alone need not end it. A later Connect builds a new iterator, which starts
    // the query afresh.
    if (session_) session_->Close();
    session_.reset();
    iter_.reset();
    co_return Error();
  }

 private:
  std::string query_;
  clientConf clientConf_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<Iter> iter_;
};

}  // namespace

service::ConfigSpec inputConfigSpec() {
  service::ConfigSpec s;
  s.Categories({"Services"})
      .Summary("Executes a find query and creates a message for each row received.");
  s.Fields(clientFields());
  s.Field(service::NewStringField("query").Description("A query to execute."));
  // Declares the switch that AutoRetryNacksToggled looks up in the parsed configuration when the
  // input is built.
  s.Field(service::NewAutoRetryNacksToggleField());
  s.Example("Minimal Select (Cassandra/Scylla)",
            "Let's presume that we have 3 Cassandra nodes. If we want to select everything from "
            "the table users_by_country, we should use the configuration below. If we specify "
            "the stdout "
            "output, the result will look like:\n\n```json\n{\"age\":23,\"country\":\"UK\","
            "\"first_name\":\"Bob\",\"last_name\":\"Sandler\",\"user_email\":\"bob@email.com\"}"
            "\n```\n\nThis configuration also works for Scylla.\n",
            "input:\n  cassandra:\n    addresses:\n      - 172.17.0.2\n    query:\n      'SELECT "
            "* FROM learn_cassandra.users_by_country'\n");
  return s;
}

Result<std::shared_ptr<service::Input>> newCassandraInput(const service::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  VT_ASSIGN_OR_RETURN(clientConf c, clientConfFromParsed(conf));
  return service::AutoRetryNacksToggled(
      conf, std::make_shared<cassandraInput>(std::move(query), std::move(c)));
}

}  // namespace morva::impl::cassandra
