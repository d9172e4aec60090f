/*
 * Rewrites, splits and masks data source names as strings; no connection is opened here. reworkDSN
 * and ParseMySQLDSN cut a name at its separators and hand the query part to parseQuery, whose
 * decoding errors they pass on. MaskDSN edits a copy of the name itself, while HideDSNPasswords
 * first collects candidate passwords through passwordsOf and then replaces them in some other
 * text. PostgresConnInfo appends defaults after namesKey has asked libpq's own parser which keys
 * are set. The functions keep no state between calls, so they can be called in any order.
 */
#include "morva/internal/impl/sql/dsn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::sql {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

using query = std::multimap<std::string, std::string>;

// Keys and values come out percent-decoded, and one malformed escape fails the whole query. Empty
// parts are skipped and a key without '=' gets an empty value: "a=1&&b" gives a="1" and b="".
Result<query> parseQuery(std::string_view q) {
  query out;
  size_t i = 0;
  // After a trailing '&', i equals q.size(); substr still accepts that position and yields an
  // empty part, then the missing '&' ends the loop.
  while (i <= q.size() && !q.empty()) {
    size_t amp = q.find('&', i);
    std::string_view part = q.substr(i, amp == std::string_view::npos ? q.npos : amp - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      VT_ASSIGN_OR_RETURN(std::string k, vt::xhttp::PercentDecodeStrict(part.substr(0, eq), true));
      std::string v;
      if (eq != std::string_view::npos) {
        VT_ASSIGN_OR_RETURN(v, vt::xhttp::PercentDecodeStrict(part.substr(eq + 1), true));
      }
      out.emplace(std::move(k), std::move(v));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

// A missing key and an empty value both give "", so callers treat them alike.
std::string first(const query& q, const std::string& k) {
  auto it = q.find(k);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

Result<std::string> reworkDSN(const std::string& driver, const std::string& dsn) {
  if (driver != "clickhouse" || dsn.rfind("tcp", 0) != 0) return dsn;
  size_t sch = dsn.find("://");
  // The message quotes the literal word dsn, not the name, which may hold credentials.
  if (sch == std::string::npos) return Errorf("parse %q: missing scheme separator", "dsn");
  std::string rest = dsn.substr(sch + 3);
  size_t qpos = rest.find('?');
  std::string authority = rest.substr(0, qpos);
  std::string path;
  size_t slash = authority.find('/');
  if (slash != std::string::npos) {
    path = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  query q;
  if (qpos != std::string::npos) {
    VT_ASSIGN_OR_RETURN(q, parseQuery(std::string_view(rest).substr(qpos + 1)));
  }
  std::string database = first(q, "database");
  std::string username = first(q, "username");
  std::string password = first(q, "password");
  // An old name carries its credentials in the query, not in the authority.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string user;
  if (!username.empty()) {
    // parseQuery has decoded the credentials, so they are encoded again before they enter the URL.
    user = vt::xcrypto::URIEncode(username, false);
    if (!password.empty()) user += ":" + vt::xcrypto::URIEncode(password, false);
    user += "@";
  }
  // These three now stand in the URL's other parts; erase drops every duplicate too, so none is
  // repeated in the query written below.
  q.erase("database");
  q.erase("username");
  q.erase("password");
  std::string out = "clickhouse://" + user + authority;
  // The database parameter wins over a path in the old name; a path of just "/" counts as none.
  if (!database.empty()) {
    out += "/" + database;
  } else if (!path.empty() && path != "/") {
    out += path;
  }
  std::string enc;
  // The multimap yields keys in sorted order, so parameters may change places; repeated keys all
  // survive, in their original relative order.
  for (const auto& kv : q) {
    if (!enc.empty()) enc += "&";
    enc += vt::xcrypto::QueryEscape(kv.first) + "=" + vt::xcrypto::QueryEscape(kv.second);
  }
  if (!enc.empty()) out += "?" + enc;
  return out;
}

std::string MaskDSN(const std::string& dsn) {
  std::string out = dsn;
  // The password of user information: between "://user:" and "@".
  size_t sch = out.find("://");
  if (sch != std::string::npos) {
    size_t start = sch + 3;
    size_t end = out.find_first_of("/?#", start);
    std::string auth =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = auth.rfind('@');
    if (at != std::string::npos) {
      // First ':' and last '@', so a password may hold either: "u:a@b@h" becomes "u:xxxxx@h". In
      // "u@h:5432" the colon follows the '@' and is a port's, so nothing is replaced.
      size_t colon = auth.find(':');
      if (colon != std::string::npos && colon < at) {
        out.replace(start + colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  // A password query parameter.
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    // Only a whole parameter name counts: "old_password=" is passed over.
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
    size_t v = p + 9;
    size_t e = out.find('&', v);
    out.replace(v, (e == std::string::npos ? out.size() : e) - v, "xxxxx");
  }
  return out;
}

namespace {

// Empty passwords must stay out: HideDSNPasswords would find an empty string at every position and
// insert masks without end. When decoding fails, only the written form is added.
void addPassword(std::vector<std::string>* out, const std::string& p) {
  if (p.empty()) return;
  out->push_back(p);
  Result<std::string> decoded = vt::xhttp::PercentDecodeStrict(p, false);
  if (decoded.ok() && !decoded->empty() && *decoded != p) out->push_back(*decoded);
}

// The result may hold duplicates and overlapping candidates. For "://u:a@b@h" the first '@' gives
// "a" and the last gives "a@b".
std::vector<std::string> passwordsOf(const std::string& dsn) {
  std::vector<std::string> out;
  size_t sch = dsn.find("://");
  if (sch != std::string::npos) {
    std::string rest = dsn.substr(sch + 3);
    std::string head = rest.substr(0, rest.find('?'));
    // Up to the first '@' and up to the last: parsers differ in which ends the user part.
    for (size_t at : {head.find('@'), head.rfind('@')}) {
      if (at == std::string::npos) continue;
      std::string ui = head.substr(0, at);
      size_t colon = ui.find(':');
      if (colon == std::string::npos) continue;
      std::string p = ui.substr(colon + 1);
      addPassword(&out, p);
      // A '/', '?' or '#' in it ends the authority for some parsers, which then read the part
      // before it as a port.
      addPassword(&out, p.substr(0, p.find_first_of("/?#")));
    }
  }
  // `password` parameters of a URL's query or of key=value pairs.
  for (size_t p = dsn.find("password="); p != std::string::npos; p = dsn.find("password=", p + 1)) {
    if (p > 0 && dsn[p - 1] != '?' && dsn[p - 1] != '&' && dsn[p - 1] != ' ' &&
        dsn[p - 1] != '\t') {
      continue;
    }
    size_t v = p + 9;
    // A quoted value may contain blanks, so it runs to the next quote, or to the end of the name
    // when none follows.
    if (v < dsn.size() && dsn[v] == '\'') {
      size_t e = dsn.find('\'', v + 1);
      addPassword(&out, dsn.substr(v + 1, e == std::string::npos ? e : e - v - 1));
      continue;
    }
    // What ends a value depends on the form of the name: '&' or '#' in a URL, a blank in key=value
    // pairs.
    size_t e = dsn.find_first_of(sch != std::string::npos ? "&#" : " \t", v);
    addPassword(&out, dsn.substr(v, e == std::string::npos ? e : e - v));
  }
  return out;
}

}  // namespace

std::string HideDSNPasswords(std::string text, const std::string& dsn) {
  std::vector<std::string> ps = passwordsOf(dsn);
  // The longest first, so that a shorter part never leaves the rest of a longer one.
  std::sort(ps.begin(), ps.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& p : ps) {
    // The search resumes 5 characters on, past the "xxxxx" just written; otherwise a password such
    // as "x" would match inside its own mask forever.
    for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 5)) {
      text.replace(at, p.size(), "xxxxx");
    }
  }
  return text;
}

namespace {

// Whether the name sets key itself, as libpq reads it (blanks around '=', quoted values, a URL's
// query); a name libpq cannot read is looked at as text, and fails when it connects.
bool namesKey(const std::string& dsn, const char* key) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return dsn.find(std::string(key) + "=") != std::string::npos;
  }
  bool set = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists every option it knows, and val is null for those the string does not set, so
    // finding the keyword alone proves nothing.
    if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr) set = true;
  }
  PQconninfoFree(opts);
  return set;
}

}  // namespace

std::string PostgresConnInfo(const std::string& dsn) {
  bool url = dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0;
  std::string out = dsn;
  auto has = [&](const std::string& key) { return namesKey(dsn, key.c_str()); };
  auto add = [&](const std::string& key, const std::string& value) {
    if (url) {
      // Looks at out, not dsn, so that a second added key sees the '?' of the first and is joined
      // with '&'.
      out += (out.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
    } else {
      out += (out.empty() ? "" : " ") + key + "=" + value;
    }
  };
  // A value in the string takes precedence over libpq's environment variables, so this default
  // also overrides PGSSLMODE.
  if (!has("sslmode")) add("sslmode", "require");
  if (!has("connect_timeout")) add("connect_timeout", "10");
  return out;
}

// "u:p@tcp(h:3307)/d?x=1" gives user u, password p, host h, port 3307, database d and parameter
// x=1. Parts left out keep the defaults of MySQLDSN.
Result<MySQLDSN> ParseMySQLDSN(const std::string& dsn) {
  MySQLDSN out;
  // The last '/' is the separator because a socket path holds slashes itself, as in
  // "unix(/tmp/s.sock)/d". A '/' in a parameter must therefore be written %2F.
  size_t slash = dsn.rfind('/');
  if (slash == std::string::npos)
    return Error("invalid DSN: missing the slash separating the database name");
  std::string head = dsn.substr(0, slash);
  std::string tail = dsn.substr(slash + 1);
  size_t q = tail.find('?');
  out.db = tail.substr(0, q);
  if (q != std::string::npos) {
    VT_ASSIGN_OR_RETURN(query qs, parseQuery(std::string_view(tail).substr(q + 1)));
    // When a parameter is repeated, the last one written wins.
    for (auto& kv : qs) out.params[kv.first] = kv.second;
  }
  // The last '@' and then the first ':' split the user part, so a password may contain both
  // characters but a user name no ':'. Neither is percent-decoded.
  size_t at = head.rfind('@');
  std::string addr = head;
  if (at != std::string::npos) {
    std::string ui = head.substr(0, at);
    addr = head.substr(at + 1);
    size_t colon = ui.find(':');
    out.user = ui.substr(0, colon);
    if (colon != std::string::npos) out.password = ui.substr(colon + 1);
  }
  if (!addr.empty()) {
    size_t open = addr.find('(');
    if (open == std::string::npos) {
      out.protocol = addr;
    } else {
      if (addr.back() != ')')
        return Error("invalid DSN: network address not terminated (missing closing brace)");
      out.protocol = addr.substr(0, open);
      // Drops both parentheses; the check for a closing ')' above keeps the length from going
      // below zero.
      std::string a = addr.substr(open + 1, addr.size() - open - 2);
      if (out.protocol == "unix") {
        out.socket = a;
      } else if (!a.empty()) {
        size_t c = a.rfind(':');
        size_t bracket = a.find(']');
        // A colon inside brackets belongs to an IPv6 address: "[::1]:3307" is split at its last
        // colon, while "[::1]" is a host alone and keeps the default port.
        if (c != std::string::npos && (bracket == std::string::npos || c > bracket)) {
          out.host = a.substr(0, c);
          std::string port = a.substr(c + 1);
          // Digits only, and at most five of them, so std::stoul below cannot throw.
          if (port.empty() || port.size() > 5 ||
              port.find_first_not_of("0123456789") != std::string::npos) {
            return Error("invalid DSN: bad port");
          }
          out.port = static_cast<unsigned>(std::stoul(port));
        } else {
          out.host = a;
        }
        if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']') {
          out.host = out.host.substr(1, out.host.size() - 2);
        }
      }
    }
    if (out.protocol != "tcp" && out.protocol != "unix") {
      // Without the '@' that ends the user part, what stands here is "user:password": a
      // network is named back only when it is a plain word.
      bool word = !out.protocol.empty() &&
                  std::all_of(out.protocol.begin(), out.protocol.end(),
                              [](unsigned char c) { return std::isalnum(c) != 0; });
      // An empty protocol, as in "(h:3306)/d", is no plain word either and gets this message.
      if (!word) return Error("invalid DSN: unknown network (want tcp or unix)");
      return Errorf("invalid DSN: unknown network %q", out.protocol);
    }
  }
  return out;
}

}  // namespace morva::impl::sql
