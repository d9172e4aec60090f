/*
 * Runs heartbeat validation over a table of single changes to one valid state, and checks the text
 * form of an address.
 */
#include "ivro/virtual/registry/registry.h"

#include <gtest/gtest.h>

namespace vt::ivro::registry {
namespace {

TEST(HeartbeatState, Validate) {
  HeartbeatState ok;
  ok.Address = "10.0.0.5:8080";
  // The braces follow declaration order (namespace, actor ID, module), so "a" is the actor and "m"
  // the module.
  ok.ActorStates[kMeasurementTopNMemoryUsage] = {{{"ns", "a", "m"}}, {7}};

  struct Case {
    const char* name;
    void (*mutate)(HeartbeatState&);
    std::string want;
  };
  // In the last case operator[] creates the entry without actor IDs, so the lengths compared are 0
  // and 1.
  const Case cases[] = {
      {"valid", [](HeartbeatState&) {}, ""},
      {"negative actors", [](HeartbeatState& s) { s.NumActivatedActors = -1; },
       "NumActivatedActors must be >= 0"},
      {"negative memory", [](HeartbeatState& s) { s.UsedMemory = -1; },
       "NumActivatedActors must be >= 0"},
      {"no address", [](HeartbeatState& s) { s.Address.clear(); }, "Address cannot be empty"},
      {"uneven lists",
       [](HeartbeatState& s) { s.ActorStates[kMeasurementBottomNMemoryUsage].Measurements = {1}; },
       "ActorIDs and Measurements arrays must be equal length"},
  };
  for (const Case& c : cases) {
    // A fresh copy keeps one case's change out of the next.
    HeartbeatState s = ok;
    c.mutate(s);
    EXPECT_EQ(s.Validate().message(), c.want) << c.name;
  }
}

TEST(Address, String) { EXPECT_EQ((Address{"10.0.0.5", 8080}).String(), "10.0.0.5:8080"); }

}  // namespace
}  // namespace vt::ivro::registry
