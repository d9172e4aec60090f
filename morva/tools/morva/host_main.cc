#include "morva/tools/morva/host_main.h"

#include <iostream>
#include <string>
#include <vector>

#include "morva/internal/impl/avro/processor.h"
#include "morva/internal/impl/awk/processor.h"
#include "morva/internal/impl/aws/kinesis/register.h"
#include "morva/internal/impl/aws/register.h"
#include "morva/internal/impl/cassandra/register.h"
#include "morva/internal/impl/azure/cosmosdb/cosmosdb.h"
#include "morva/internal/impl/azure/register.h"
#include "morva/internal/impl/elasticsearch/outputs.h"
#include "morva/internal/impl/io/register.h"
#include "morva/internal/impl/kafka/aws/aws.h"
#include "morva/internal/impl/kafka/input_register.h"
#include "morva/internal/impl/kafka/kafka_input.h"
#include "morva/internal/impl/kafka/kafka_output.h"
#include "morva/internal/impl/kafka/output.h"
#include "morva/internal/impl/msgpack/processor.h"
#include "morva/internal/impl/mongodb/register.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/internal/impl/parquet/processors.h"
#include "morva/internal/impl/protobuf/processor.h"
#include "morva/internal/impl/pure/jq/worker.h"
#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/snowflake/output.h"
#include "morva/internal/impl/sql/components.h"
#include "morva/internal/impl/wasm/processor.h"
#include "morva/internal/impl/xml/processor.h"
#include "morva/internal/manager/templates.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/interop.h"
#include "morva/tools/morva/cli.h"
#include "morva/tools/morva/commands.h"
#include "morva/tools/morva/run_cmd.h"
#include "morva/tools/morva/schema_cmd.h"
#include "pkg/core/shutdown.h"
#include "pkg/morvaplugins/kafka_metadata.h"

namespace morva::tools {

vt::core::Error StartRuntime() {
  morva::tarquish::StartupSteps steps = morva::tarquish::DefaultSteps();
  steps.plugins = impl::pure::MappingPluginSteps();
  if (vt::core::Error err = morva::tarquish::Start(steps)) return err;
  const bundle::EnvironmentPtr& env = bundle::GlobalEnvironment();
  if (vt::core::Error err = impl::pure::RegisterPure(*env)) return err;
  if (vt::core::Error err = impl::io::RegisterIO(*env)) return err;
  {
    pub::service::Environment plugins = pub::service::EnvironmentOver(*env);
    if (vt::core::Error err = impl::kafka::RegisterZolvaKafkaInput(plugins)) return err;
    if (vt::core::Error err = impl::kafka::RegisterZolvaKafkaOutput(plugins)) return err;
    if (vt::core::Error err = impl::kafka::RegisterKafkaInput(plugins)) return err;
    if (vt::core::Error err = impl::kafka::RegisterKafkaOutput(plugins)) return err;
    if (vt::core::Error err = vt::morvaplugins::RegisterKafkaMetadataProcessor(plugins)) {
      return err;
    }
    if (vt::core::Error err = impl::nats::RegisterNATS(plugins)) return err;
    if (vt::core::Error err = impl::azure::RegisterAzure(plugins)) return err;
    if (vt::core::Error err = impl::azure::cosmosdb::RegisterCosmosDB(plugins)) return err;
    if (vt::core::Error err = impl::wasm::RegisterWasm(plugins)) return err;
    if (vt::core::Error err = impl::sql::RegisterSQL(plugins)) return err;
    if (vt::core::Error err = impl::aws::RegisterAWS(plugins)) return err;
    if (vt::core::Error err = impl::mongodb::RegisterMongoDB(plugins)) return err;
    if (vt::core::Error err = impl::snowflake::RegisterSnowflake(plugins)) return err;
    if (vt::core::Error err = impl::elasticsearch::RegisterElasticsearch(plugins)) return err;
    if (vt::core::Error err = impl::cassandra::RegisterCassandra(plugins)) return err;
    if (vt::core::Error err = impl::aws::kinesis::RegisterKinesis(plugins)) return err;
    impl::kafka::aws::RegisterMSKIAM();
  }
  if (vt::core::Error err = impl::avro::RegisterAvro(*env)) return err;
  if (vt::core::Error err = impl::protobuf::RegisterProtobuf(*env)) return err;
  if (vt::core::Error err = impl::msgpack::RegisterMsgPack(*env)) return err;
  if (vt::core::Error err = impl::parquet::RegisterParquet(*env)) return err;
  if (vt::core::Error err = impl::xml::RegisterXML(*env)) return err;
  if (vt::core::Error err = impl::awk::RegisterAWK(*env)) return err;
  if (vt::core::Error err = manager::RegisterBuiltinTemplates(*env)) return err;
  return vt::core::Error();
}

int HostMain(int argc, char** argv, const std::function<void(bundle::Environment&)>& extra) {
  // A worker of the jq processor, started by it with this one argument (not a user command).
  if (argc == 2 && argv[1] == impl::pure::jq::kWorkerArg) return impl::pure::jq::WorkerMain();
  if (vt::core::Error err = StartRuntime()) {
    std::cerr << "morva: " << err.message() << "\n";
    return 2;
  }
  const bundle::EnvironmentPtr& env = bundle::GlobalEnvironment();
  if (extra) extra(*env);

  env->Freeze();

  RegisterStandardCommands();
  RegisterRunCommand(env);
  Host host;
  host.registry = env.get();
  host.registered = [env] { return RegisteredDocs(*env); };
  host.env = ProcessEnvironment();
  host.out = &std::cout;
  host.err = &std::cerr;
  int code = Main(std::vector<std::string>(argv + 1, argv + argc), host);
  vt::core::ShutdownProcessRuntime();
  return code;
}

}  // namespace morva::tools
