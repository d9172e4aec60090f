#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace vt::xflags {

// One command-line flag: its name, help text, type and current value.
class Flag {
 public:
  enum class Type { kString, kBool, kInt, kDuration };

  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }
  Type type() const { return type_; }
  // The default as text, in the form the usage output prints.
  const std::string& default_text() const { return default_text_; }

  const std::string& string_value() const { return s_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  core::Duration duration_value() const { return d_; }

  // Sets the value from command-line text; the error text is the parser's ("parse error", ...).
  core::Error Set(std::string_view text);

 private:
  friend class FlagSet;
  std::string name_, usage_, default_text_;
  Type type_ = Type::kString;
  std::string s_;
  bool b_ = false;
  int64_t i_ = 0;
  core::Duration d_{0};
};

// Command-line flags parsed by the rules users know from Go programs: "-name value",
// "-name=value", one or two dashes, a bool flag alone means true, parsing stops at the first
// argument that is not a flag or after "--", "-h"/"-help" print the usage.
class FlagSet {
 public:
  enum class OnError {
    kReturn,  // Parse returns the error (or ErrHelp())
    kExit,    // print the error and the usage to the output, exit 2 (0 for help)
  };

  FlagSet(std::string name, OnError on_error);

  // Define flags. The returned pointers stay valid for the life of the set.
  const std::string* String(const std::string& name, std::string def, std::string usage);
  const bool* Bool(const std::string& name, bool def, std::string usage);
  const int64_t* Int(const std::string& name, int64_t def, std::string usage);
  const core::Duration* DurationFlag(const std::string& name, core::Duration def,
                                     std::string usage);

  core::Error Parse(const std::vector<std::string>& args);
  // Parse, for a command that takes flags only: an argument left after the flags is refused as a
  // parse error ("unexpected argument ..."), rather than silently ending the flags there.
  core::Error ParseFlagsOnly(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  bool Parsed() const { return parsed_; }

  const Flag* Lookup(std::string_view name) const;
  Flag* MutableLookup(std::string_view name);
  // Every defined flag in ascending order of name.
  std::vector<const Flag*> All() const;
  // Whether the command line set the flag.
  bool IsSet(std::string_view name) const { return set_.count(std::string(name)) > 0; }
  // Records that the flag's default came from its environment variable.
  void MarkDefaultFromEnvironment(std::string_view name) { from_env_.insert(std::string(name)); }
  // Whether the user gave the flag: on the command line or through its variable.
  bool IsGiven(std::string_view name) const {
    return IsSet(name) || from_env_.count(std::string(name)) > 0;
  }

  const std::string& name() const { return name_; }
  // The preface, then "Usage of <name>:" followed by every flag with its type, help text and
  // default.
  std::string UsageText() const;
  // Text put before the flag listing of the usage (what the command's arguments are).
  void SetUsagePreface(std::string text) { preface_ = std::move(text); }
  void SetOutput(std::ostream* out) { out_ = out; }

 private:
  Flag* Define(const std::string& name, Flag::Type type, std::string usage);
  core::Error Fail(core::Error err);

  std::string name_;
  OnError on_error_;
  std::deque<Flag> storage_;
  std::map<std::string, Flag*, std::less<>> flags_;
  std::set<std::string> set_;
  std::set<std::string> from_env_;
  std::vector<std::string> rest_;
  std::string preface_;
  bool parsed_ = false;
  std::ostream* out_;
};

// Returned by Parse when -h or -help was asked for and not defined.
const core::Error& ErrHelp();

// Splits a comma-separated value into a set of trimmed, lower-cased names; empty pieces stay as
// the empty name. No value gives an empty set.
std::set<std::string> SplitCommaSeparatedArgument(const std::optional<std::string>& value);

}  // namespace vt::xflags
