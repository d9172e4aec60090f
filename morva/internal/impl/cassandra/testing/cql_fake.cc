/*
 * Serves version 4 of the CQL protocol from in-memory tables on one background thread, so that a
 * client can be driven over real sockets. An accept loop starts a coroutine per connection, which
 * cuts frames out of the byte stream, has State::handle answer each and writes the answers back.
 * Test threads meanwhile fill tables, queue failures, stalls or silence, and read the log of
 * requests. The two sides share State under its mutex, which is not recursive: a helper that locks
 * it must be called with it free.
 */
#include "morva/internal/impl/cassandra/testing/cql_fake.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <deque>
#include <thread>

namespace morva::impl::cassandra::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using vt::core::Result;

TypeInfo T(TypeID id) {
  TypeInfo t;
  t.id = id;
  return t;
}
TypeInfo ListOf(TypeInfo e) {
  TypeInfo t = T(TypeID::kList);
  t.elems.push_back(std::move(e));
  return t;
}
// The key type goes in before the value type; their order is all that tells them apart.
TypeInfo MapOf(TypeInfo k, TypeInfo v) {
  TypeInfo t = T(TypeID::kMap);
  t.elems.push_back(std::move(k));
  t.elems.push_back(std::move(v));
  return t;
}

namespace {

// Cells are kept in their wire encoding and copied into answers unchanged; an empty optional is a
// null. Each row needs one cell per column, in column order, because nothing checks this when rows
// are sent.
struct Table {
  std::vector<CqlFake::Column> columns;
  std::vector<std::vector<BoundValue>> rows;
};

// What parse picks out of a statement. The text stays exactly as received, since prepare matches
// statements by it.
struct Statement {
  std::string text;
  std::string table;  // empty for statements that touch no table
  bool select = false;
  bool insert = false;
  std::vector<std::string> columns;  // insert: the columns bound, in order
  bool json = false;
};

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Returns the lower-cased word after the first kw, or an empty string without one. The low
// argument must be lower(text), so that a position found in it fits text too. The word ends at
// white space, '(' or ';': with " from ", the text "SELECT * FROM ks.T;" gives ks.t.
std::string wordAfter(const std::string& text, const std::string& low, const std::string& kw) {
  size_t at = low.find(kw);
  if (at == std::string::npos) return "";
  size_t i = at + kw.size();
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t j = i;
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '(' &&
         text[j] != ';') {
    ++j;
  }
  return lower(text.substr(i, j - i));
}

// Recognises SELECT and INSERT by their first six letters; any other statement comes back with
// neither flag and no table. It is no syntax check, and names are lower-cased to match the keys of
// tables.
Statement parse(const std::string& text) {
  Statement s;
  s.text = text;
  std::string low = lower(text);
  std::string head = trim(low).substr(0, 6);
  if (head == "select") {
    s.select = true;
    s.table = wordAfter(text, low, " from ");
  } else if (head == "insert") {
    s.insert = true;
    s.table = wordAfter(text, low, "into ");
    size_t open = low.find('(');
    size_t values = low.find("values");
    // The JSON form binds one document instead of named columns, so columns stays empty.
    if (low.find(" json ") != std::string::npos) {
      s.json = true;
    } else if (open != std::string::npos && values != std::string::npos && open < values) {
      size_t close = low.find(')', open);
      // For "insert into ks.t (a, b) values (?, ?)" cols is "a, b", and the loop yields the
      // columns a and b.
      std::string cols = low.substr(open + 1, close - open - 1);
      size_t start = 0;
      while (start <= cols.size()) {
        size_t comma = cols.find(',', start);
        if (comma == std::string::npos) comma = cols.size();
        s.columns.push_back(trim(cols.substr(start, comma - start)));
        start = comma + 1;
      }
    }
  }
  return s;
}

CqlFake::Recorded recOf(Opcode op, std::string query = "", Consistency cl = Consistency::kAny) {
  CqlFake::Recorded r;
  r.op = op;
  r.query = std::move(query);
  r.consistency = cl;
  return r;
}

// Writes the code, the message and then the extra fields that belong to that code. A client picks
// its decoding by the code, so both the choice of fields and their order must match the protocol.
std::string errorBody(const ServerError& e) {
  Writer w;
  w.Int(e.code);
  w.String(e.message);
  if (e.code == kErrUnavailable) {
    w.Short(static_cast<uint16_t>(e.consistency));
    w.Int(e.required);
    w.Int(e.alive);
  } else if (e.code == kErrWriteTimeout) {
    w.Short(static_cast<uint16_t>(e.consistency));
    w.Int(e.received);
    w.Int(e.blockfor);
    // The field cannot be left out, so an unset write type goes out as SIMPLE; a test that wants
    // COUNTER has to say so.
    w.String(e.write_type.empty() ? "SIMPLE" : e.write_type);
  } else if (e.code == kErrUnprepared) {
    w.ShortBytes(e.unprepared_id);
  }
  return w.Take();
}

ServerError invalid(std::string msg) {
  ServerError e;
  e.code = kErrInvalid;
  e.message = std::move(msg);
  return e;
}

std::string voidBody() {
  Writer w;
  w.Int(static_cast<int32_t>(ResultKind::kVoid));
  return w.Take();
}

std::string inetCell(const std::string& ip) {
  unsigned a, b, c, d;
  if (sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::string(4, '\0');
  std::string out;
  for (unsigned x : {a, b, c, d}) out.push_back(static_cast<char>(x));
  return out;
}

}  // namespace

// Owned jointly by the CqlFake object, its thread and the coroutines. The options, the acceptor
// and the TLS context are set before the thread starts and need no lock while it runs; the fields
// below mu are used under it, except stall_this.
struct CqlFake::State {
  Options opts;
  // Optional so that the destructor can end it first: its pending coroutines hold the state.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Table> tables;
  std::map<std::string, Statement> prepared;  // by id
  // Used up from the front, one for each data request that gets that far.
  std::deque<ServerError> failures;
  bool silent = false;
  bool stall_next = false;
  // The answer being made is to be cut off (set and read on the server's one thread).
  bool stall_this = false;
  std::vector<Recorded> requests;
  size_t connections = 0;
  int next_id = 0;

  void record(Recorded r) {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(std::move(r));
    // Wakes WaitForData, which counts the log again.
    cv.notify_all();
  }

  // An injected failure for the next data request, if any.
  std::optional<ServerError> takeFailure() {
    std::lock_guard<std::mutex> l(mu);
    if (failures.empty()) return std::nullopt;
    ServerError e = failures.front();
    failures.pop_front();
    return e;
  }

  // Builds the table anew on each call from the options, which do not change while the server
  // runs, so no lock is needed. An unknown system name gives a table without columns or rows, not
  // an error.
  Table systemTable(const std::string& name) {
    Table t;
    auto col = [&t](const char* n, TypeInfo ty) { t.columns.push_back(Column{n, std::move(ty)}); };
    if (name == "system.peers" || name == "system.peers_v2") {
      col("peer", T(TypeID::kInet));
      col("rpc_address", T(TypeID::kInet));
      col("data_center", T(TypeID::kVarchar));
      col("rack", T(TypeID::kVarchar));
      col("host_id", T(TypeID::kUUID));
      col("tokens", [] {
        TypeInfo s = T(TypeID::kSet);
        s.elems.push_back(T(TypeID::kVarchar));
        return s;
      }());
      for (size_t i = 0; i < opts.peers.size(); ++i) {
        std::string id(16, '\0');
        // Keeps host ids distinct: system.local ends its id in 1, so the peers start at 2.
        id[15] = static_cast<char>(i + 2);
        // A set cell is an element count followed by length-prefixed elements, here a single
        // token.
        Writer tokens;
        tokens.Int(1);
        tokens.Bytes(std::to_string(i + 1));
        t.rows.push_back({inetCell(opts.peers[i]), inetCell(opts.peers[i]),
                          std::string("datacenter1"), std::string("rack1"), id, tokens.Take()});
      }
    } else if (name == "system.local") {
      col("key", T(TypeID::kVarchar));
      col("cluster_name", T(TypeID::kVarchar));
      col("data_center", T(TypeID::kVarchar));
      col("rack", T(TypeID::kVarchar));
      col("release_version", T(TypeID::kVarchar));
      col("cql_version", T(TypeID::kVarchar));
      col("partitioner", T(TypeID::kVarchar));
      col("host_id", T(TypeID::kUUID));
      col("schema_version", T(TypeID::kUUID));
      col("rpc_address", T(TypeID::kInet));
      col("broadcast_address", T(TypeID::kInet));
      col("listen_address", T(TypeID::kInet));
      TypeInfo set = T(TypeID::kSet);
      set.elems.push_back(T(TypeID::kVarchar));
      col("tokens", set);
      Writer tokens;
      tokens.Int(1);
      tokens.Bytes("0");
      std::string id(16, '\0');
      id[15] = 1;
      std::string ip = inetCell(opts.listen);
      t.rows.push_back({std::string("local"), std::string("fake"), std::string("datacenter1"),
                        std::string("rack1"), std::string("4.0.0"), std::string("3.4.5"),
                        std::string("org.apache.cassandra.dht.Murmur3Partitioner"), id, id, ip, ip,
                        ip, tokens.Take()});
    }
    return t;
  }

  // Encodes the rows from `from` up to, but not including, from + count. The range must lie within
  // the table, which selectRows ensures.
  static std::string rowsBody(const std::string& name, const Table& t, size_t from, size_t count,
                              bool more) {
    Writer w;
    w.Int(static_cast<int32_t>(ResultKind::kRows));
    RowsMetadata m;
    size_t dot = name.find('.');
    for (const Column& c : t.columns) {
      m.columns.push_back(ColumnSpec{name.substr(0, dot), name.substr(dot + 1), c.name, c.type});
    }
    if (more) {
      // The paging state is the index of the next row as a 4-byte integer: after rows 0 and 1 it
      // holds 2, and selectRows reads it back to continue there. Without it the client takes this
      // page as the last.
      Writer ps;
      ps.Int(static_cast<int32_t>(from + count));
      m.paging_state = ps.Take();
    }
    WriteRowsMetadata(w, m);
    w.Int(static_cast<int32_t>(count));
    for (size_t i = from; i < from + count; ++i) {
      for (const BoundValue& cell : t.rows[i]) {
        if (cell) {
          w.Bytes(*cell);
        } else {
          w.NullBytes();
        }
      }
    }
    return w.Take();
  }

  // The answer to a SELECT: the whole table, a page at a time.
  std::pair<Opcode, std::string> selectRows(const Statement& s, const QueryParams& p) {
    Table t;
    if (s.table.rfind("system", 0) == 0) {
      t = systemTable(s.table);
    } else {
      std::lock_guard<std::mutex> l(mu);
      auto it = tables.find(s.table);
      if (it == tables.end()) {
        return {Opcode::kError, errorBody(invalid("unconfigured table " + s.table))};
      }
      // Copied, so the lock is free again while the answer is encoded.
      t = it->second;
    }
    size_t from = 0;
    if (p.paging_state && p.paging_state->size() == 4) {
      Reader r(*p.paging_state);
      from = static_cast<size_t>(r.Int().value_or(0));
    }
    // A state past the end, or a negative one made huge by the cast, yields an empty last page
    // instead of reading outside the rows.
    from = std::min(from, t.rows.size());
    size_t count = t.rows.size() - from;
    bool more = false;
    // With 5 rows and a page size of 2, pages start at 0, 2 and 4, and the last has one row and no
    // state. An exact fit is not "more", and a page size of 0 sends everything that is left.
    if (p.page_size > 0 && count > static_cast<size_t>(p.page_size)) {
      count = static_cast<size_t>(p.page_size);
      more = true;
    }
    return {Opcode::kResult, rowsBody(s.table, t, from, count, more)};
  }

  // The bind markers of an insert, or its error.
  std::optional<ServerError> markers(const Statement& s, std::vector<ColumnSpec>* out) {
    std::lock_guard<std::mutex> l(mu);
    auto it = tables.find(s.table);
    if (it == tables.end()) return invalid("unconfigured table " + s.table);
    size_t dot = s.table.find('.');
    // Cassandra, too, reports the single marker of a JSON insert as a text column named [json].
    if (s.json) {
      out->push_back(ColumnSpec{s.table.substr(0, dot), s.table.substr(dot + 1), "[json]",
                                T(TypeID::kVarchar)});
      return std::nullopt;
    }
    // The markers follow the order of the statement's column list, not the table's, since the
    // client binds its values by position.
    for (const std::string& c : s.columns) {
      auto col = std::find_if(it->second.columns.begin(), it->second.columns.end(),
                              [&c](const Column& x) { return x.name == c; });
      if (col == it->second.columns.end()) return invalid("Undefined column name " + c);
      out->push_back(ColumnSpec{s.table.substr(0, dot), s.table.substr(dot + 1), c, col->type});
    }
    return std::nullopt;
  }

  // Appends one row after checking the statement and the number of values. There is no primary
  // key, so inserting the same key twice leaves two rows. The call to markers comes before the
  // lock is taken here because it locks the same mutex.
  std::optional<ServerError> insert(const Statement& s, const std::vector<BoundValue>& values) {
    std::vector<ColumnSpec> m;
    if (std::optional<ServerError> e = markers(s, &m)) return e;
    if (values.size() != m.size()) {
      return invalid("There were " + std::to_string(m.size()) + " markers(?) in CQL but " +
                     std::to_string(values.size()) + " bound variables");
    }
    std::lock_guard<std::mutex> l(mu);
    Table& t = tables[s.table];
    // Columns the statement does not name stay null.
    std::vector<BoundValue> row(t.columns.size());
    if (s.json) {
      // The document goes unparsed into the first column and the others stay null, so a test finds
      // the JSON text in cell 0.
      row.assign(1, values.empty() ? BoundValue() : values[0]);
      row.resize(t.columns.size());
    } else {
      for (size_t i = 0; i < s.columns.size(); ++i) {
        for (size_t c = 0; c < t.columns.size(); ++c) {
          if (t.columns[c].name == s.columns[i]) row[c] = values[i];
        }
      }
    }
    t.rows.push_back(std::move(row));
    return std::nullopt;
  }

  // One request's answer; nothing when it is left unanswered.
  std::optional<std::pair<Opcode, std::string>> handle(const Frame& f) {
    Reader r(f.body);
    switch (f.opcode) {
      case Opcode::kOptions: {
        // Two keys, each with a list of values. The empty COMPRESSION list offers the client no
        // algorithm.
        Writer w;
        w.Short(2);
        w.String("CQL_VERSION");
        w.StringList({"3.4.5"});
        w.String("COMPRESSION");
        w.StringList({});
        return std::make_pair(Opcode::kSupported, w.Take());
      }
      case Opcode::kStartup: {
        record(recOf(Opcode::kStartup));
        // Without a configured user the handshake ends here; with one, the client is asked for
        // credentials and answers with AUTH_RESPONSE.
        if (opts.user.empty()) return std::make_pair(Opcode::kReady, std::string());
        Writer w;
        w.String("org.apache.cassandra.auth.PasswordAuthenticator");
        return std::make_pair(Opcode::kAuthenticate, w.Take());
      }
      case Opcode::kAuthResponse: {
        Recorded rec = recOf(Opcode::kAuthResponse);
        Result<std::optional<std::string_view>> token = r.Bytes();
        // The SASL PLAIN token: an empty identity, the user and the password, parted by zero
        // bytes. User "a" with password "b" is 00 61 00 62.
        std::string want = std::string(1, '\0') + opts.user + '\0' + opts.password;
        rec.query = token.ok() && *token ? std::string(**token) : "";
        record(rec);
        if (rec.query == want) {
          Writer w;
          w.NullBytes();
          return std::make_pair(Opcode::kAuthSuccess, w.Take());
        }
        ServerError e;
        e.code = kErrBadCredentials;
        e.message = "Provided username and/or password are incorrect";
        return std::make_pair(Opcode::kError, errorBody(e));
      }
      case Opcode::kRegister:
        return std::make_pair(Opcode::kReady, std::string());
      case Opcode::kQuery:
        return query(r);
      case Opcode::kPrepare:
        return prepare(r);
      case Opcode::kExecute:
        return execute(r);
      case Opcode::kBatch:
        return batch(r);
      default: {
        ServerError e;
        e.code = 0x000A;
        e.message = "unsupported opcode";
        return std::make_pair(Opcode::kError, errorBody(e));
      }
    }
  }

  // Reads the parameters in the order the protocol fixes, each present only if its flag is set. A
  // field of no interest, such as the serial consistency behind 0x10, must still be consumed, or
  // those after it would be read from the wrong offset.
  static Result<QueryParams> readParams(Reader& r) {
    QueryParams p;
    VT_ASSIGN_OR_RETURN(uint16_t cl, r.Short());
    p.consistency = static_cast<Consistency>(cl);
    VT_ASSIGN_OR_RETURN(uint8_t flags, r.Byte());
    if (flags & 0x01) {
      VT_ASSIGN_OR_RETURN(uint16_t n, r.Short());
      for (uint16_t i = 0; i < n; ++i) {
        // Names of named values are read and dropped, so values are matched by position.
        if (flags & 0x40) VT_RETURN_IF_ERROR(r.String().error());
        VT_ASSIGN_OR_RETURN(std::optional<std::string_view> v, r.Bytes());
        p.values.push_back(v ? BoundValue(std::string(*v)) : BoundValue());
      }
    }
    p.skip_metadata = flags & 0x02;
    if (flags & 0x04) {
      VT_ASSIGN_OR_RETURN(p.page_size, r.Int());
    }
    if (flags & 0x08) {
      VT_ASSIGN_OR_RETURN(std::optional<std::string_view> ps, r.Bytes());
      if (ps) p.paging_state = std::string(*ps);
    }
    if (flags & 0x10) VT_RETURN_IF_ERROR(r.Short().error());
    if (flags & 0x20) {
      VT_ASSIGN_OR_RETURN(p.timestamp, r.Long());
    }
    return p;
  }

  // The answer to a body that cannot be decoded; the connection stays open for further requests.
  static std::pair<Opcode, std::string> protocolError(const std::string& msg) {
    ServerError e;
    e.code = 0x000A;
    e.message = msg;
    return {Opcode::kError, errorBody(e)};
  }

  bool isSilent() {
    std::lock_guard<std::mutex> l(mu);
    return silent;
  }

  // Takes a stall asked for by StallNext for the answer being made.
  void takeStall() {
    std::lock_guard<std::mutex> l(mu);
    // Moved rather than just read, so one StallNext cuts one answer. It is serveOn that clears
    // stall_this, once it has cut that answer.
    stall_this = stall_next;
    stall_next = false;
  }

  // Recording comes first, so the log also shows requests that are then left unanswered or
  // refused. Reads of system tables are logged too but skip silence, stalls and failures; a
  // session's peer lookup thus neither hangs nor uses up a failure meant for a data request.
  std::optional<std::pair<Opcode, std::string>> query(Reader& r) {
    Result<std::string_view> text = r.LongString();
    if (!text.ok()) return protocolError(text.error().message());
    Result<QueryParams> p = readParams(r);
    if (!p.ok()) return protocolError(p.error().message());
    Statement s = parse(std::string(*text));
    bool user = s.table.rfind("system", 0) != 0;
    Recorded rec = recOf(Opcode::kQuery, s.text, p->consistency);
    rec.values.push_back(p->values);
    rec.page_size = p->page_size;
    rec.paging_state = p->paging_state.has_value();
    rec.timestamp = p->timestamp.has_value();
    record(rec);
    if (user && isSilent()) return std::nullopt;
    if (user) takeStall();
    if (user) {
      if (std::optional<ServerError> e = takeFailure()) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    if (s.select) return selectRows(s, *p);
    std::string low = lower(trim(s.text));
    // The keyspace is echoed back but not remembered, so later statements must still name their
    // tables in full.
    if (low.rfind("use ", 0) == 0) {
      Writer w;
      w.Int(static_cast<int32_t>(ResultKind::kSetKeyspace));
      w.String(trim(s.text.substr(4)));
      return std::make_pair(Opcode::kResult, w.Take());
    }
    if (s.insert) {
      if (std::optional<ServerError> e = insert(s, p->values)) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    // Statements that are neither reads nor inserts, such as CREATE or DELETE, succeed without
    // changing anything.
    return std::make_pair(Opcode::kResult, voidBody());
  }

  // Gives the statement an id and describes its markers, which only an INSERT has here. Silence,
  // stalls and queued failures do not touch PREPARE; they wait for the EXECUTE or BATCH that
  // follows.
  std::optional<std::pair<Opcode, std::string>> prepare(Reader& r) {
    Result<std::string_view> text = r.LongString();
    if (!text.ok()) return protocolError(text.error().message());
    Statement s = parse(std::string(*text));
    record(recOf(Opcode::kPrepare, s.text));
    std::vector<ColumnSpec> bind;
    if (s.insert) {
      if (std::optional<ServerError> e = markers(s, &bind)) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& kv : prepared) {
        if (kv.second.text == s.text) id = kv.first;
      }
      if (id.empty()) {
        // The same text has the same id on every server, as a cluster's nodes agree on it.
        char hex[17];
        // A 64-bit hash prints as 16 hex digits, which with the terminator fill the 17 bytes.
        snprintf(hex, sizeof(hex), "%016zx", std::hash<std::string>()(s.text));
        id = hex;
        prepared[id] = s;
      }
    }
    Writer w;
    w.Int(static_cast<int32_t>(ResultKind::kPrepared));
    w.ShortBytes(id);
    // The flag says that keyspace and table follow once for all markers, which holds because an
    // INSERT names one table. Without markers both the flag and the names are left out.
    w.Int(bind.empty() ? 0 : 0x01);  // global table spec
    w.Int(static_cast<int32_t>(bind.size()));
    w.Int(0);  // partition key indexes
    if (!bind.empty()) {
      w.String(bind[0].keyspace);
      w.String(bind[0].table);
    }
    for (const ColumnSpec& c : bind) {
      w.String(c.name);
      w.Option(c.type);
    }
    // The second metadata block describes result columns. It is marked absent even for a SELECT,
    // so a client has to take the columns from the rows' own metadata.
    RowsMetadata none;
    none.no_metadata = true;
    WriteRowsMetadata(w, none);
    return std::make_pair(Opcode::kResult, w.Take());
  }

  // Returns a copy, which the caller can use after the lock is released.
  std::optional<Statement> preparedStatement(std::string_view id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = prepared.find(std::string(id));
    if (it == prepared.end()) return std::nullopt;
    return it->second;
  }

  // Sends the id back with the error. A Session reacts by preparing the text again and resending
  // the request.
  static std::pair<Opcode, std::string> unpreparedError(std::string_view id) {
    ServerError e;
    e.code = kErrUnprepared;
    e.message = "Prepared query with ID " + std::string(id) + " not found";
    e.unprepared_id = id;
    return {Opcode::kError, errorBody(e)};
  }

  std::optional<std::pair<Opcode, std::string>> execute(Reader& r) {
    Result<std::string_view> id = r.ShortBytes();
    if (!id.ok()) return protocolError(id.error().message());
    Result<QueryParams> p = readParams(r);
    if (!p.ok()) return protocolError(p.error().message());
    std::optional<Statement> s = preparedStatement(*id);
    Recorded rec = recOf(Opcode::kExecute, s ? s->text : "", p->consistency);
    rec.values.push_back(p->values);
    rec.timestamp = p->timestamp.has_value();
    record(rec);
    if (isSilent()) return std::nullopt;
    takeStall();
    // Answered before takeFailure, so a queued failure is kept for the execution that follows the
    // new PREPARE. The log entry has an empty query, by which isData leaves it out.
    if (!s) return unpreparedError(*id);
    if (std::optional<ServerError> e = takeFailure()) {
      return std::make_pair(Opcode::kError, errorBody(*e));
    }
    if (s->select) return selectRows(*s, *p);
    if (s->insert) {
      if (std::optional<ServerError> e = insert(*s, p->values)) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    return std::make_pair(Opcode::kResult, voidBody());
  }

  // Reads the whole body before anything is applied. Each entry names its statement by prepared id
  // (kind 1) or by text and then lists its values; a body that ends early is a protocol error and
  // is not logged.
  std::optional<std::pair<Opcode, std::string>> batch(Reader& r) {
    Result<uint8_t> type = r.Byte();
    Result<uint16_t> n = r.Short();
    if (!type.ok() || !n.ok()) return protocolError("short batch");
    Recorded rec = recOf(Opcode::kBatch);
    rec.batch_type = static_cast<BatchType>(*type);
    std::vector<Statement> stmts;
    for (uint16_t i = 0; i < *n; ++i) {
      Result<uint8_t> kind = r.Byte();
      if (!kind.ok()) return protocolError("short batch");
      std::optional<Statement> s;
      if (*kind == 1) {
        Result<std::string_view> id = r.ShortBytes();
        if (!id.ok()) return protocolError("short batch");
        s = preparedStatement(*id);
        // Returns before the batch is logged, so a test sees just the resent one.
        if (!s) return unpreparedError(*id);
        rec.prepared_entries = true;
      } else {
        Result<std::string_view> text = r.LongString();
        if (!text.ok()) return protocolError("short batch");
        s = parse(std::string(*text));
      }
      Result<uint16_t> nv = r.Short();
      if (!nv.ok()) return protocolError("short batch");
      std::vector<BoundValue> values;
      for (uint16_t j = 0; j < *nv; ++j) {
        Result<std::optional<std::string_view>> v = r.Bytes();
        if (!v.ok()) return protocolError("short batch");
        values.push_back(*v ? BoundValue(std::string(**v)) : BoundValue());
      }
      // The first entry's text stands for the whole batch in the log, while the values of each
      // entry are kept.
      if (i == 0) rec.query = s->text;
      rec.values.push_back(std::move(values));
      stmts.push_back(std::move(*s));
    }
    Result<uint16_t> cl = r.Short();
    Result<uint8_t> flags = r.Byte();
    if (!cl.ok() || !flags.ok()) return protocolError("short batch");
    rec.consistency = static_cast<Consistency>(*cl);
    if (*flags & 0x10) (void)r.Short();
    // The timestamp comes last in the body, so its flag can be noted without reading the value.
    rec.timestamp = (*flags & 0x20) != 0;
    std::vector<std::vector<BoundValue>> values = rec.values;
    record(rec);
    if (isSilent()) return std::nullopt;
    takeStall();
    if (std::optional<ServerError> e = takeFailure()) {
      return std::make_pair(Opcode::kError, errorBody(*e));
    }
    // A logged batch applies all its statements or none: every one is checked first.
    for (size_t i = 0; i < stmts.size(); ++i) {
      std::vector<ColumnSpec> m;
      if (!stmts[i].insert) continue;
      if (std::optional<ServerError> e = markers(stmts[i], &m)) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (!stmts[i].insert) continue;
      if (std::optional<ServerError> e = insert(stmts[i], values[i])) {
        return std::make_pair(Opcode::kError, errorBody(*e));
      }
    }
    return std::make_pair(Opcode::kResult, voidBody());
  }
};

namespace {

using StatePtr = std::shared_ptr<CqlFake::State>;

// Serves one connection, plain or TLS, until a read or write fails. All connections run on the one
// thread, and handle does not suspend, so stall_this can pass from handle to this loop without a
// lock.
template <class Stream>
asio::awaitable<void> serveOn(StatePtr st, Stream& sock) {
  {
    std::lock_guard<std::mutex> l(st->mu);
    ++st->connections;
  }
  std::string in;
  std::string out;
  bool stalled = false;
  char buf[64 * 1024];
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await sock.async_read_some(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // A connection whose answer was cut off sends nothing more, but stays open.
    if (stalled) continue;
    in.append(buf, n);
    out.clear();
    // A read may bring several frames or part of one. Whole frames are taken off the front, the
    // remainder waits for more bytes, and the answers are gathered for a single write.
    while (in.size() >= kHeaderSize) {
      FrameHeader h = DecodeHeader(in.data());
      if (in.size() < kHeaderSize + h.length) break;
      Frame f;
      f.version = h.version;
      f.flags = h.flags;
      f.stream = h.stream;
      f.opcode = h.opcode;
      f.body = in.substr(kHeaderSize, h.length);
      in.erase(0, kHeaderSize + h.length);
      // A frame of another version is refused before it reaches handle, and the connection goes on
      // with the next frame.
      if (h.version != kRequestVersion) {
        ServerError e;
        e.code = 0x000A;
        e.message = "Invalid or unsupported protocol version (" + std::to_string(h.version & 0x7F) +
                    "); supported versions are (4/v4)";
        out += EncodeFrame(f.stream, Opcode::kError, errorBody(e), 0x84 & 0xFF);
        out[0] = static_cast<char>(0x80 | (h.version & 0x7F));
        continue;
      }
      std::optional<std::pair<Opcode, std::string>> resp = st->handle(f);
      // A silenced request gets no frame at all, but others on the same connection are still
      // served.
      if (!resp) continue;
      std::string frame = EncodeFrame(f.stream, resp->first, resp->second, kResponseVersion);
      if (st->stall_this) {
        st->stall_this = false;
        stalled = true;
        // Sends the full header and half the body: of a 20-byte body 10 bytes go out while the
        // header announces 20, which leaves the client waiting for the rest.
        out += frame.substr(0, kHeaderSize + (frame.size() - kHeaderSize) / 2);
        break;
      }
      out += frame;
    }
    if (!out.empty()) {
      co_await asio::async_write(sock, asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  // Both ways out of the read loop lead here, which gives back the count taken on entry.
  std::lock_guard<std::mutex> l(st->mu);
  --st->connections;
}

asio::awaitable<void> serve(StatePtr st, tcp::socket sock) {
  // Turns off Nagle's algorithm, so small answers are not held back to be joined with later ones.
  sock.set_option(tcp::no_delay(true));
  if (!st->tls) {
    co_await serveOn(st, sock);
    co_return;
  }
  // The TLS stream takes over the socket and lives in this coroutine's frame. Because serveOn is
  // awaited here, the reference it holds stays valid until it ends.
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *st->tls);
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::server,
                               asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake drops the connection before it is ever counted.
  if (ec) co_return;
  co_await serveOn(st, tls);
}

asio::awaitable<void> acceptLoop(StatePtr st) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s =
        co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Detached, so the loop can accept the next connection while this one is served.
    asio::co_spawn(*st->io, serve(st, std::move(s)), asio::detached);
  }
}

}  // namespace

CqlFake::CqlFake() : CqlFake(Options()) {}

// Binds and listens before the thread starts, so clients can connect as soon as the constructor
// returns. Unreadable certificate files, a malformed address or a port already in use make it
// throw.
CqlFake::CqlFake(Options o) : st_(std::make_shared<State>()) {
  st_->opts = std::move(o);
  listen_ = st_->opts.listen;
  if (!st_->opts.cert_file.empty()) {
    st_->tls.emplace(asio::ssl::context::tls_server);
    st_->tls->use_certificate_chain_file(st_->opts.cert_file);
    st_->tls->use_private_key_file(st_->opts.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(listen_), static_cast<unsigned short>(st_->opts.port));
  st_->acceptor.emplace(*st_->io, ep);
  // With port 0 the system picks a free one, and this is where it becomes known.
  port_ = st_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, because run returns at once when there is no work.
  asio::co_spawn(*st_->io, acceptLoop(st_), asio::detached);
  StatePtr st = st_;
  st_->thread = std::thread([st] { st->io->run(); });
}

CqlFake::~CqlFake() {
  // Stopping makes run return with coroutines still suspended. The join has to come before the
  // resets below, since the thread would otherwise still be using what they destroy.
  st_->io->stop();
  st_->thread.join();
  // The accept loop and the connections' coroutines hold the state; destroying the loop destroys
  // them with their sockets, so the state goes with this object.
  st_->acceptor.reset();
  // Comes after the acceptor's reset because an I/O object must not outlive its io_context.
  st_->io.reset();
}

// Replaces a table of the same name together with its rows.
void CqlFake::CreateTable(const std::string& name, std::vector<Column> columns) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->tables[lower(name)] = Table{std::move(columns), {}};
}

// Takes rows as given: cells must already be in wire encoding, one per column in the order given
// to CreateTable.
void CqlFake::AddRows(const std::string& name, std::vector<std::vector<BoundValue>> rows) {
  std::lock_guard<std::mutex> l(st_->mu);
  Table& t = st_->tables[lower(name)];
  for (auto& r : rows) t.rows.push_back(std::move(r));
}

// Returns a copy, so the server can go on inserting while the caller reads.
std::vector<std::vector<BoundValue>> CqlFake::Rows(const std::string& name) {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->tables[lower(name)].rows;
}

std::vector<CqlFake::Column> CqlFake::Columns(const std::string& name) {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->tables[lower(name)].columns;
}

// Adds to the failures still waiting. Two errors make the next two data requests fail and let the
// third through; a client's own retries count as requests too.
void CqlFake::FailNext(std::vector<ServerError> errs) {
  std::lock_guard<std::mutex> l(st_->mu);
  for (auto& e : errs) st_->failures.push_back(std::move(e));
}

// Applies to the next QUERY, EXECUTE or BATCH on user data that is not silenced. Its connection
// then sends nothing more, so later requests need another one.
void CqlFake::StallNext() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->stall_next = true;
}

// Requests received during the silence stay unanswered even after it is turned off; only new ones
// are served again.
void CqlFake::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->silent = silent;
}

std::vector<CqlFake::Recorded> CqlFake::Requests() {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->requests;
}

namespace {
// Tells statements on user data from the handshake, PREPARE and reads of system tables. It takes
// no lock, which lets WaitForData call it with the mutex held.
bool isData(const CqlFake::Recorded& r) {
  // An EXECUTE of an id the server does not know ran nothing.
  if (r.op == Opcode::kExecute) return !r.query.empty();
  if (r.op == Opcode::kBatch) return true;
  if (r.op != Opcode::kQuery) return false;
  return parse(r.query).table.rfind("system", 0) != 0;
}
}  // namespace

std::vector<CqlFake::Recorded> CqlFake::DataRequests() {
  std::vector<Recorded> out;
  // Requests returns a copy that lives as long as the loop, so moving entries out leaves the log
  // itself intact.
  for (Recorded& r : Requests()) {
    if (isData(r)) out.push_back(std::move(r));
  }
  return out;
}

size_t CqlFake::Connections() {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->connections;
}

// Empties the log, so WaitForData counts from zero again; tables and queued failures stay.
void CqlFake::ClearRequests() {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->requests.clear();
}

// Waits until the log holds at least n data requests or the limit passes, and returns whether it
// got there. The whole log is counted anew at each wake-up, so requests that arrived before the
// call count too and a spurious wake-up does no harm.
bool CqlFake::WaitForData(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] {
    size_t c = 0;
    for (const Recorded& r : st_->requests) c += isData(r) ? 1 : 0;
    return c >= n;
  });
}

}  // namespace morva::impl::cassandra::testing
