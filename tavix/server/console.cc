/*
 * Serves two HTML pages: a sign-in that turns a posted session key into a cookie, and an overview
 * of one virtual cluster for the account behind that cookie. Both handlers are coroutines that do
 * their store calls on the blocking pool and wait for them, with the results left in locals of the
 * coroutine. The overview is loaded into a plain struct first and rendered afterwards. Text is
 * escaped where it is put into markup, since Page inserts its body as it stands.
 */
#include "tavix/server/console.h"

#include <map>
#include <string>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xhttp/html_escape.h"
#include "pkg/xhttp/url.h"
#include "tavix/server/account_api.h"
#include "tavix/server/blocking.h"

namespace tavix::server {
namespace {

namespace core = vt::core;
namespace xhttp = vt::xhttp;
using core::Task;

// Shared by the route, the path parsing and the redirect check, which have to agree on it.
constexpr std::string_view kOverviewPrefix = "/virtual_clusters/";
// The overview reloads itself, so a page left open follows the cluster.
constexpr std::string_view kRefreshOverview = "<meta http-equiv=\"refresh\" content=\"5\">";

// `head` is markup for the page's head (a refresh), built by the caller from escaped text.
xhttp::Response Page(int status, std::string body, std::string_view head = {}) {
  // The policy allows inline styles and nothing else to load, so a script or image added to a page
  // would not work without changing it. The answers show account data, hence no-store.
  xhttp::Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/html; charset=utf-8");
  r.header.Set("Cache-Control", "no-store");
  r.header.Set("X-Frame-Options", "DENY");
  r.header.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  r.body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Vellumtide console</title>" +
      std::string(head) + "</head><body>\n" + body + "</body></html>\n";
  return r;
}

// Escapes the text itself, so callers pass it plain.
xhttp::Response Refuse(int status, std::string_view text) {
  return Page(status, "<p>" + xhttp::HTMLEscape(text) + "</p>\n");
}

// The members of an application/x-www-form-urlencoded body; the first of a repeated name wins.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The bound includes body.size(): after a trailing '&' the start equals the size, which substr
  // still accepts and answers with an empty pair.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair =
        body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      // Split before decoding, so an encoded '=' or '&' stays part of its value. A pair without
      // '=' becomes a name with an empty value: "a=1&b" gives a as "1" and b as "".
      size_t eq = pair.find('=');
      std::string name = xhttp::PercentDecode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? "" : xhttp::PercentDecode(pair.substr(eq + 1), true);
      out.emplace(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// A redirect inside the console only: an overview path, else the console's root.
std::string SafeRedirect(const std::string& to) {
  // Matches at position 0 only. A missing target arrives as an empty string and ends here too.
  if (to.rfind(kOverviewPrefix, 0) != 0) return "/";
  for (char c : to) {
    // The list leaves out ':', '?', '%' and quotes, so the result can stand in a link and in a
    // refresh without changing meaning. The cast is needed because isalnum is undefined for
    // negative char values.
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.';
    if (!ok) return "/";
  }
  // Single dots and slashes pass the loop above, so their doubled forms are caught here:
  // "/virtual_clusters/../login" becomes "/".
  if (to.find("//") != std::string::npos || to.find("..") != std::string::npos) return "/";
  return to;
}

int64_t NowNanos(ControlPlane* cp) { return cp->clock().WallNow().time_since_epoch().count(); }

Task<xhttp::Response> ServeLogin(ControlPlane* cp, const xhttp::Request& req) {
  if (req.method != "POST") co_return Refuse(405, "the sign-in takes POST");
  if (req.body.size() > 16384) co_return Refuse(413, "request body too large");
  auto form = std::make_shared<std::map<std::string, std::string>>(ParseForm(req.body));
  // operator[] yields an empty string for an absent field, so a missing and an empty key get the
  // same 400.
  const std::string session = (*form)["vellumtide_session_key"];
  if (session.empty()) co_return Refuse(400, "no session key");
  // Three layers: the outer optional is filled by the closure on the pool, the Result carries a
  // store failure (500), and the inner optional is empty when no session matches (401).
  std::optional<Result<std::optional<std::string>>> tenant;
  auto check = [&] { tenant = cp->store().TenantForSession(session, NowNanos(cp)); };
  co_await Blocking(check);
  if (!tenant->ok()) co_return Refuse(500, "error checking the session");
  if (!(*tenant)->has_value()) co_return Refuse(401, "the session does not exist or has ended");
  // The sign-in form is posted from a page outside this site (a file), so a redirect would keep
  // the navigation cross-site and the browser would hold the SameSite=Strict cookie back from
  // it. The answer is a page of this site that goes on to the overview: that navigation starts
  // here and carries the cookie.
  const std::string to = xhttp::HTMLEscape(SafeRedirect((*form)["vellumtide_redirect_to"]));
  xhttp::Response r =
      Page(200, "<p>signed in: <a href=\"" + to + "\">continue to the console</a></p>\n",
           "<meta http-equiv=\"refresh\" content=\"0; url=" + to + "\">");
  // Set only after the store has found a tenant for the key. Without an expiry the cookie lasts
  // for the browser session, and HttpOnly keeps it from scripts.
  r.header.Set("Set-Cookie",
               std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
  co_return r;
}

// Filled by LoadOverview and read only after it has finished. `error` has meaning only when status
// is not 200.
struct Overview {
  int status = 200;
  std::string error;
  std::vector<Broker> agents;
  struct Topic {
    std::string name;
    uint32_t partitions = 0;
    // Indexed by partition number, which the lag computation relies on.
    std::vector<uint64_t> end_offsets;
  };
  std::vector<Topic> topics;
  struct Group {
    std::string name;
    std::string state;
    std::vector<std::string> members;  // "member id (client id, host)"
    // Records behind the end offsets over the partitions the group has committed.
    uint64_t lag = 0;
  };
  std::vector<Group> groups;
};

// Runs on the blocking pool. Session and ownership are settled before any data of the cluster is
// read; a failure up to there sets status and error. Later on, a failed read of agents or topics
// leaves that table empty and the page still comes out.
void LoadOverview(ControlPlane* cp, const std::string& session, const std::string& vci,
                  Overview& out) {
  auto tenant = cp->store().TenantForSession(session, NowNanos(cp));
  if (!tenant.ok()) {
    out.status = 500;
    out.error = "error checking the session";
    return;
  }
  if (!tenant->has_value()) {
    out.status = 401;
    out.error = "the session does not exist or has ended";
    return;
  }
  auto clusters = cp->store().VirtualClustersOf(**tenant);
  // Stays false when the cluster list cannot be read. An unknown cluster and one of another
  // account get the same 404.
  bool owned = false;
  if (clusters.ok()) {
    for (const auto& c : *clusters) owned = owned || c.id == vci;
  }
  if (!owned) {
    out.status = 404;
    out.error = "no such virtual cluster in this account";
    return;
  }
  auto agents = cp->LiveBrokers(vci);
  if (agents.ok()) out.agents = *agents;
  auto streams = cp->store().ListStreams(vci);
  if (streams.ok()) {
    for (const auto& s : *streams) {
      // Deleted topics are left out, so offsets committed for them match no topic below and add no
      // lag.
      if (s.deleted) continue;
      Overview::Topic t;
      t.name = s.name;
      t.partitions = s.shard_count;
      for (uint32_t p = 0; p < s.shard_count; ++p) {
        auto off = cp->store().Offsets(s.stream_id, p);
        // An entry is pushed even when the read fails, to keep index and partition number in step.
        t.end_offsets.push_back(off.ok() ? off->next_offset : 0);
      }
      out.topics.push_back(std::move(t));
    }
  }
  if (cp->groups() != nullptr) {
    streampb::ListGroupsRequest req;
    streampb::ListGroupsResponse resp;
    cp->groups()->ListGroups(vci, req, &resp);
    for (const auto& g : resp.groups()) {
      Overview::Group group;
      group.name = g.group();
      group.state = g.group_state();
      for (const auto& m : g.members()) {
        group.members.push_back(m.member_id() + " (" + m.client_id() + ", " + m.client_host() +
                                ")");
      }
      streampb::GetGroupsOffsetsRequest oreq;
      oreq.set_group_name(g.group());
      streampb::GetGroupsOffsetsResponse oresp;
      cp->groups()->GetGroupsOffsets(vci, oreq, &oresp);
      // Offsets, stream names and shard IDs are parallel lists; the loop stops at the shortest.
      for (int i = 0; i < oresp.offsets_v2_size() && i < oresp.stream_names_size() &&
                      i < oresp.shard_ids_size();
           ++i) {
        // Not a name but an index into the answer's dictionary: with the dictionary {"a", "b"}, 1
        // means "b". An index outside it is skipped.
        const uint64_t name = oresp.stream_names(i);
        if (name >= static_cast<uint64_t>(oresp.stream_names_dictionary_size())) continue;
        const std::string& topic = oresp.stream_names_dictionary(static_cast<int>(name));
        const int64_t committed = oresp.offsets_v2(i);
        for (const auto& t : out.topics) {
          const uint32_t shard = oresp.shard_ids(i);
          if (t.name != topic || shard >= t.end_offsets.size() || committed < 0) continue;
          const uint64_t end = t.end_offsets[shard];
          // With an end of 120 and 100 committed, 20 is added. The comparison keeps the unsigned
          // subtraction from wrapping when the commit is past the end read earlier.
          if (end > static_cast<uint64_t>(committed)) group.lag += end - committed;
        }
      }
      out.groups.push_back(std::move(group));
    }
  }
}

Task<xhttp::Response> ServeOverview(ControlPlane* cp, const xhttp::Request& req) {
  if (req.method != "GET") co_return Refuse(405, "the overview takes GET");
  // Relies on the path starting with the prefix, as the route provides.
  // "/virtual_clusters/vci_1/overview" leaves "vci_1/overview", from which the cluster is "vci_1".
  std::string rest = req.path.substr(kOverviewPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.substr(slash) != "/overview") {
    co_return Refuse(404, "404 page not found");
  }
  const std::string vci = rest.substr(0, slash);
  const std::string session = CookieValue(req.header.Values("Cookie"), kSessionCookie);
  if (session.empty()) co_return Refuse(401, "sign in first");
  Overview ov;
  // Captures locals of this coroutine by reference, so they must stay in place until the await
  // below has finished.
  auto load = [&] { LoadOverview(cp, session, vci, ov); };
  co_await Blocking(load);
  if (ov.status != 200) co_return Refuse(ov.status, ov.error);
  std::string body = "<h1>Virtual cluster " + xhttp::HTMLEscape(vci) +
                     "</h1>\n<h2>Agents</h2>\n<table>\n"
                     "<tr><th>node</th><th>address</th><th>zone</th></tr>\n";
  for (const auto& a : ov.agents) {
    body += core::Sprintf("<tr><td>%d</td><td>%s:%d</td><td>%s</td></tr>\n", a.node_id,
                          xhttp::HTMLEscape(a.host), a.port, xhttp::HTMLEscape(a.rack));
  }
  body +=
      "</table>\n<h2>Topics</h2>\n<table>\n"
      "<tr><th>topic</th><th>partitions</th><th>end offsets</th></tr>\n";
  for (const auto& t : ov.topics) {
    std::string offsets;
    for (uint64_t o : t.end_offsets) offsets += (offsets.empty() ? "" : ", ") + std::to_string(o);
    body += core::Sprintf("<tr><td>%s</td><td>%d</td><td>%s</td></tr>\n", xhttp::HTMLEscape(t.name),
                          t.partitions, offsets);
  }
  body +=
      "</table>\n<h2>Consumer groups</h2>\n<table>\n"
      "<tr><th>group</th><th>state</th><th>members</th><th>lag</th></tr>\n";
  // Members are escaped one by one before joining, so that the <br> between them remains markup;
  // the joined string must not be escaped again.
  for (const auto& g : ov.groups) {
    std::string members;
    for (const auto& m : g.members)
      members += (members.empty() ? "" : "<br>") + xhttp::HTMLEscape(m);
    body += core::Sprintf("<tr><td>%s</td><td>%s</td><td>%s</td><td>%d</td></tr>\n",
                          xhttp::HTMLEscape(g.name), xhttp::HTMLEscape(g.state), members, g.lag);
  }
  body += "</table>\n";
  // Only a successful overview reloads itself; refusals are sent without the refresh.
  co_return Page(200, std::move(body), kRefreshOverview);
}

}  // namespace

// The handlers keep the bare pointer, so the control plane must outlive their use. They are plain
// lambdas that pass it on as an argument, which puts a copy in the coroutine's own frame.
void RegisterConsole(xhttp::ServeMux& mux, ControlPlane* cp) {
  mux.Handle("/login",
             [cp](const core::Context&, const xhttp::Request& r) { return ServeLogin(cp, r); });
  mux.Handle(std::string(kOverviewPrefix),
             [cp](const core::Context&, const xhttp::Request& r) { return ServeOverview(cp, r); });
}

}  // namespace tavix::server
