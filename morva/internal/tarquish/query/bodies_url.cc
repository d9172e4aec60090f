// parse_url: a URL reference parser (RFC 3986 syntax) that reports scheme, opaque part, user
// information, host with port, decoded and raw path, raw query and decoded and raw fragment.
// Its errors name the operation, the quoted input and the reason:
//   parse "invalid %&": invalid URL escape "%&"

#include <string>
#include <utility>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

namespace {

// What a piece of a URL is escaped or unescaped as.
enum class Part { kPath, kHost, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A text in double quotes with Go-style escapes, as %q prints it.
std::string Quote(std::string_view s) { return Sprintf("%q", s); }

bool Among(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether c is percent-encoded in that part of a URL.
bool ShouldEscape(unsigned char c, Part part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Brackets and the colon stay bare in a host, so "[::1]:80" passes the host test in Unescape,
  // which rejects the ASCII characters that would be escaped here.
  if (part == Part::kHost && Among(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (Among(c, "-_.~")) return false;
  if (Among(c, "$&+,/:;=?@")) {
    // In a path only '?' is escaped, since it would start the query. For a host just '/', '?' and
    // '@' get this far, as the other characters of the set have already returned false.
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return Among(c, "@/?:");
      case Part::kFragment:
        return false;
      case Part::kHost:
        return true;
    }
  }
  if (part == Part::kFragment && Among(c, "!()*")) return false;
  return true;
}

// Works in two passes: the first checks the escapes and, for a host, the bare ASCII characters;
// the second decodes. A '+' stays a '+' whatever the part.
Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The length test has to come first, or a cut-off escape would be read past its end. For
      // "%4", i + 2 equals the size 2, and the error quotes just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, and in a host only the percent sign may be
      // written that way: "%41" fails, while "%25" and "%C3%A9" pass.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (part == Part::kHost && c < 0x80 && ShouldEscape(c, part)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Needs no checks, as the first pass has found two hex digits after each '%'. "%2F" gives 2
      // << 4 | 15, which is 47, the slash.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes uppercase digits, so "%c3%a9" comes back from Unescape and Escape as "%C3%A9".
// ParseReference and ParseURL rely on such differences to decide whether to keep the raw form.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned because a negative char would turn c >> 4 into a negative index.
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// raw_path and raw_fragment stay empty when escaping the decoded text gives back the input. At
// most one of opaque and path is filled. has_password tells the empty password of "u:@h" from the
// missing one of "u@h".
struct URL {
  std::string scheme, opaque, host, path, raw_path, raw_query, fragment, raw_fragment;
  bool has_user = false, has_password = false;
  std::string user, password;
};

// The scheme before the first colon, when the text starts with one.
Error SplitScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' is not an error here; it means there is no scheme, and
      // the whole text goes back through rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      *scheme = std::string(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  *rest = raw;
  return {};
}

// The port comes with its colon. Empty text and a lone ":" both pass, and after the colon only
// digits are accepted.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The result keeps the port. With brackets, the port is whatever follows the last ']', so the
// colons inside "[::1]:80" are not taken for its start; otherwise the last colon starts it.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Error("invalid port " + Quote(port) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Error("invalid port " + Quote(port) + " after host");
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  // '%' is let through because Unescape checks the escapes afterwards, and '@' because the caller
  // splits at the last one. Bytes from 0x80 up are refused.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // Splitting at the last '@' reads "a@b@h" as user "a@b" on host "h".
  const size_t at = authority.rfind('@');
  VT_ASSIGN_OR_RETURN(
      u.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Error("net/url: invalid userinfo");
  u.has_user = true;
  // The first colon ends the name, so "a:b:c" is user "a" with password "b:c". Without a colon,
  // substr(0, npos) takes the whole text as the name.
  const size_t colon = info.find(':');
  VT_ASSIGN_OR_RETURN(u.user, Unescape(info.substr(0, colon), Part::kUserPassword));
  if (colon != std::string_view::npos) {
    u.has_password = true;
    VT_ASSIGN_OR_RETURN(u.password, Unescape(info.substr(colon + 1), Part::kUserPassword));
  }
  return {};
}

// Everything but the fragment.
Error ParseReference(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  VT_RETURN_IF_ERROR(SplitScheme(raw, &u.scheme, &rest));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash the remainder is kept undecoded: "mailto:a@b" gives
      // opaque "a@b" and no host or path. Any query has been cut off already.
      u.opaque = std::string(rest);
      return {};
    }
    // A colon in the first segment would read as a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      // Reached by texts such as "1a:b", where SplitScheme found no scheme. "./1a:b" is accepted,
      // as its first segment is ".".
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    VT_RETURN_IF_ERROR(ParseAuthority(authority, u));
  }
  VT_ASSIGN_OR_RETURN(u.path, Unescape(rest, Part::kPath));
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the raw form is kept; otherwise the
  // encoded slash would be lost.
  if (Escape(u.path, Part::kPath) != rest) u.raw_path = std::string(rest);
  return {};
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  const size_t hash = raw.find('#');
  std::string_view ref = raw.substr(0, hash);
  if (Error e = ParseReference(ref, u)) {
    // A failure here quotes the text without its fragment, whereas a bad fragment is reported with
    // the whole input.
    return WrapWith("parse " + Quote(ref) + ": ", e);
  }
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  Result<std::string> f = Unescape(frag, Part::kFragment);
  if (!f.ok()) return WrapWith("parse " + Quote(raw) + ": ", f.error());
  u.fragment = std::move(*f);
  if (Escape(u.fragment, Part::kFragment) != frag) u.raw_fragment = std::string(frag);
  return u;
}

// The eight text fields are present in each result, empty when the URL lacks them. "user" appears
// only if there was an '@', and its "password" only if a colon followed the name.
Result<simpleMethod> ParseURLCtor(const ParsedParamsPtr&) {
  return simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes text, value::IGetString(v));
    VT_ASSIGN_OR_RETURN(URL u, ParseURL(text.view()));
    Object o;
    o.emplace(Bytes("scheme"), Value::String(std::move(u.scheme)));
    o.emplace(Bytes("opaque"), Value::String(std::move(u.opaque)));
    o.emplace(Bytes("host"), Value::String(std::move(u.host)));
    o.emplace(Bytes("path"), Value::String(std::move(u.path)));
    o.emplace(Bytes("raw_path"), Value::String(std::move(u.raw_path)));
    o.emplace(Bytes("raw_query"), Value::String(std::move(u.raw_query)));
    o.emplace(Bytes("fragment"), Value::String(std::move(u.fragment)));
    o.emplace(Bytes("raw_fragment"), Value::String(std::move(u.raw_fragment)));
    if (u.has_user) {
      Object user;
      user.emplace(Bytes("name"), Value::String(std::move(u.user)));
      if (u.has_password) user.emplace(Bytes("password"), Value::String(std::move(u.password)));
      o.emplace(Bytes("user"), Value::MakeObject(std::move(user)));
    }
    return Value::MakeObject(std::move(o));
  });
}

}  // namespace

void AddURLBody(Bodies& b) { AddSimpleMethod(b, "parse_url", ParseURLCtor); }

}  // namespace morva::tarquish::query
