#pragma once

// The "logger" section of a stream configuration.

#include <cstdint>
#include <map>
#include <string>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::yaml {
struct Node;
}

namespace morva::log {

// The `file` child: where lines go instead of the given stream.
struct File {
  std::string Path;          // path
  bool Rotate = false;       // rotate
  int64_t RotateMaxAge = 0;  // rotate_max_age_days; 0 keeps moved files regardless of age
};

struct Config {
  std::string LogLevel = "INFO";                                            // level
  std::string Format = "logfmt";                                            // format
  bool AddTimeStamp = false;                                                // add_timestamp
  std::string LevelName = "level";                                          // level_name
  std::string MessageName = "msg";                                          // message_name
  std::string TimestampName = "time";                                       // timestamp_name
  std::map<std::string, std::string> StaticFields = DefaultStaticFields();  // static_fields
  log::File File;                                                           // file

  static std::map<std::string, std::string> DefaultStaticFields() {
    return {{"@service", "morva"}};
  }

  // Decodes a YAML mapping over the defaults. The default static fields stay only when the node
  // sets no static_fields at all; an empty map removes them. Keys the section does not know are
  // ignored. Scalars read by the core schema of YAML 1.2: a bool is true or false (also
  // capitalised or upper case), so "yes" or "on" fails as text; a null leaves a field empty,
  // false or 0. A failure changes nothing.
  vt::core::Error UnmarshalYAML(const yaml::Node& node);
};

// The field specs of the section, in order.
docs::FieldSpecs Spec();

// Reads the section from its parsed configuration; the first failing field is the error.
vt::core::Result<Config> FromParsed(const docs::ParsedConfig& conf);

}  // namespace morva::log
