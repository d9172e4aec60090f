/*
 * Registers the blob, queue and table components in that order, stopping at the first error and
 * undoing nothing.
 */
#include "morva/internal/impl/azure/register.h"

#include "morva/internal/impl/azure/blob.h"
#include "morva/internal/impl/azure/queue.h"
#include "morva/internal/impl/azure/table.h"

namespace morva::impl::azure {

vt::core::Error RegisterAzure(pub::service::Environment& env) {
  VT_RETURN_IF_ERROR(RegisterBlob(env));
  VT_RETURN_IF_ERROR(RegisterQueue(env));
  return RegisterTable(env);
}

}  // namespace morva::impl::azure
