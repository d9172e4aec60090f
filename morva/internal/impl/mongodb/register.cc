// Registration of the `mongodb` input, output, processor and cache.

#include "morva/internal/impl/mongodb/register.h"

#include <memory>
#include <utility>

#include "morva/internal/impl/mongodb/components.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/replay.h"

namespace morva::impl::mongodb {

using vt::core::Error;
using vt::core::Result;

namespace {

// The common start of the four specs, so the connection fields and the version are the same for
// each component. The setters change s in place, which is why their result can be dropped.
service::ConfigSpec withClient() {
  service::ConfigSpec s;
  s.Version("1.0.0").Fields(clientFields());
  return s;
}

// Keeps the field name "collection" in one place, since the parsing code looks it up by that
// string; only the description differs between components.
service::ConfigField collectionField(const char* desc) {
  return service::NewStringField("collection").Description(desc);
}

}  // namespace

// operation falls back to find when it is left out, while batch_size, sort and limit are optional
// and get no default here. The descriptions tie sort and limit to find; batch_size serves
// aggregate as well.
service::ConfigSpec inputSpec() {
  service::ConfigSpec s = withClient();
  s.Categories({"Services"})
      .Summary("Executes a query and creates a message for each document received.")
      .Description(
          "Once the documents from the query are exhausted, this input shuts down, "
          "allowing the pipeline to gracefully terminate (or the next input in a "
          "sequence to execute).")
      .Field(collectionField("The collection to select from."))
      .Field(service::NewStringEnumField("operation", {"find", "aggregate"})
                 .Description("The mongodb operation to perform.")
                 .Default("find")
                 .Advanced()
                 .Version("1.0.0"))
      .Field(jsonMarshalModeField())
      .Field(service::NewTarquishField("query").Description(
          "Tarquish expression describing MongoDB query, for example:\n\n```\nroot.from = "
          "{\"$lte\": timestamp_unix()}\nroot.to = {\"$gte\": timestamp_unix()}\n```"))
      .Field(service::NewAutoRetryNacksToggleField())
      .Field(service::NewIntField("batch_size")
                 .Description("A explicit number of documents to batch up before flushing them "
                              "for processing. Must be greater than `0`. Operations: `find`, "
                              "`aggregate`. For example: `1000`.")
                 .Optional()
                 .Version("1.0.0"))
      .Field(service::NewIntMapField("sort")
                 .Description("An object specifying fields to sort by, and the respective sort "
                              "order (`1` ascending, `-1` descending). Note: The driver "
                              "currently appears to support only one sorting key. Operations: "
                              "`find`. For example: `{\"name\": 1}` or `{\"age\": -1}`.")
                 .Optional()
                 .Version("1.0.0"))
      .Field(service::NewIntField("limit")
                 .Description("An explicit maximum number of documents to return. Operations: "
                              "`find`")
                 .Optional()
                 .Version("1.0.0"));
  return s;
}

// Differs from the processor's spec in passing UpdateOne to its operation docs and in adding
// max_in_flight and batching. The registration below reads those two itself, so their names must
// stay in step with it.
service::ConfigSpec outputSpec() {
  service::ConfigSpec s = withClient();
  s.Categories({"Services"})
      .Summary("Inserts items into a MongoDB collection.")
      .Description(
          "## Performance\n\nThis output benefits from sending multiple messages in flight in "
          "parallel for improved performance. You can tune the max number of in flight "
          "messages (or message batches) with the field `max_in_flight`.\n\nThis output "
          "benefits from sending messages as a batch for improved performance. Batches can be "
          "formed at both the input and output level. You can find out more in this "
          "[doc](/docs/configuration/batching).")
      .Field(collectionField("The name of the target collection."))
      .Field(outputOperationDocs(Operation::UpdateOne))
      .Field(writeConcernDocs())
      .Fields(writeMapsFields())
      .Field(service::NewIntField("max_in_flight")
                 .Description("The maximum number of messages to have in flight at a given "
                              "time. Increase this to improve throughput.")
                 .Default(64))
      .Field(service::NewBatchPolicyField("batching"))
      .Fields(deprecatedRetryFields());
  return s;
}

// The collection and json_marshal_mode fields are read by these names in ProcessorFromParsed.
// Unlike the output, the processor has no batching or in-flight setting: it handles a batch as it
// arrives.
service::ConfigSpec processorSpec() {
  service::ConfigSpec s = withClient();
  s.Categories({"Services"})
      .Summary(
          "Performs operations against MongoDB for each message, allowing you to store or "
          "retrieve data within message payloads.")
      .Field(collectionField("The name of the target collection."))
      .Field(processorOperationDocs(Operation::InsertOne))
      .Field(writeConcernDocs())
      .Fields(writeMapsFields())
      .Field(jsonMarshalModeField())
      .Fields(deprecatedRetryFields());
  return s;
}

// The three fields added here have no default and are not marked optional. No category is set,
// unlike in the other specs.
service::ConfigSpec cacheSpec() {
  service::ConfigSpec s = withClient();
  s.Summary("Use a MongoDB instance as a cache.")
      .Field(collectionField("The name of the target collection."))
      .Field(service::NewStringField("key_field")
                 .Description("The field in the document that is used as the key."))
      .Field(service::NewStringField("value_field")
                 .Description("The field in the document that is used as the value."));
  return s;
}

// Registers the components one after another under the same name, each through the call for its
// own kind. The first error ends the sequence and is returned; registrations made before it are
// not undone here.
Error RegisterMongoDB(service::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchInput(
      "mongodb", inputSpec(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<std::shared_ptr<service::BatchInput>> {
        // The factories run when a component is built from a configuration, not at registration,
        // so errors in field values surface then.
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::BatchInput> in,
                            newMongoInput(conf, loggerOf(res)));
        // The input is wrapped according to the toggle field that inputSpec declares, so
        // newMongoInput needs no knowledge of that setting.
        return service::AutoRetryNacksBatchedToggled(conf, std::move(in));
      }));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "mongodb", outputSpec(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::BatchOutputWithPolicy> {
        // The policy is parsed before the writer is made, so a bad batching section fails without
        // creating a writer.
        VT_ASSIGN_OR_RETURN(service::BatchPolicy policy,
                            service::FieldBatchPolicy(conf, {"batching"}));
        // The same limit goes two ways: to the writer when it is created and, in the returned
        // struct, to the code that drives the output. With the default of 64 both receive 64.
        VT_ASSIGN_OR_RETURN(int mif, service::FieldMaxInFlight(conf));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::BatchOutput> out,
                            newOutputWriter(conf, res, mif));
        return service::BatchOutputWithPolicy{std::move(out), std::move(policy), mif};
      }));
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "mongodb", processorSpec(), [](const service::ParsedConfig& conf, service::Resources res) {
        return ProcessorFromParsed(conf, res);
      }));
  // The last registration's error is the result of the whole function. The cache factory ignores
  // the resources it is given and builds from the configuration alone.
  return env.RegisterCache("mongodb", cacheSpec(),
                           [](const service::ParsedConfig& conf, service::Resources) {
                             return newMongodbCacheFromConfig(conf);
                           });
}

}  // namespace morva::impl::mongodb
