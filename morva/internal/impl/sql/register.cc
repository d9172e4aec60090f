// Registration of the SQL components and the `sqlite` buffer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/impl/sql/components.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/owned.h"
#include "morva/public/service/replay.h"

namespace morva::impl::sql {

using service::ConfigField;
using service::ConfigSpec;
using vt::core::Error;
using vt::core::Result;

namespace {

const char* kArgsExamples =
    "A [Tarquish mapping](/docs/guides/tarquish/about) which should evaluate to an array of "
    "values matching in size to the number of placeholder arguments in the field `query`.";

ConfigField argsMapping(const std::string& desc) {
  return service::NewTarquishField("args_mapping").Description(desc).Optional();
}

ConfigField queryField() {
  return service::NewStringField("query").Description(
      "The query to execute. The style of placeholder to use depends on the driver, some "
      "drivers require question marks (`?`) whereas others expect incrementing dollar signs "
      "(`$1`, `$2`, and so on) or colons (`:1`, `:2` and so on). The style to use is outlined "
      "in this table:\n\n| Driver | Placeholder Style |\n|---|---|\n| `clickhouse` | Dollar "
      "sign |\n| `mysql` | Question mark |\n| `postgres` | Dollar sign |\n| `mssql` | Question "
      "mark |\n| `sqlite` | Question mark |\n| `oracle` | Colon |\n| `snowflake` | Question "
      "mark |\n| `trino` | Question mark |\n| `azure_cosmos` | Colon |\n");
}

ConfigField unsafeDynamic() {
  return service::NewBoolField("unsafe_dynamic_query")
      .Description(
          "Whether to enable [interpolation functions](/docs/configuration/interpolation/#"
          "tarquish-queries) in the query. Great care should be made to ensure your queries "
          "are defended against injection attacks; pass values through `args_mapping` "
          "instead.")
      .Default(false)
      .Advanced();
}

// `table` to `suffix` of the select input and processor.
std::vector<ConfigField> selectFields(const std::string& table, const std::string& columns,
                                      const std::string& prefix) {
  return {
      service::NewStringField("table").Description(table),
      service::NewStringListField("columns").Description(columns),
      service::NewStringField("where")
          .Description(
              "An optional where clause to add. Placeholder arguments are populated with the "
              "`args_mapping` field. Placeholders should always be question marks, and will "
              "automatically be converted to dollar syntax when the postgres or clickhouse "
              "drivers are used.")
          .Optional(),
      argsMapping("An optional mapping which should evaluate to an array of values matching in "
                  "size to the number of placeholder arguments in the field `where`."),
      service::NewStringField("prefix").Description(prefix).Optional().Advanced(),
      service::NewStringField("suffix")
          .Description("An optional suffix to append to the select query.")
          .Optional()
          .Advanced(),
  };
}

ConfigSpec withConn(ConfigSpec s) {
  s.Fields(connFields());
  return s;
}

}  // namespace

// The select input (select) or the raw input: the same documentation, different fields.
ConfigSpec inputSpec(bool select) {
  ConfigSpec s;
  s.Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Executes a select query and creates a message for each row received.")
      .Description(
          "Once the rows from the query are exhausted this input shuts down, allowing the "
          "pipeline to gracefully terminate (or the next input in a sequence to execute).")
      .Field(driverField())
      .Field(dsnField());
  if (select) {
    s.Fields(selectFields("The table to select from.", "A list of columns to select.",
                          "An optional prefix to prepend to the select query (before SELECT)."));
  } else {
    s.Field(queryField()).Field(argsMapping(kArgsExamples));
  }
  s.Field(service::NewAutoRetryNacksToggleField());
  return withConn(std::move(s));
}

ConfigSpec insertSpec(bool output) {
  ConfigSpec s;
  s.Stable()
      .Categories({output ? "Services" : "Integration"})
      .Version("1.0.0")
      .Summary(output ? "Inserts a row into an SQL database for each message."
                      : "Inserts rows into an SQL database for each message, and leaves the "
                        "message unchanged.")
      .Field(driverField())
      .Field(dsnField())
      .Field(service::NewStringField("table").Description("The table to insert to."))
      .Field(service::NewStringListField("columns").Description("A list of columns to insert."))
      .Field(service::NewTarquishField("args_mapping")
                 .Description("A mapping which should evaluate to an array of values matching "
                              "in size to the number of columns specified."))
      .Field(service::NewStringField("prefix")
                 .Description("An optional prefix to prepend to the insert query (before INSERT).")
                 .Optional()
                 .Advanced())
      .Field(service::NewStringField("suffix")
                 .Description("An optional suffix to append to the insert query.")
                 .Optional()
                 .Advanced());
  if (!output) {
    s.Description(
        "If the insert fails to execute then the message will still remain unchanged and the "
        "error can be caught using error handling methods.");
    return withConn(std::move(s));
  }
  s.Field(service::NewIntField("max_in_flight")
              .Description("The maximum number of inserts to run in parallel.")
              .Default(64));
  s = withConn(std::move(s));
  s.Field(service::NewBatchPolicyField("batching"));
  return s;
}

ConfigSpec rawOutputSpec(bool deprecated) {
  ConfigSpec s;
  if (deprecated) {
    s.Deprecated().Description(
        "## Alternatives\n\nFor basic inserts use the `sql_insert` output. For more complex "
        "queries use the `sql_raw` output.");
  } else {
    s.Stable();
  }
  s.Categories({"Services"})
      .Version("1.0.0")
      .Summary("Executes an arbitrary SQL query for each message.")
      .Field(driverField());
  if (deprecated) {
    s.Field(service::NewStringField("data_source_name").Description("Data source name.").Secret());
  } else {
    s.Field(dsnField());
  }
  s.Field(queryField());
  if (!deprecated) s.Field(unsafeDynamic());
  s.Field(argsMapping(kArgsExamples))
      .Field(service::NewIntField("max_in_flight")
                 .Description("The maximum number of inserts to run in parallel.")
                 .Default(64));
  if (!deprecated) s = withConn(std::move(s));
  s.Field(service::NewBatchPolicyField("batching"));
  return s;
}

ConfigSpec rawProcessorSpec(bool deprecated) {
  ConfigSpec s;
  std::string desc =
      "If the query fails to execute then the message will remain unchanged and the error can "
      "be caught using error handling methods.";
  if (deprecated) {
    s.Deprecated().Description(desc +
                               "\n\n## Alternatives\n\nFor basic inserts or select queries use "
                               "either the `sql_insert` or `sql_select` processor. For more "
                               "complex queries use the `sql_raw` processor.");
  } else {
    s.Stable().Description(desc);
  }
  s.Categories({"Integration"})
      .Version("1.0.0")
      .Summary(
          "Runs an arbitrary SQL query against a database and (optionally) returns the result "
          "as an array of objects, one for each row returned.")
      .Field(driverField());
  if (deprecated) {
    s.Field(service::NewStringField("data_source_name").Description("Data source name.").Secret());
  } else {
    s.Field(dsnField());
  }
  s.Field(queryField()).Field(unsafeDynamic()).Field(argsMapping(kArgsExamples));
  if (deprecated) {
    s.Field(service::NewStringField("result_codec").Description("Result codec.").Default("none"));
    return s;
  }
  s.Field(service::NewBoolField("exec_only")
              .Description(
                  "Whether the query result should be discarded. When set to `true` the message "
                  "contents will remain unchanged, which is useful in cases where you are "
                  "executing inserts, updates, etc.")
              .Default(false));
  return withConn(std::move(s));
}

ConfigSpec selectProcessorSpec() {
  ConfigSpec s;
  s.Stable()
      .Categories({"Integration"})
      .Version("1.0.0")
      .Summary(
          "Runs an SQL select query against a database and returns the result as an array of "
          "objects, one for each row returned, containing a key for each column queried and its "
          "value.")
      .Description(
          "If the query fails to execute then the message will remain unchanged and the error "
          "can be caught using error handling methods.")
      .Field(driverField())
      .Field(dsnField())
      .Fields(selectFields("The table to query.", "A list of columns to query.",
                           "An optional prefix to prepend to the query (before SELECT)."));
  return withConn(std::move(s));
}

ConfigSpec cacheSpec() {
  ConfigSpec s;
  s.Categories({"Services"})
      .Version("1.0.0")
      .Summary("Uses an SQL database table as a destination for storing cache key/value items.")
      .Description(
          "Each cache key/value pair will exist as a row within the specified table. Currently "
          "only the key and value columns are set, and therefore any other columns present "
          "within the target table must allow NULL values if this cache is going to be used for "
          "set and add operations.\n\nCache operations are translated into SQL statements as "
          "follows:\n\n### Get\n\nAll `get` operations are performed with a traditional "
          "`select` statement.\n\n### Delete\n\nAll `delete` operations are performed with a "
          "traditional `delete` statement.\n\n### Set\n\nThe `set` operation is performed with "
          "a traditional `insert` statement.\n\nThis will behave as an `add` operation by "
          "default, and so ideally needs to be adapted in order to provide updates instead of "
          "failing on collision\ts. Since different SQL engines implement upserts differently "
          "it is necessary to specify a `set_suffix` that modifies an `insert` statement in "
          "order to perform updates on conflict.\n\n### Add\n\nThe `add` operation is performed "
          "with a traditional `insert` statement.")
      .Field(driverField())
      .Field(dsnField())
      .Field(service::NewStringField("table").Description(
          "The table to insert/read/delete cache items."))
      .Field(service::NewStringField("key_column")
                 .Description(
                     "The name of a column to be used for storing cache item keys. This column "
                     "should support strings of arbitrary size."))
      .Field(service::NewStringField("value_column")
                 .Description(
                     "The name of a column to be used for storing cache item values. This column "
                     "should support strings of arbitrary size."))
      .Field(service::NewStringField("set_suffix")
                 .Description("An optional suffix to append to each insert query for a cache `set` "
                              "operation. This should modify an insert statement into an upsert "
                              "appropriate for the given SQL engine.")
                 .Optional());
  return withConn(std::move(s));
}

ConfigSpec bufferSpec() {
  ConfigSpec s;
  s.Stable()
      .Categories({"Utility"})
      .Summary("Stores messages in an SQLite database and acknowledges them at the input level.")
      .Description(
          "Stored messages are then consumed as a stream from the database and deleted only "
          "once they are successfully sent at the output level. If the service is restarted "
          "morva will make a best attempt to finish delivering messages that are already read "
          "from the database, and when it starts again it will consume from the oldest message "
          "that has not yet been delivered.\n\n## Delivery Guarantees\n\nMessages are not "
          "acknowledged at the input level until they have been added to the SQLite database "
          "and synced to disk, and they are not removed from the SQLite database until they have "
          "been successfully delivered. This means at-least-once delivery guarantees are "
          "preserved in cases where the service is shut down unexpectedly. However, since "
          "messages are acknowledged at the input level once stored, the data is not resilient "
          "to loss or corruption of the disk.\n\n## Batching\n\nMessages that are logically "
          "batched at the point where they are added to the buffer will continue to be "
          "associated with that batch when they are consumed. This buffer is also more "
          "efficient when storing messages within batches, and therefore it is recommended to "
          "use batching at the input level in high-throughput use cases even if they are not "
          "required for processing.")
      .Field(service::NewStringField("path").Description(
          "The path of the database file, which will be created if it does not already exist."))
      .Field(
          service::NewProcessorListField("pre_processors")
              .Description("An optional list of processors to apply to messages before they are "
                           "stored within the buffer. These processors are useful for compressing, "
                           "archiving or otherwise reducing the data in size before it's stored on "
                           "disk.")
              .Optional())
      .Field(
          service::NewProcessorListField("post_processors")
              .Description("An optional list of processors to apply to messages after they are "
                           "consumed from the buffer. These processors are useful for undoing any "
                           "compression, archiving, etc that may have been done by your "
                           "`pre_processors`.")
              .Optional());
  return s;
}

namespace {

Result<service::BatchOutputWithPolicy> batchOutput(const service::ParsedConfig& conf,
                                                   const service::Resources& res, bool raw,
                                                   bool deprecated) {
  VT_ASSIGN_OR_RETURN(service::BatchPolicy policy, service::FieldBatchPolicy(conf, {"batching"}));
  VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
  std::shared_ptr<service::BatchOutput> out;
  if (raw) {
    VT_ASSIGN_OR_RETURN(out,
                        newSQLRawOutputFromConfig(conf, res, deprecated, static_cast<int>(mif)));
  } else {
    VT_ASSIGN_OR_RETURN(out, newSQLInsertOutputFromConfig(conf, res, static_cast<int>(mif)));
  }
  return service::BatchOutputWithPolicy{std::move(out), std::move(policy), static_cast<int>(mif)};
}

// The stream's reader over an input's rows, behind the nack replay unless `auto_replay_nacks` is
// false.
Result<std::shared_ptr<service::BatchInput>> streamedInput(
    const std::string& name, const service::ParsedConfig& conf, const service::Resources& res,
    Result<component::input::AsyncPtr> reader) {
  VT_ASSIGN_OR_RETURN(component::input::AsyncPtr async, std::move(reader));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  const bundle::NewManagementPtr& mgr = service::InternalManagement(res);
  if (replay) async = component::input::AsyncPreserver::New(std::move(async), mgr->Metrics());
  return service::UnwrapInternalInput(
      component::input::AsyncReader::New(name, std::move(async), mgr));
}

}  // namespace

Error RegisterSQL(service::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchInput(
      "sql_select", inputSpec(true), [](const service::ParsedConfig& conf, service::Resources res) {
        return streamedInput("sql_select", conf, res, newSQLSelectInputFromConfig(conf, res));
      }));
  VT_RETURN_IF_ERROR(env.RegisterBatchInput(
      "sql_raw", inputSpec(false), [](const service::ParsedConfig& conf, service::Resources res) {
        return streamedInput("sql_raw", conf, res, newSQLRawInputFromConfig(conf, res));
      }));
  VT_RETURN_IF_ERROR(
      env.RegisterBatchOutput("sql_insert", insertSpec(true),
                              [](const service::ParsedConfig& conf, service::Resources res) {
                                return batchOutput(conf, res, false, false);
                              }));
  VT_RETURN_IF_ERROR(
      env.RegisterBatchOutput("sql_raw", rawOutputSpec(false),
                              [](const service::ParsedConfig& conf, service::Resources res) {
                                return batchOutput(conf, res, true, false);
                              }));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "sql", rawOutputSpec(true), [](const service::ParsedConfig& conf, service::Resources res) {
        return batchOutput(conf, res, true, true);
      }));
  VT_RETURN_IF_ERROR(
      env.RegisterBatchProcessor("sql_insert", insertSpec(false),
                                 [](const service::ParsedConfig& conf, service::Resources res) {
                                   return newSQLInsertProcessorFromConfig(conf, res);
                                 }));
  VT_RETURN_IF_ERROR(
      env.RegisterBatchProcessor("sql_select", selectProcessorSpec(),
                                 [](const service::ParsedConfig& conf, service::Resources res) {
                                   return NewSQLSelectProcessorFromConfig(conf, res);
                                 }));
  VT_RETURN_IF_ERROR(
      env.RegisterBatchProcessor("sql_raw", rawProcessorSpec(false),
                                 [](const service::ParsedConfig& conf, service::Resources res) {
                                   return NewSQLRawProcessorFromConfig(conf, res, false);
                                 }));
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "sql", rawProcessorSpec(true), [](const service::ParsedConfig& conf, service::Resources res) {
        return NewSQLRawProcessorFromConfig(conf, res, true);
      }));
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "sql", cacheSpec(), [](const service::ParsedConfig& conf, service::Resources res) {
        return newSQLCacheFromConfig(conf, res);
      }));
  return env.RegisterBatchBuffer("sqlite", bufferSpec(),
                                 [](const service::ParsedConfig& conf, service::Resources res) {
                                   return newSQLiteBufferFromConfig(conf, res);
                                 });
}

}  // namespace morva::impl::sql
