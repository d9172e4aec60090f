#pragma once

// The CQL native protocol, version 4: frames, the notations of the bodies and the requests and
// responses the client speaks. Pure encoding and decoding, without sockets.
//
// A frame is a 9-byte header followed by its body:
//
//   version  1 byte   0x04 for a request, 0x84 for a response
//   flags    1 byte   0x01 compression (never asked for), 0x02 tracing, 0x04 custom payload,
//                     0x08 warnings
//   stream   2 bytes  signed, big-endian; a response carries its request's stream
//   opcode   1 byte
//   length   4 bytes  big-endian length of the body
//
// Body notations, all big-endian: [int] 4 bytes, [long] 8 bytes, [short] 2 bytes unsigned,
// [string] a [short] length and UTF-8 bytes, [long string] an [int] length and bytes, [bytes] an
// [int] length (negative for null) and bytes, [short bytes] a [short] length and bytes,
// [string map] a [short] count of [string] pairs, [option] a [short] type id and, for custom and
// composite types, their parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::cassandra {

inline constexpr uint8_t kRequestVersion = 0x04;
inline constexpr uint8_t kResponseVersion = 0x84;
inline constexpr size_t kHeaderSize = 9;
// The protocol's ceiling on a frame body.
inline constexpr uint32_t kMaxFrameBody = 256u << 20;
// Statements in one BATCH request (its count is a [short]).
inline constexpr size_t kMaxBatchStatements = 65535;

enum class Opcode : uint8_t {
  kError = 0x00,
  kStartup = 0x01,
  kReady = 0x02,
  kAuthenticate = 0x03,
  kOptions = 0x05,
  kSupported = 0x06,
  kQuery = 0x07,
  kResult = 0x08,
  kPrepare = 0x09,
  kExecute = 0x0A,
  kRegister = 0x0B,
  kEvent = 0x0C,
  kBatch = 0x0D,
  kAuthChallenge = 0x0E,
  kAuthResponse = 0x0F,
  kAuthSuccess = 0x10,
};

enum class Consistency : uint16_t {
  kAny = 0x0000,
  kOne = 0x0001,
  kTwo = 0x0002,
  kThree = 0x0003,
  kQuorum = 0x0004,
  kAll = 0x0005,
  kLocalQuorum = 0x0006,
  kEachQuorum = 0x0007,
  kSerial = 0x0008,
  kLocalSerial = 0x0009,
  kLocalOne = 0x000A,
};
// The level of one of the names ANY ... LOCAL_ONE, without regard to case.
vt::core::Result<Consistency> ParseConsistency(std::string_view name);
std::string ConsistencyName(Consistency c);

enum class BatchType : uint8_t { kLogged = 0, kUnlogged = 1, kCounter = 2 };

// Error codes of ERROR bodies that the client reads further.
inline constexpr int32_t kErrUnavailable = 0x1000;
inline constexpr int32_t kErrWriteTimeout = 0x1100;
inline constexpr int32_t kErrReadTimeout = 0x1200;
inline constexpr int32_t kErrBadCredentials = 0x0100;
inline constexpr int32_t kErrInvalid = 0x2200;
inline constexpr int32_t kErrUnprepared = 0x2500;

// An ERROR response; the error values the client returns carry it (AsServerError).
struct ServerError : vt::core::ErrorPayload {
  int32_t code = 0;
  std::string message;
  Consistency consistency = Consistency::kAny;
  int32_t required = 0;  // Unavailable
  int32_t alive = 0;     // Unavailable
  int32_t received = 0;  // Write_timeout, Read_timeout
  int32_t blockfor = 0;  // Write_timeout, Read_timeout
  std::string write_type;
  std::string unprepared_id;
};
vt::core::Error ServerErrorValue(ServerError e);
const ServerError* AsServerError(const vt::core::Error& err);

// Column types.
enum class TypeID : uint16_t {
  kCustom = 0x0000,
  kAscii = 0x0001,
  kBigint = 0x0002,
  kBlob = 0x0003,
  kBoolean = 0x0004,
  kCounter = 0x0005,
  kDecimal = 0x0006,
  kDouble = 0x0007,
  kFloat = 0x0008,
  kInt = 0x0009,
  kTimestamp = 0x000B,
  kUUID = 0x000C,
  kVarchar = 0x000D,
  kVarint = 0x000E,
  kTimeUUID = 0x000F,
  kInet = 0x0010,
  kDate = 0x0011,
  kTime = 0x0012,
  kSmallint = 0x0013,
  kTinyint = 0x0014,
  kDuration = 0x0015,
  kList = 0x0020,
  kMap = 0x0021,
  kSet = 0x0022,
  kUDT = 0x0030,
  kTuple = 0x0031,
};

struct TypeInfo {
  TypeID id = TypeID::kBlob;
  std::string custom;               // class name of a custom type; UDT name
  std::string keyspace;             // UDT keyspace
  std::vector<TypeInfo> elems;      // list/set: 1, map: 2, tuple: n, udt: n
  std::vector<std::string> fields;  // udt field names
};
std::string TypeName(const TypeInfo& t);

struct ColumnSpec {
  std::string keyspace, table, name;
  TypeInfo type;
};

// One frame as read off the wire.
struct Frame {
  uint8_t version = 0;
  uint8_t flags = 0;
  int16_t stream = 0;
  Opcode opcode = Opcode::kError;
  std::string body;
};
struct FrameHeader {
  uint8_t version = 0;
  uint8_t flags = 0;
  int16_t stream = 0;
  Opcode opcode = Opcode::kError;
  uint32_t length = 0;
};
// Reads the 9 header bytes at p.
FrameHeader DecodeHeader(const char* p);
// The request frame for a body.
std::string EncodeFrame(int16_t stream, Opcode op, std::string_view body,
                        uint8_t version = kRequestVersion, uint8_t flags = 0);

// Writes the notations.
class Writer {
 public:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Short(uint16_t v);
  void Int(int32_t v);
  void Long(int64_t v);
  void String(std::string_view s);
  void LongString(std::string_view s);
  void Bytes(std::string_view b);
  void NullBytes() { Int(-1); }
  void ShortBytes(std::string_view b);
  void StringMap(const std::vector<std::pair<std::string, std::string>>& m);
  void StringList(const std::vector<std::string>& l);
  void Option(const TypeInfo& t);
  void Raw(std::string_view b) { out_.append(b); }
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads the notations; every read checks the bytes left and fails once they run short.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  vt::core::Result<uint8_t> Byte();
  vt::core::Result<uint16_t> Short();
  vt::core::Result<int32_t> Int();
  vt::core::Result<int64_t> Long();
  vt::core::Result<std::string_view> String();
  vt::core::Result<std::string_view> LongString();
  // Null as nothing.
  vt::core::Result<std::optional<std::string_view>> Bytes();
  vt::core::Result<std::string_view> ShortBytes();
  vt::core::Result<std::vector<std::pair<std::string, std::string>>> StringMap();
  vt::core::Result<std::vector<std::string>> StringList();
  vt::core::Result<std::vector<std::pair<std::string, std::vector<std::string>>>> StringMultimap();
  vt::core::Result<TypeInfo> Option(int depth = 0);
  vt::core::Result<std::string_view> Take(size_t n);
  size_t left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// A value already encoded for its bind marker, or null.
using BoundValue = std::optional<std::string>;

// The query parameters of QUERY and EXECUTE.
struct QueryParams {
  Consistency consistency = Consistency::kQuorum;
  std::vector<BoundValue> values;
  bool skip_metadata = false;
  int32_t page_size = 0;  // 0: no paging asked for
  std::optional<std::string> paging_state;
  std::optional<int64_t> timestamp;  // microseconds since the epoch
};

std::string StartupBody(const std::vector<std::pair<std::string, std::string>>& options);
// The PasswordAuthenticator token: NUL, user, NUL, password.
std::string AuthResponseBody(std::string_view user, std::string_view password);
std::string QueryBody(std::string_view query, const QueryParams& p);
std::string PrepareBody(std::string_view query);
std::string ExecuteBody(std::string_view id, const QueryParams& p);

struct BatchEntry {
  // A prepared id when `prepared`, else the query text.
  bool prepared = false;
  std::string query_or_id;
  std::vector<BoundValue> values;
};
std::string BatchBody(BatchType type, const std::vector<BatchEntry>& entries,
                      Consistency consistency, std::optional<int64_t> timestamp);

// The body after the optional tracing id, warnings and custom payload its flags announce.
vt::core::Result<std::string_view> PayloadOf(const Frame& f);

// An ERROR body.
vt::core::Result<ServerError> DecodeError(std::string_view body);
// The error value of an ERROR body (or of a body that does not decode).
vt::core::Error ErrorOfBody(std::string_view body);

enum class ResultKind : int32_t {
  kVoid = 1,
  kRows = 2,
  kSetKeyspace = 3,
  kPrepared = 4,
  kSchemaChange = 5,
};

struct RowsMetadata {
  std::vector<ColumnSpec> columns;
  std::optional<std::string> paging_state;
  bool no_metadata = false;
};

struct Rows {
  RowsMetadata meta;
  // Cells row by row, meta.columns.size() per row (nullopt for null); views into the body.
  std::vector<std::optional<std::string_view>> cells;
  size_t count = 0;
};

struct Prepared {
  std::string id;
  std::vector<ColumnSpec> bind;  // the bind markers
  RowsMetadata result;
};

struct QueryResult {
  ResultKind kind = ResultKind::kVoid;
  Rows rows;
  Prepared prepared;
  std::string keyspace;
};
// A RESULT body; rows keep views into `body`, which must outlive them.
vt::core::Result<QueryResult> DecodeResult(std::string_view body);

// The rows metadata and prepared metadata, for the server side.
void WriteRowsMetadata(Writer& w, const RowsMetadata& m);
vt::core::Result<RowsMetadata> ReadRowsMetadata(Reader& r);
vt::core::Result<std::vector<ColumnSpec>> ReadPreparedMetadata(Reader& r);

}  // namespace morva::impl::cassandra
