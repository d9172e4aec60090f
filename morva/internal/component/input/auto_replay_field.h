#pragma once

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/value/value.h"

namespace morva::component::input {

// The `auto_replay_nacks` field of the inputs that sit behind the nack replay layer: a bool
// defaulting to true.
inline docs::FieldSpec AutoReplayNacksField() {
  return docs::FieldBool("auto_replay_nacks",
                         "Whether messages that are rejected (nacked) at the output level should "
                         "be automatically replayed indefinitely, eventually resulting in back "
                         "pressure if the cause of the rejections is persistent. If set to "
                         "`false` these messages will instead be deleted. Disabling auto replays "
                         "can greatly improve memory efficiency of high throughput streams as the "
                         "original shape of the data can be discarded immediately upon "
                         "consumption and mutation.")
      .HasDefault(value::Value::Bool(true));
}

}  // namespace morva::component::input
