#pragma once

#include <memory>
#include <set>
#include <string>

#include "pkg/xflags/flag_set.h"

namespace vt::app {

// The four flag sets that exist from process start. Every default is read once, when the sets
// are built, from its environment variable; a bad fallback stops the process.
struct FlagSets {
  std::unique_ptr<xflags::FlagSet> discover_az, agent, demo, playground;
};

// Builds the sets in the order discover-az, agent, demo, playground.
FlagSets BuildFlagSets();

// Names of flags whose values are never logged.
const std::set<std::string>& RedactedFlagNames();

// Typed access to a defined flag of a set (a missing name is a programming error).
const std::string& Str(const xflags::FlagSet& set, const char* name);
bool Bool(const xflags::FlagSet& set, const char* name);
int64_t Int(const xflags::FlagSet& set, const char* name);
core::Duration Dur(const xflags::FlagSet& set, const char* name);

}  // namespace vt::app
