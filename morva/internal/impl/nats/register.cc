/*
 * Runs the registration functions one by one against the same environment.
 */
#include "morva/internal/impl/nats/register.h"

namespace morva::impl::nats {

vt::core::Error RegisterNATS(morva::pub::service::Environment& env) {
  for (auto* fn :
       {RegisterNATSInput, RegisterNATSOutput, RegisterNATSRequestReply, RegisterJetStreamInput,
        RegisterJetStreamOutput, RegisterStreamInput, RegisterStreamOutput, RegisterKVCache,
        RegisterKVInput, RegisterKVOutput, RegisterKVProcessor}) {
    // Components registered before the failure are not taken back here.
    if (vt::core::Error err = fn(env)) return err;
  }
  return vt::core::Error();
}

}  // namespace morva::impl::nats
