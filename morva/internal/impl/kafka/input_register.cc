/*
 * Registers the `kafka_zolva` input with an environment and builds it for each parsed config. The
 * factory makes the bare reader, adds a replay layer if the config asks for one, then wraps the
 * result in the runtime's asynchronous reader and returns it as a public batch input.
 */
#include "morva/internal/impl/kafka/input_register.h"

#include <memory>
#include <utility>

#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/impl/kafka/input.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/replay.h"

namespace morva::impl::kafka {

namespace svc = pub::service;

// The warning doesn't stop the input from being built; an error comes back only when the field
// can't be read as a bool.
vt::core::Error warnWhenNacksAreNotReplayed(const svc::ParsedConfig& conf, const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  if (!replay) {
    log.Warn(
        "auto_replay_nacks is false: a batch rejected downstream counts as done and its "
        "offsets are committed, so its messages are not consumed again");
  }
  return vt::core::Error();
}

// The reader runs as one of the runtime's own inputs, so that a batch it already holds is read
// without a coroutine of every layer in between.
vt::core::Error RegisterZolvaKafkaInput(svc::Environment& env) {
  return env.RegisterBatchInput(
      "kafka_zolva", zolvaKafkaInputSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> vt::core::Result<std::shared_ptr<svc::BatchInput>> {
        svc::Logger log = res.GetLogger();
        VT_ASSIGN_OR_RETURN(component::input::AsyncPtr in,
                            newZolvaKafkaReaderFromConfig(conf, res));
        // Comes after the reader is built, so a config the reader refuses returns its error
        // without this warning.
        if (vt::core::Error err = warnWhenNacksAreNotReplayed(conf, log)) return err;
        VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
        const bundle::NewManagementPtr& mgr = svc::InternalManagement(res);
        // The replay layer must go inside the AsyncReader to stand between it and the Kafka
        // reader; with false, rejections reach the Kafka reader directly.
        if (replay) in = component::input::AsyncPreserver::New(std::move(in), mgr->Metrics());
        return svc::UnwrapInternalInput(
            component::input::AsyncReader::New("kafka_zolva", std::move(in), mgr));
      });
}

}  // namespace morva::impl::kafka
