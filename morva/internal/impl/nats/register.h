/*
 * Declares one registration function for each NATS component, and RegisterNATS, which runs them
 * all on one environment.
 */
#pragma once

// Registration of every NATS component into the plug-in environment.

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::nats {

// These functions share one signature so that RegisterNATS can loop over them as plain pointers; a
// new one must also be added to its list.
vt::core::Error RegisterNATSInput(morva::pub::service::Environment& env);
// Its settings are read only when the environment builds an output, so a bad config is not
// reported here.
vt::core::Error RegisterNATSOutput(morva::pub::service::Environment& env);
vt::core::Error RegisterNATSRequestReply(morva::pub::service::Environment& env);
vt::core::Error RegisterJetStreamInput(morva::pub::service::Environment& env);
vt::core::Error RegisterJetStreamOutput(morva::pub::service::Environment& env);
vt::core::Error RegisterStreamInput(morva::pub::service::Environment& env);
vt::core::Error RegisterStreamOutput(morva::pub::service::Environment& env);
vt::core::Error RegisterKVCache(morva::pub::service::Environment& env);
vt::core::Error RegisterKVInput(morva::pub::service::Environment& env);
vt::core::Error RegisterKVOutput(morva::pub::service::Environment& env);
vt::core::Error RegisterKVProcessor(morva::pub::service::Environment& env);

// All of the above; the first failure stops it.
vt::core::Error RegisterNATS(morva::pub::service::Environment& env);

}  // namespace morva::impl::nats
