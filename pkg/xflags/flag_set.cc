/*
 * Parses Go-style command lines into typed flags. Defining a flag stores it, indexes it by name
 * and returns a pointer to its value field, so a later `Parse` changes what the caller reads
 * through that pointer. `Parse` looks up each name, converts the text with `Flag::Set` and sends
 * every failure through `Fail`, which returns the error or prints and exits, depending on the
 * set's mode. Flags have to be defined before parsing, since an unknown name is an error.
 */
#include "pkg/xflags/flag_set.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "pkg/core/sprintf.h"

namespace vt::xflags {
namespace {

using core::Error;

// Go's strconv.ParseInt with base 0: optional sign, then 0x/0o/0b/0 prefixes, underscores only
// with a prefix.
bool ParseIntBase0(std::string_view s, int64_t* out, bool* range) {
  *range = false;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X" and "0x" are the same prefix.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    if (prefixed)
      s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1), prefixed = true;
    // The only digit of a plain "0" was taken as the octal prefix, so nothing is left and the
    // value is zero.
    if (s.empty() && base == 8) {
      *out = 0;
      return true;
    }
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_' && prefixed) continue;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return false;
    // Letters map to 10 and up, so this one test rejects every digit outside the base: "0x1g"
    // fails on 16, and "09" fails because a leading zero means octal.
    if (d >= base) return false;
    v = v * base + d;
    any = true;
    // Leaving here keeps the 128-bit accumulator from overflowing, however long the input is.
    if (v > (static_cast<unsigned __int128>(1) << 64)) {
      *range = true;
      return false;
    }
  }
  if (!any) return false;
  // The negative side reaches one further, so INT64_MIN is accepted.
  unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  if (v > limit) {
    *range = true;
    return false;
  }
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

const Error& ErrHelp() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const Error* e = new Error("flag: help requested");
  return *e;
}

// Each case assigns only after its text has parsed, so a failed call leaves the previous value in
// place.
Error Flag::Set(std::string_view text) {
  switch (type_) {
    case Type::kString:
      s_ = std::string(text);
      return {};
    case Type::kBool: {
      auto r = core::ParseBool(text);
      if (!r.ok()) return Error("parse error");
      b_ = *r;
      return {};
    }
    case Type::kInt: {
      int64_t v;
      bool range;
      if (!ParseIntBase0(text, &v, &range)) {
        // Only integers tell a number that is too large from text that is not a number.
        return Error(range ? "value out of range" : "parse error");
      }
      i_ = v;
      return {};
    }
    case Type::kDuration: {
      auto r = core::ParseDuration(text);
      if (!r.ok()) return Error("parse error");
      d_ = *r;
      return {};
    }
  }
  return Error("parse error");
}

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)), on_error_(on_error), out_(&std::cerr) {}

// Defining a name twice is a programming error and aborts, whatever the error mode of the set.
Flag* FlagSet::Define(const std::string& name, Flag::Type type, std::string usage) {
  if (flags_.count(name) != 0) {
    std::cerr << name_ << " flag redefined: " << name << "\n";
    std::abort();
  }
  // A deque does not move its elements when it grows at the end, so the pointers in `flags_` and
  // those handed to callers stay valid. A vector would break them.
  Flag& f = storage_.emplace_back();
  f.name_ = name;
  f.usage_ = std::move(usage);
  f.type_ = type;
  flags_[name] = &f;
  return &f;
}

const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag* f = Define(name, Flag::Type::kString, std::move(usage));
  // Copied before `def` is moved from on the next line.
  f->default_text_ = def;
  f->s_ = std::move(def);
  return &f->s_;
}

const bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag* f = Define(name, Flag::Type::kBool, std::move(usage));
  f->b_ = def;
  f->default_text_ = def ? "true" : "false";
  return &f->b_;
}

const int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag* f = Define(name, Flag::Type::kInt, std::move(usage));
  f->i_ = def;
  f->default_text_ = std::to_string(def);
  return &f->i_;
}

const core::Duration* FlagSet::DurationFlag(const std::string& name, core::Duration def,
                                            std::string usage) {
  Flag* f = Define(name, Flag::Type::kDuration, std::move(usage));
  f->d_ = def;
  // A zero duration has to read "0s" here for `UsageText` to leave it out.
  f->default_text_ = core::FormatDuration(def);
  return &f->d_;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

Flag* FlagSet::MutableLookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  for (const auto& [n, f] : flags_) out.push_back(f);
  return out;
}

// Prints from the map, so the flags come out sorted by name, and shows the saved default rather
// than the current value.
std::string FlagSet::UsageText() const {
  std::ostringstream os;
  os << preface_ << "Usage of " << name_ << ":\n";
  for (const auto& [n, f] : flags_) {
    os << "  -" << n;
    const char* type = nullptr;
    switch (f->type_) {
      case Flag::Type::kString:
        type = "string";
        break;
      case Flag::Type::kInt:
        type = "int";
        break;
      case Flag::Type::kDuration:
        type = "duration";
        break;
      case Flag::Type::kBool:
        // A bool takes no separate value, so no type name is shown.
        break;
    }
    if (type != nullptr) os << " " << type;
    if (n.size() <= 1) {
      os << "\t";
    } else {
      os << "\n    \t";
    }
    std::string usage = f->usage_;
    // Indents the continuation lines of a help text. The replacement is six characters long and
    // itself starts with a newline; stepping by 6 passes it, where a smaller step would find it
    // again without end.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    os << usage;
    // A default equal to the type's zero value is not printed.
    bool zero = (f->type_ == Flag::Type::kString && f->default_text_.empty()) ||
                (f->type_ == Flag::Type::kBool && f->default_text_ == "false") ||
                (f->type_ == Flag::Type::kInt && f->default_text_ == "0") ||
                (f->type_ == Flag::Type::kDuration && f->default_text_ == "0s");
    if (!zero) {
      if (f->type_ == Flag::Type::kString) {
        os << " (default " << core::Quote(f->default_text_) << ")";
      } else {
        os << " (default " << f->default_text_ << ")";
      }
    }
    os << "\n";
  }
  return os.str();
}

// Returns only in `kReturn` mode. Otherwise the process ends here, with 0 for a help request and 2
// for an error.
Error FlagSet::Fail(Error err) {
  if (on_error_ == OnError::kReturn) return err;
  if (Is(err, ErrHelp())) {
    *out_ << UsageText();
    out_->flush();
    std::exit(0);
  }
  *out_ << err.message() << "\n" << UsageText();
  out_->flush();
  std::exit(2);
}

// Works from left to right and stops at the first error; flags before it keep their new values,
// and `Args()` is then empty.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(core::Errorf("bad flag syntax: %s", a));
    }
    std::string fname = body;
    std::optional<std::string> value;
    // Splits at the first '=', so "-name=a=b" gives the value "a=b". "-name=" gives an empty
    // value, which is different from no value.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      fname = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Flag* f = MutableLookup(fname);
    if (f == nullptr) {
      // Checked after the lookup, so a program can define its own "h" or "help" flag.
      if (fname == "help" || fname == "h") return Fail(ErrHelp());
      return Fail(core::Errorf("flag provided but not defined: -%s", fname));
    }
    // A bool never consumes the next argument: "-on false" sets it to true and leaves "false" as
    // the first remaining argument.
    if (f->type_ == Flag::Type::kBool) {
      if (value) {
        if (Error e = f->Set(*value)) {
          return Fail(core::Errorf("invalid boolean value %q for -%s: %v", *value, fname, e));
        }
      } else {
        f->b_ = true;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          return Fail(core::Errorf("flag needs an argument: -%s", fname));
        }
        // The next argument is taken whatever it looks like, so "-port -1" passes -1 as the value.
        value = args[++i];
      }
      if (Error e = f->Set(*value)) {
        return Fail(core::Errorf("invalid value %q for flag -%s: %v", *value, fname, e));
      }
    }
    // Reached only once the value has been stored.
    set_.insert(fname);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Error FlagSet::ParseFlagsOnly(const std::vector<std::string>& args) {
  // Values parsed before a stray argument is found stay set even though the call then fails.
  if (Error e = Parse(args)) return e;
  if (rest_.empty()) return {};
  return Fail(core::Errorf("unexpected argument %q: %s takes flags only", rest_.front(), name_));
}

// The text " A,,b" gives "a", "" and "b". Repeated names merge in the set, and an empty string
// gives one empty name.
std::set<std::string> SplitCommaSeparatedArgument(const std::optional<std::string>& value) {
  std::set<std::string> out;
  if (!value) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = value->find(',', start);
    std::string piece =
        value->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = piece.find_first_not_of(" \t\r\n\v\f");
    size_t e = piece.find_last_not_of(" \t\r\n\v\f");
    piece = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
    for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(piece);
    // Tested after the insert, so the piece behind the last comma is kept too.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace vt::xflags
