/*
 * Turns the text of an strace run into one record per system call and judges from the records'
 * line numbers whether a stored object was durable before its answer left. ParseSyncTrace cuts the
 * text into lines and joins the two halves of an interrupted call, so each record spans the lines
 * from its entry to its return. CheckDurableAnswer finds the answer and the rename first, then
 * looks for the syncs that must lie between them. Line order is the only clock: one step counts as
 * before another only when it returned on an earlier line than the other began.
 */
#include "tests/e2e/sync_trace.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

namespace vt::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnfinished = " <unfinished ...>";

// The views point into `text`, which must outlive them. Blank lines are kept, so an index plus one
// is the line number in the trace file.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The leading "PID " of a line, removed; 0 when there is none.
int TakePid(std::string_view& line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Digits that end the line or have no blank after them are no PID: the line stays untouched, and
  // its call is filed under 0.
  if (i == 0 || i >= line.size() || line[i] != ' ') return 0;
  int pid = std::atoi(std::string(line.substr(0, i)).c_str());
  line.remove_prefix(i);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return pid;
}

// Splits "args) = result ..." at the last ")", blanks (strace pads short lines) and "= ": the
// arguments and the result; nothing when the call did not return (strace prints "= ?").
std::optional<long> SplitResult(std::string_view rest, std::string* args) {
  // Tries the rightmost " = " first and moves left until a ")" stands before it. In `3</a>)     =
  // 0` the search back from the match skips the padding to the ")", leaving `3</a>` as arguments.
  // `eq > 0` keeps `eq - 1` from wrapping round.
  for (size_t eq = rest.rfind(" = "); eq != std::string_view::npos && eq > 0;
       eq = rest.rfind(" = ", eq - 1)) {
    size_t close = rest.find_last_not_of(' ', eq);
    if (close == std::string_view::npos || rest[close] != ')') continue;
    *args += rest.substr(0, close);
    std::string_view r = rest.substr(eq + 3);
    // The arguments are already appended here, so a call that never returned still keeps them.
    if (r.empty() || r.front() == '?') return std::nullopt;
    // Parsing stops at the first character that is no digit, so "-1 ENOENT (No such file or
    // directory)" gives -1.
    return std::strtol(std::string(r).c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// The annotation strace -yy adds to a descriptor argument at `pos` ("12</a/b>" gives "/a/b",
// "7<TCP:[127.0.0.1:1->127.0.0.1:2]>" gives "TCP:[127.0.0.1:1->127.0.0.1:2]").
std::string Annotation(std::string_view args, size_t pos = 0) {
  size_t lt = args.find('<', pos);
  if (lt == std::string_view::npos) return "";
  std::string_view rest = args.substr(lt + 1);
  // The "->" between the two addresses holds a ">" that the bracket count below would take for the
  // end, so sockets end at "]>" instead.
  if (rest.rfind("TCP", 0) == 0 || rest.rfind("UDP", 0) == 0) {
    size_t end = rest.find("]>");
    return end == std::string_view::npos ? "" : std::string(rest.substr(0, end + 1));
  }
  // Counting depth lets a path hold brackets in pairs: `12</a<b>c>` gives `/a<b>c`.
  int depth = 1;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '<') ++depth;
    if (rest[i] == '>' && --depth == 0) return std::string(rest.substr(0, i));
  }
  return "";
}

// The quoted strings of the arguments, unescaped as far as paths need.
std::vector<std::string> QuotedStrings(std::string_view args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != '"') continue;
    std::string s;
    for (++i; i < args.size() && args[i] != '"'; ++i) {
      // Steps over the backslash, so an escaped quote joins the string instead of ending it.
      if (args[i] == '\\' && i + 1 < args.size()) ++i;
      s += args[i];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Brings paths from the caller and from the trace to one form, so that a bucket reached through a
// symlink still matches. Only the part of a path that exists now is resolved, which also works for
// a temporary file that its rename has since removed.
std::string Canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(p), ec);
  return ec ? fs::path(p).lexically_normal().string() : c.string();
}

bool IsSync(const TracedCall& c) {
  return (c.name == "fsync" || c.name == "fdatasync") && c.complete && c.result == 0;
}

bool IsRename(const TracedCall& c) {
  return (c.name == "rename" || c.name == "renameat" || c.name == "renameat2") && c.complete &&
         c.result == 0;
}

// Unlike IsSync and IsRename this asks for no success: data may leave as soon as the call starts,
// so an unfinished write counts as well.
bool IsSocketWrite(const TracedCall& c) {
  return c.name == "write" || c.name == "writev" || c.name == "sendmsg" || c.name == "sendto" ||
         c.name == "sendmmsg";
}

// Local and peer port of a "TCP:[a:p->b:q]" annotation.
bool Ports(const std::string& ann, int* local, int* peer) {
  size_t arrow = ann.find("->");
  if (ann.rfind("TCP", 0) != 0 || arrow == std::string::npos) return false;
  size_t lcolon = ann.rfind(':', arrow), pcolon = ann.rfind(':');
  if (lcolon == std::string::npos || pcolon == std::string::npos || pcolon < arrow) return false;
  *local = std::atoi(ann.c_str() + lcolon + 1);
  *peer = std::atoi(ann.c_str() + pcolon + 1);
  return true;
}

std::string Describe(const TracedCall& c) {
  std::ostringstream o;
  o << "line " << c.entry + 1 << ": " << c.name << "(" << c.args.substr(0, 160)
    << ") = " << c.result;
  return o.str();
}

// The first successful sync of `path` (canonical) that starts after line `after` and returns
// before line `before`.
const TracedCall* SyncOf(const std::vector<TracedCall>& calls, const std::string& path,
                         size_t after, size_t before) {
  for (const TracedCall& c : calls) {
    // The whole call must lie strictly between the bounds. A sync already running when the step at
    // `after` returned may have missed its effect.
    if (IsSync(c) && c.entry > after && c.exit < before && Canonical(Annotation(c.args)) == path) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace

// Must name each call the checks below look for: a sync left out would be reported as missing, and
// a mkdir left out would go unchecked.
std::string SyncTraceCalls() {
  return "fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,write,writev,sendmsg,sendto,"
         "sendmmsg";
}

std::vector<TracedCall> ParseSyncTrace(std::string_view text) {
  std::vector<TracedCall> out;
  // One slot per thread is enough, as a thread blocked in a call cannot start another.
  std::map<int, size_t> pending;  // pid -> index in out of its unfinished call
  const auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    const int pid = TakePid(line);
    if (line.rfind("<... ", 0) == 0) {
      auto it = pending.find(pid);
      size_t resumed = line.find(" resumed>");
      if (it == pending.end() || resumed == std::string_view::npos) continue;
      TracedCall& c = out[it->second];
      pending.erase(it);
      c.exit = n;
      // 9 is the length of " resumed>". For `<... fsync resumed>) = 0` the text left is `) = 0`,
      // which adds nothing to the arguments already held from the first half.
      if (auto r = SplitResult(line.substr(resumed + 9), &c.args)) {
        c.result = *r;
        c.complete = true;
      }
      continue;
    }
    size_t paren = line.find('(');
    if (paren == std::string_view::npos || paren == 0) continue;
    TracedCall c;
    c.pid = pid;
    c.name = std::string(line.substr(0, paren));
    // Drops notices such as "+++ killed by SIGSEGV (core dumped) +++", which have a parenthesis
    // but no call name before it.
    if (c.name.find_first_of(" <+-") != std::string::npos) continue;  // not a call line
    c.entry = c.exit = n;
    std::string_view rest = line.substr(paren + 1);
    if (rest.size() >= kUnfinished.size() &&
        rest.substr(rest.size() - kUnfinished.size()) == kUnfinished) {
      c.args = std::string(rest.substr(0, rest.size() - kUnfinished.size()));
      // An index and not a pointer, because `out` may move its records as it grows. It names the
      // slot the push_back below fills.
      pending[pid] = out.size();
    } else if (auto r = SplitResult(rest, &c.args)) {
      c.result = *r;
      c.complete = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string CheckDurableAnswer(const std::vector<TracedCall>& calls, const DurableAnswer& want) {
  const std::string object = Canonical(want.object_path);
  const std::string root = Canonical(want.bucket_root);
  const std::string dir = fs::path(object).parent_path().string();

  const TracedCall* answer = nullptr;
  for (const TracedCall& c : calls) {
    int local = 0, peer = 0;
    // Seen from the agent, its listener is the local port. Matching the peer port too keeps out
    // answers to other clients.
    if (IsSocketWrite(c) && Ports(Annotation(c.args), &local, &peer) && local == want.kafka_port &&
        peer == want.client_port) {
      answer = &c;
      break;
    }
  }
  if (answer == nullptr) {
    return "no write of the agent on the connection from port " + std::to_string(want.client_port) +
           " in the trace";
  }

  const TracedCall* rename = nullptr;
  std::string tmp;
  for (const TracedCall& c : calls) {
    auto paths = QuotedStrings(c.args);
    if (IsRename(c) && paths.size() == 2 && Canonical(paths[1]) == object) {
      rename = &c;
      tmp = Canonical(paths[0]);
      break;
    }
  }
  if (rename == nullptr) return "no rename into " + object + " in the trace";
  if (rename->exit >= answer->entry) {
    return "the answer went out before the rename into place: " + Describe(*answer) + " vs " +
           Describe(*rename);
  }

  if (!SyncOf(calls, tmp, 0, rename->entry)) {
    return "the data of " + tmp + " was not synced before its rename (" + Describe(*rename) + ")";
  }
  // A directory sync made before the rename does not cover the new name, so the search starts at
  // the rename's return.
  if (!SyncOf(calls, dir, rename->exit, answer->entry)) {
    return "the directory " + dir + " was not synced between the rename (" + Describe(*rename) +
           ") and the answer (" + Describe(*answer) + ")";
  }

  // A directory made for the object exists durably only once its parent is synced.
  for (const TracedCall& c : calls) {
    // A mkdir that failed, for instance because the directory was there, made nothing that needs a
    // sync.
    if ((c.name != "mkdir" && c.name != "mkdirat") || !c.complete || c.result != 0) continue;
    auto paths = QuotedStrings(c.args);
    if (paths.empty()) continue;
    const std::string made = Canonical(paths[0]);
    // The added "/" keeps `/b/t1` from passing for a parent of `/b/t10/x`.
    if (made == root || (object.rfind(made + "/", 0) != 0)) continue;
    const std::string parent = fs::path(made).parent_path().string();
    if (!SyncOf(calls, parent, c.exit, answer->entry)) {
      return "the directory " + made + " was made (" + Describe(c) + ") but " + parent +
             " was not synced after it and before the answer (" + Describe(*answer) + ")";
    }
  }
  return "";
}

}  // namespace vt::e2e
