#include "morva/internal/impl/kafka/input_register.h"

#include <memory>
#include <utility>

#include "morva/internal/impl/kafka/input.h"
#include "morva/public/service/replay.h"

namespace morva::impl::kafka {

namespace svc = pub::service;

vt::core::Error warnWhenNacksAreNotReplayed(const svc::ParsedConfig& conf, const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  if (!replay) {
    log.Warn(
        "auto_replay_nacks is false: a batch rejected downstream counts as done and its "
        "offsets are committed, so its messages are not consumed again");
  }
  return vt::core::Error();
}

vt::core::Error RegisterZolvaKafkaInput(svc::Environment& env) {
  return env.RegisterBatchInput(
      "kafka_zolva", zolvaKafkaInputSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> vt::core::Result<std::shared_ptr<svc::BatchInput>> {
        svc::Logger log = res.GetLogger();
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> in,
                            newZolvaKafkaReaderFromConfig(conf, std::move(res)));
        if (vt::core::Error err = warnWhenNacksAreNotReplayed(conf, log)) return err;
        return svc::AutoRetryNacksBatchedToggled(conf, std::move(in));
      });
}

}  // namespace morva::impl::kafka
