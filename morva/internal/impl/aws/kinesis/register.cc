/*
 * Registers the input first and then the output, stopping at the first error; only the input is
 * handed the clock.
 */
#include "morva/internal/impl/aws/kinesis/register.h"

#include "morva/internal/impl/aws/kinesis/input.h"
#include "morva/internal/impl/aws/kinesis/output.h"

namespace morva::impl::aws::kinesis {

vt::core::Error RegisterKinesis(pub::service::Environment& env, vt::core::Clock& clock) {
  if (vt::core::Error err = RegisterKinesisInput(env, clock)) return err;
  return RegisterKinesisOutput(env);
}

}  // namespace morva::impl::aws::kinesis
