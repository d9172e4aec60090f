/*
 * Encodes and decodes CQL native protocol messages in memory, with no I/O of its own. Writer
 * appends big-endian values to a buffer, and the body builders combine its calls into request
 * bodies that EncodeFrame puts behind a header. For incoming data, DecodeHeader reads the header,
 * PayloadOf skips the optional prefixes of the body, and DecodeResult or DecodeError walks the
 * rest with a Reader. Reader checks the remaining bytes before it moves, so a truncated body ends
 * in an error. Its string results are views into the input, which must outlive them.
 */
#include "morva/internal/impl/cassandra/protocol.h"

#include <algorithm>
#include <cctype>

#include "pkg/core/sprintf.h"

namespace morva::impl::cassandra {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

// Bounds the recursion of Reader::Option. A list level costs just two bytes on the wire, so
// without a limit a 10,000-byte body could nest some 5,000 levels deep and exhaust the stack.
constexpr int kMaxTypeDepth = 32;

// Serves both directions, name to level in ParseConsistency and level to name in ConsistencyName,
// so a new level needs one entry here.
const std::pair<const char*, Consistency> kLevels[] = {
    {"ANY", Consistency::kAny},
    {"ONE", Consistency::kOne},
    {"TWO", Consistency::kTwo},
    {"THREE", Consistency::kThree},
    {"QUORUM", Consistency::kQuorum},
    {"ALL", Consistency::kAll},
    {"LOCAL_QUORUM", Consistency::kLocalQuorum},
    {"EACH_QUORUM", Consistency::kEachQuorum},
    {"SERIAL", Consistency::kSerial},
    {"LOCAL_SERIAL", Consistency::kLocalSerial},
    {"LOCAL_ONE", Consistency::kLocalOne},
};

Error shortRead(const char* what) { return Errorf("cql: body ends inside a %s", what); }

// Carries the whole decoded server error inside a general Error, so that AsServerError can give
// callers back the code and details and not just the text.
struct serverErrorPayload final : ServerError {
  explicit serverErrorPayload(ServerError e) : ServerError(std::move(e)) {}
};

// Writes the parameter block shared by QUERY and EXECUTE. The flags byte goes ahead of the
// optional fields and tells the receiver which of them follow, so each condition below must match
// its flag and the order must stay fixed. One bound value with metadata skipped and a page size of
// 100 gives 0x01 | 0x02 | 0x04 = 0x07. Skipping metadata has a flag but no field.
void writeParams(Writer& w, const QueryParams& p) {
  w.Short(static_cast<uint16_t>(p.consistency));
  uint8_t flags = 0;
  if (!p.values.empty()) flags |= 0x01;
  if (p.skip_metadata) flags |= 0x02;
  if (p.page_size > 0) flags |= 0x04;
  if (p.paging_state) flags |= 0x08;
  if (p.timestamp) flags |= 0x20;
  w.Byte(flags);
  if (!p.values.empty()) {
    w.Short(static_cast<uint16_t>(p.values.size()));
    for (const BoundValue& v : p.values) {
      // An unset optional is sent as CQL null, which differs from a set but empty value of length
      // zero.
      if (v) {
        w.Bytes(*v);
      } else {
        w.NullBytes();
      }
    }
  }
  if (p.page_size > 0) w.Int(p.page_size);
  if (p.paging_state) w.Bytes(*p.paging_state);
  if (p.timestamp) w.Long(*p.timestamp);
}

// Starts from a copy of g. With global set, the keyspace and table were sent once ahead of the
// columns, and reading them again here would consume the column's name and type instead.
Result<ColumnSpec> readColumn(Reader& r, bool global, const ColumnSpec& g) {
  ColumnSpec c = g;
  if (!global) {
    VT_ASSIGN_OR_RETURN(std::string_view ks, r.String());
    VT_ASSIGN_OR_RETURN(std::string_view t, r.String());
    c.keyspace = ks;
    c.table = t;
  }
  VT_ASSIGN_OR_RETURN(std::string_view name, r.String());
  c.name = name;
  VT_ASSIGN_OR_RETURN(c.type, r.Option());
  return c;
}

Result<std::vector<ColumnSpec>> readColumns(Reader& r, int32_t flags, int32_t count) {
  // Tested before the casts to size_t below, where a negative count would turn into a huge one.
  if (count < 0) return Error("cql: negative column count");
  ColumnSpec g;
  bool global = (flags & 0x01) != 0;
  if (global) {
    VT_ASSIGN_OR_RETURN(std::string_view ks, r.String());
    VT_ASSIGN_OR_RETURN(std::string_view t, r.String());
    g.keyspace = ks;
    g.table = t;
  }
  // Each column takes at least its name's length and its type id.
  if (static_cast<size_t>(count) > r.left() / 4) return shortRead("column list");
  std::vector<ColumnSpec> cols;
  cols.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    VT_ASSIGN_OR_RETURN(ColumnSpec c, readColumn(r, global, g));
    cols.push_back(std::move(c));
  }
  return cols;
}

}  // namespace

// Ignores case, so "local_one" matches LOCAL_ONE. The error quotes the name as the caller gave it.
Result<Consistency> ParseConsistency(std::string_view name) {
  std::string up(name);
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // and a plain char may be negative.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [n, level] : kLevels) {
    if (up == n) return level;
  }
  return Errorf("invalid consistency %q", name);
}

std::string ConsistencyName(Consistency c) {
  for (const auto& [n, level] : kLevels) {
    if (level == c) return n;
  }
  // Errorf serves merely as a formatter here: a level of 255 missing from the table yields the
  // text "0x00ff".
  return Errorf("0x%04x", static_cast<unsigned>(c)).message();
}

Error ServerErrorValue(ServerError e) {
  // The text is copied before e is moved into the payload on the next line.
  std::string text = e.message;
  auto p = std::make_shared<serverErrorPayload>(std::move(e));
  return Error::WithPayload(std::move(text), std::move(p));
}

const ServerError* AsServerError(const Error& err) { return vt::core::As<ServerError>(err); }

// Builds the CQL spelling by recursion, such as "map<int, list<varchar>>". Collections need their
// element types filled in, as at() throws when one is missing. A user-defined type prints as
// keyspace.name and a custom type as its own text.
std::string TypeName(const TypeInfo& t) {
  switch (t.id) {
    case TypeID::kCustom:
      return t.custom;
    case TypeID::kAscii:
      return "ascii";
    case TypeID::kBigint:
      return "bigint";
    case TypeID::kBlob:
      return "blob";
    case TypeID::kBoolean:
      return "boolean";
    case TypeID::kCounter:
      return "counter";
    case TypeID::kDecimal:
      return "decimal";
    case TypeID::kDouble:
      return "double";
    case TypeID::kFloat:
      return "float";
    case TypeID::kInt:
      return "int";
    case TypeID::kTimestamp:
      return "timestamp";
    case TypeID::kUUID:
      return "uuid";
    case TypeID::kVarchar:
      return "varchar";
    case TypeID::kVarint:
      return "varint";
    case TypeID::kTimeUUID:
      return "timeuuid";
    case TypeID::kInet:
      return "inet";
    case TypeID::kDate:
      return "date";
    case TypeID::kTime:
      return "time";
    case TypeID::kSmallint:
      return "smallint";
    case TypeID::kTinyint:
      return "tinyint";
    case TypeID::kDuration:
      return "duration";
    case TypeID::kList:
      return "list<" + TypeName(t.elems.at(0)) + ">";
    case TypeID::kSet:
      return "set<" + TypeName(t.elems.at(0)) + ">";
    case TypeID::kMap:
      return "map<" + TypeName(t.elems.at(0)) + ", " + TypeName(t.elems.at(1)) + ">";
    case TypeID::kUDT:
      return t.keyspace + "." + t.custom;
    case TypeID::kTuple: {
      std::string s = "tuple<";
      for (size_t i = 0; i < t.elems.size(); ++i) s += (i ? ", " : "") + TypeName(t.elems[i]);
      return s + ">";
    }
  }
  return "unknown";
}

// Reads nine bytes at p, which the caller must have available. Bytes pass through uint8_t first,
// since a negative char would smear its sign over the shifted fields. The stream id is signed:
// bytes 0xff 0xff give -1. The length is returned unchecked.
FrameHeader DecodeHeader(const char* p) {
  auto u = [p](int i) { return static_cast<uint8_t>(p[i]); };
  FrameHeader h;
  h.version = u(0);
  h.flags = u(1);
  h.stream = static_cast<int16_t>((u(2) << 8) | u(3));
  h.opcode = static_cast<Opcode>(u(4));
  h.length = (uint32_t{u(5)} << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8);
  return h;
}

// Lays out the same nine header bytes that DecodeHeader reads, then the body, whose size becomes
// the length field.
std::string EncodeFrame(int16_t stream, Opcode op, std::string_view body, uint8_t version,
                        uint8_t flags) {
  Writer w;
  w.out().reserve(kHeaderSize + body.size());
  w.Byte(version);
  w.Byte(flags);
  w.Short(static_cast<uint16_t>(stream));
  w.Byte(static_cast<uint8_t>(op));
  w.Int(static_cast<int32_t>(body.size()));
  w.Raw(body);
  return w.Take();
}

// Puts the high byte first: 0x1234 becomes 0x12, 0x34.
void Writer::Short(uint16_t v) {
  out_.push_back(static_cast<char>(v >> 8));
  out_.push_back(static_cast<char>(v));
}

// Shifts an unsigned copy so that negative numbers keep their two's complement bytes; -1 becomes
// four 0xff bytes.
void Writer::Int(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
  out_.append(b, 4);
}

void Writer::Long(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  Int(static_cast<int32_t>(u >> 32));
  Int(static_cast<int32_t>(u));
}

// The length prefix has two bytes, so callers must keep s within 65,535 bytes; longer text such as
// a query goes through LongString.
void Writer::String(std::string_view s) {
  Short(static_cast<uint16_t>(s.size()));
  out_.append(s);
}

void Writer::LongString(std::string_view s) {
  Int(static_cast<int32_t>(s.size()));
  out_.append(s);
}

// An empty view is written as length 0, which Reader::Bytes tells apart from the negative length
// of a null.
void Writer::Bytes(std::string_view b) {
  Int(static_cast<int32_t>(b.size()));
  out_.append(b);
}

void Writer::ShortBytes(std::string_view b) { String(b); }

void Writer::StringMap(const std::vector<std::pair<std::string, std::string>>& m) {
  Short(static_cast<uint16_t>(m.size()));
  for (const auto& [k, v] : m) {
    String(k);
    String(v);
  }
}

void Writer::StringList(const std::vector<std::string>& l) {
  Short(static_cast<uint16_t>(l.size()));
  for (const std::string& s : l) String(s);
}

// Writes the type id followed by whatever that type needs: element types for collections, a name
// for custom types, nothing for simple ones. Reader::Option parses this layout, so the two must
// change together.
void Writer::Option(const TypeInfo& t) {
  Short(static_cast<uint16_t>(t.id));
  switch (t.id) {
    case TypeID::kCustom:
      String(t.custom);
      break;
    case TypeID::kList:
    case TypeID::kSet:
      Option(t.elems.at(0));
      break;
    case TypeID::kMap:
      Option(t.elems.at(0));
      Option(t.elems.at(1));
      break;
    case TypeID::kUDT:
      String(t.keyspace);
      String(t.custom);
      Short(static_cast<uint16_t>(t.elems.size()));
      // fields and elems run in parallel: fields[i] names the member whose type is elems[i].
      for (size_t i = 0; i < t.elems.size(); ++i) {
        String(t.fields.at(i));
        Option(t.elems[i]);
      }
      break;
    case TypeID::kTuple:
      Short(static_cast<uint16_t>(t.elems.size()));
      for (const TypeInfo& e : t.elems) Option(e);
      break;
    default:
      break;
  }
}

// Compares n with the bytes left instead of adding it to pos_, so a huge length cannot overflow
// the test. On failure the position stays where it was.
Result<std::string_view> Reader::Take(size_t n) {
  if (n > left()) return shortRead("value");
  std::string_view v = in_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<uint8_t> Reader::Byte() {
  if (left() < 1) return shortRead("byte");
  return static_cast<uint8_t>(in_[pos_++]);
}

Result<uint16_t> Reader::Short() {
  if (left() < 2) return shortRead("short");
  uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(in_[pos_]) << 8) |
                                     static_cast<uint8_t>(in_[pos_ + 1]));
  pos_ += 2;
  return v;
}

Result<int32_t> Reader::Int() {
  if (left() < 4) return shortRead("int");
  // Collects the bytes in an unsigned value, where shifting is well defined, and converts to
  // signed at the end: four 0xff bytes give -1.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_ + i]);
  pos_ += 4;
  return static_cast<int32_t>(v);
}

Result<int64_t> Reader::Long() {
  if (left() < 8) return shortRead("long");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_ + i]);
  pos_ += 8;
  return static_cast<int64_t>(v);
}

Result<std::string_view> Reader::String() {
  VT_ASSIGN_OR_RETURN(uint16_t n, Short());
  return Take(n);
}

Result<std::string_view> Reader::LongString() {
  VT_ASSIGN_OR_RETURN(int32_t n, Int());
  // Unlike in Bytes, a negative length has no meaning as null here, and cast to size_t it would
  // become enormous.
  if (n < 0) return Error("cql: negative long string length");
  return Take(static_cast<size_t>(n));
}

Result<std::optional<std::string_view>> Reader::Bytes() {
  VT_ASSIGN_OR_RETURN(int32_t n, Int());
  // A negative length stands for null and yields an empty optional; length 0 yields a present,
  // empty view.
  if (n < 0) return std::optional<std::string_view>();
  VT_ASSIGN_OR_RETURN(std::string_view v, Take(static_cast<size_t>(n)));
  return std::optional<std::string_view>(v);
}

Result<std::string_view> Reader::ShortBytes() { return String(); }

Result<std::vector<std::pair<std::string, std::string>>> Reader::StringMap() {
  VT_ASSIGN_OR_RETURN(uint16_t n, Short());
  std::vector<std::pair<std::string, std::string>> m;
  // The count is not trusted for a reservation; if it promises more entries than the body holds,
  // the next String fails and ends the loop.
  for (uint16_t i = 0; i < n; ++i) {
    VT_ASSIGN_OR_RETURN(std::string_view k, String());
    VT_ASSIGN_OR_RETURN(std::string_view v, String());
    m.emplace_back(std::string(k), std::string(v));
  }
  return m;
}

Result<std::vector<std::string>> Reader::StringList() {
  VT_ASSIGN_OR_RETURN(uint16_t n, Short());
  std::vector<std::string> l;
  for (uint16_t i = 0; i < n; ++i) {
    VT_ASSIGN_OR_RETURN(std::string_view s, String());
    l.emplace_back(s);
  }
  return l;
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> Reader::StringMultimap() {
  VT_ASSIGN_OR_RETURN(uint16_t n, Short());
  std::vector<std::pair<std::string, std::vector<std::string>>> m;
  for (uint16_t i = 0; i < n; ++i) {
    VT_ASSIGN_OR_RETURN(std::string_view k, String());
    VT_ASSIGN_OR_RETURN(std::vector<std::string> v, StringList());
    m.emplace_back(std::string(k), std::move(v));
  }
  return m;
}

// Reads a type id and, by recursion, its nested types. Each level passes depth + 1, so the check
// on entry stops runaway nesting before any more bytes are read.
Result<TypeInfo> Reader::Option(int depth) {
  if (depth > kMaxTypeDepth) return Error("cql: type nested too deeply");
  VT_ASSIGN_OR_RETURN(uint16_t id, Short());
  TypeInfo t;
  t.id = static_cast<TypeID>(id);
  switch (t.id) {
    case TypeID::kCustom: {
      VT_ASSIGN_OR_RETURN(std::string_view c, String());
      t.custom = c;
      break;
    }
    case TypeID::kList:
    case TypeID::kSet: {
      VT_ASSIGN_OR_RETURN(TypeInfo e, Option(depth + 1));
      t.elems.push_back(std::move(e));
      break;
    }
    case TypeID::kMap: {
      VT_ASSIGN_OR_RETURN(TypeInfo k, Option(depth + 1));
      VT_ASSIGN_OR_RETURN(TypeInfo v, Option(depth + 1));
      t.elems.push_back(std::move(k));
      t.elems.push_back(std::move(v));
      break;
    }
    case TypeID::kUDT: {
      VT_ASSIGN_OR_RETURN(std::string_view ks, String());
      VT_ASSIGN_OR_RETURN(std::string_view name, String());
      t.keyspace = ks;
      t.custom = name;
      VT_ASSIGN_OR_RETURN(uint16_t n, Short());
      for (uint16_t i = 0; i < n; ++i) {
        // Each member is its name followed by its type, and both lists grow together so that their
        // indexes stay matched.
        VT_ASSIGN_OR_RETURN(std::string_view f, String());
        VT_ASSIGN_OR_RETURN(TypeInfo e, Option(depth + 1));
        t.fields.emplace_back(f);
        t.elems.push_back(std::move(e));
      }
      break;
    }
    case TypeID::kTuple: {
      VT_ASSIGN_OR_RETURN(uint16_t n, Short());
      for (uint16_t i = 0; i < n; ++i) {
        VT_ASSIGN_OR_RETURN(TypeInfo e, Option(depth + 1));
        t.elems.push_back(std::move(e));
      }
      break;
    }
    // Simple types consist of the id alone.
    case TypeID::kAscii:
    case TypeID::kBigint:
    case TypeID::kBlob:
    case TypeID::kBoolean:
    case TypeID::kCounter:
    case TypeID::kDecimal:
    case TypeID::kDouble:
    case TypeID::kFloat:
    case TypeID::kInt:
    case TypeID::kTimestamp:
    case TypeID::kUUID:
    case TypeID::kVarchar:
    case TypeID::kVarint:
    case TypeID::kTimeUUID:
    case TypeID::kInet:
    case TypeID::kDate:
    case TypeID::kTime:
    case TypeID::kSmallint:
    case TypeID::kTinyint:
    case TypeID::kDuration:
      break;
    default:
      // An unknown id cannot be skipped, because how many bytes belong to it is not known and
      // everything after it would be misread.
      return Errorf("cql: unknown column type 0x%04x", unsigned{id});
  }
  return t;
}

std::string StartupBody(const std::vector<std::pair<std::string, std::string>>& options) {
  Writer w;
  w.StringMap(options);
  return w.Take();
}

// Builds the SASL PLAIN token: an empty authorization identity, a zero byte, the user, a zero
// byte, the password. User "ab" with password "c" gives 5 bytes, the 2 + 2 + 1 reserved below.
std::string AuthResponseBody(std::string_view user, std::string_view password) {
  std::string token;
  token.reserve(2 + user.size() + password.size());
  // Appended as a character, since a "\0" literal given to append would count as an empty string.
  token.push_back('\0');
  token.append(user);
  token.push_back('\0');
  token.append(password);
  Writer w;
  w.Bytes(token);
  return w.Take();
}

std::string QueryBody(std::string_view query, const QueryParams& p) {
  Writer w;
  w.LongString(query);
  writeParams(w, p);
  return w.Take();
}

std::string PrepareBody(std::string_view query) {
  Writer w;
  w.LongString(query);
  return w.Take();
}

std::string ExecuteBody(std::string_view id, const QueryParams& p) {
  Writer w;
  // The prepared id has a two-byte length, whereas the query text in QueryBody has a four-byte
  // one.
  w.ShortBytes(id);
  writeParams(w, p);
  return w.Take();
}

// A batch does not use writeParams: its entries come first, and consistency, flags and timestamp
// follow once for the whole batch.
std::string BatchBody(BatchType type, const std::vector<BatchEntry>& entries,
                      Consistency consistency, std::optional<int64_t> timestamp) {
  Writer w;
  w.Byte(static_cast<uint8_t>(type));
  w.Short(static_cast<uint16_t>(entries.size()));
  for (const BatchEntry& e : entries) {
    // This byte tells the receiver how to read what follows: 1 for a prepared id with a short
    // length, 0 for query text with a long one.
    w.Byte(e.prepared ? 1 : 0);
    if (e.prepared) {
      w.ShortBytes(e.query_or_id);
    } else {
      w.LongString(e.query_or_id);
    }
    // The value count is written even when it is zero, as no flag announces the values here.
    w.Short(static_cast<uint16_t>(e.values.size()));
    for (const BoundValue& v : e.values) {
      if (v) {
        w.Bytes(*v);
      } else {
        w.NullBytes();
      }
    }
  }
  w.Short(static_cast<uint16_t>(consistency));
  w.Byte(timestamp ? 0x20 : 0);
  if (timestamp) w.Long(*timestamp);
  return w.Take();
}

// Returns the message proper as a view into f.body, so the frame must outlive it. Header flags
// announce up to three prefixes, which are skipped in wire order: a 16-byte tracing id, the
// warnings, then the custom payload map. A 100-byte body with just the tracing flag yields its
// last 84 bytes.
Result<std::string_view> PayloadOf(const Frame& f) {
  if (f.flags & 0x01) return Error("cql: compressed frame without compression agreed");
  Reader r(f.body);
  if (f.flags & 0x02) VT_RETURN_IF_ERROR(r.Take(16).error());
  if (f.flags & 0x08) VT_RETURN_IF_ERROR(r.StringList().error());
  if (f.flags & 0x04) {
    VT_ASSIGN_OR_RETURN(uint16_t n, r.Short());
    for (uint16_t i = 0; i < n; ++i) {
      VT_RETURN_IF_ERROR(r.String().error());
      // Payload values may be null, which Bytes accepts; the result is dropped because just the
      // new position matters.
      VT_RETURN_IF_ERROR(r.Bytes().error());
    }
  }
  return std::string_view(f.body).substr(f.body.size() - r.left());
}

// Reads the code and message, then the extra fields for the codes that have them here. For other
// codes any remaining bytes are left unread, so such an error still decodes with its code and
// text.
Result<ServerError> DecodeError(std::string_view body) {
  Reader r(body);
  ServerError e;
  VT_ASSIGN_OR_RETURN(e.code, r.Int());
  VT_ASSIGN_OR_RETURN(std::string_view msg, r.String());
  e.message = msg;
  if (e.code == kErrUnavailable) {
    VT_ASSIGN_OR_RETURN(uint16_t cl, r.Short());
    e.consistency = static_cast<Consistency>(cl);
    VT_ASSIGN_OR_RETURN(e.required, r.Int());
    VT_ASSIGN_OR_RETURN(e.alive, r.Int());
  } else if (e.code == kErrWriteTimeout || e.code == kErrReadTimeout) {
    VT_ASSIGN_OR_RETURN(uint16_t cl, r.Short());
    e.consistency = static_cast<Consistency>(cl);
    VT_ASSIGN_OR_RETURN(e.received, r.Int());
    VT_ASSIGN_OR_RETURN(e.blockfor, r.Int());
    // Both time-outs share the fields above; just the write time-out goes on with the kind of
    // write.
    if (e.code == kErrWriteTimeout) {
      VT_ASSIGN_OR_RETURN(std::string_view wt, r.String());
      e.write_type = wt;
    }
  } else if (e.code == kErrUnprepared) {
    VT_ASSIGN_OR_RETURN(std::string_view id, r.ShortBytes());
    e.unprepared_id = id;
  }
  return e;
}

Error ErrorOfBody(std::string_view body) {
  Result<ServerError> e = DecodeError(body);
  // A body that cannot be decoded still produces an error, but one without a ServerError payload.
  if (!e.ok()) return Errorf("cql: malformed error response: %v", e.error().message());
  return ServerErrorValue(std::move(*e));
}

// Writes what ReadRowsMetadata reads. The 0x01 flag for a shared keyspace and table is left clear,
// so each column carries its own. The column count is written even when the column details are
// left out.
void WriteRowsMetadata(Writer& w, const RowsMetadata& m) {
  int32_t flags = 0;
  if (m.paging_state) flags |= 0x02;
  if (m.no_metadata) flags |= 0x04;
  w.Int(flags);
  w.Int(static_cast<int32_t>(m.columns.size()));
  // The paging state comes before the columns and also goes out when no_metadata ends the method
  // on the next line.
  if (m.paging_state) w.Bytes(*m.paging_state);
  if (m.no_metadata) return;
  for (const ColumnSpec& c : m.columns) {
    w.String(c.keyspace);
    w.String(c.table);
    w.String(c.name);
    w.Option(c.type);
  }
}

Result<RowsMetadata> ReadRowsMetadata(Reader& r) {
  RowsMetadata m;
  VT_ASSIGN_OR_RETURN(int32_t flags, r.Int());
  VT_ASSIGN_OR_RETURN(int32_t count, r.Int());
  if (flags & 0x02) {
    VT_ASSIGN_OR_RETURN(std::optional<std::string_view> ps, r.Bytes());
    if (ps) m.paging_state = std::string(*ps);
  }
  if (flags & 0x04) {
    m.no_metadata = true;
    if (count < 0) return Error("cql: negative column count");
    // The columns become empty placeholders so that DecodeResult still knows the row width. No
    // column data backs this count, so it is capped at 65,536 to bound the allocation.
    m.columns.resize(static_cast<size_t>(std::min(count, 1 << 16)));
    return m;
  }
  VT_ASSIGN_OR_RETURN(m.columns, readColumns(r, flags, count));
  return m;
}

// Resembles the rows metadata but has a partition key count and key indexes between the column
// count and the columns.
Result<std::vector<ColumnSpec>> ReadPreparedMetadata(Reader& r) {
  VT_ASSIGN_OR_RETURN(int32_t flags, r.Int());
  VT_ASSIGN_OR_RETURN(int32_t count, r.Int());
  VT_ASSIGN_OR_RETURN(int32_t pk, r.Int());
  if (pk < 0) return Error("cql: negative partition key count");
  // The two-byte key indexes are read just to reach the columns. An inflated count ends in a short
  // read once the body runs out.
  for (int32_t i = 0; i < pk; ++i) VT_RETURN_IF_ERROR(r.Short().error());
  return readColumns(r, flags, count);
}

// Reads the result kind and then that kind's fields. A schema change returns with its kind alone,
// leaving its details unread.
Result<QueryResult> DecodeResult(std::string_view body) {
  Reader r(body);
  QueryResult res;
  VT_ASSIGN_OR_RETURN(int32_t kind, r.Int());
  res.kind = static_cast<ResultKind>(kind);
  switch (res.kind) {
    case ResultKind::kVoid:
      return res;
    case ResultKind::kSetKeyspace: {
      VT_ASSIGN_OR_RETURN(std::string_view ks, r.String());
      res.keyspace = ks;
      return res;
    }
    case ResultKind::kSchemaChange:
      return res;
    case ResultKind::kPrepared: {
      VT_ASSIGN_OR_RETURN(std::string_view id, r.ShortBytes());
      res.prepared.id = id;
      // The order is fixed by the wire: the metadata of the bind values first, then that of the
      // result columns.
      VT_ASSIGN_OR_RETURN(res.prepared.bind, ReadPreparedMetadata(r));
      VT_ASSIGN_OR_RETURN(res.prepared.result, ReadRowsMetadata(r));
      return res;
    }
    case ResultKind::kRows: {
      VT_ASSIGN_OR_RETURN(res.rows.meta, ReadRowsMetadata(r));
      VT_ASSIGN_OR_RETURN(int32_t count, r.Int());
      if (count < 0) return Error("cql: negative row count");
      // With 3 columns and 100 bytes left, 100 / 4 / 3 allows at most 8 rows. Dividing the bytes
      // avoids multiplying an unchecked count, and the product used for reserve below is then
      // bounded as well.
      size_t cols = res.rows.meta.columns.size();
      // Every cell takes at least its 4-byte length: the count is bounded by the bytes present.
      // Rows without columns would take no bytes at all; they are counted as one cell each so
      // that a few bytes cannot announce billions of them.
      if (static_cast<size_t>(count) > r.left() / 4 / std::max<size_t>(cols, 1)) {
        return shortRead("row");
      }
      res.rows.count = static_cast<size_t>(count);
      res.rows.cells.reserve(res.rows.count * cols);
      // Cells are stored flat, row after row: with 3 columns, column 1 of row 2 sits at index 2 *
      // 3 + 1 = 7. A null cell stays an empty optional.
      for (size_t i = 0; i < res.rows.count * cols; ++i) {
        VT_ASSIGN_OR_RETURN(std::optional<std::string_view> cell, r.Bytes());
        res.rows.cells.push_back(cell);
      }
      return res;
    }
  }
  // Reached by kinds that match no case, since the cast to ResultKind accepts any number.
  return Errorf("cql: unknown result kind %d", kind);
}

}  // namespace morva::impl::cassandra
