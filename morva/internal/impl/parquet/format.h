#pragma once

// The file's metadata structures (footer, schema elements, column chunks, page headers), the
// enumerations of the format, and their reading from and writing to the compact protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::parquet {

enum PhysicalType : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};

enum Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

enum Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRLE = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRLEDictionary = 8,
  kByteStreamSplit = 9,
};

enum Codec : int32_t {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLzo = 3,
  kBrotli = 4,
  kLz4Hadoop = 5,
  kZstd = 6,
  kLz4Raw = 7,
};

enum PageType : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

// Converted types the reader and writer look at.
inline constexpr int32_t kConvertedUTF8 = 0;
inline constexpr int32_t kConvertedList = 3;
inline constexpr int32_t kConvertedInt32 = 17;
inline constexpr int32_t kConvertedInt64 = 18;

std::string EncodingName(int32_t e);
std::string CodecName(int32_t c);

struct SchemaElement {
  std::optional<int32_t> type;
  int32_t type_length = 0;
  std::optional<int32_t> repetition;
  std::string name;
  int32_t num_children = 0;
  std::optional<int32_t> converted_type;
  // Logical type: the union member's field id (1 STRING, 10 INTEGER, ...), 0 for none.
  int16_t logical = 0;
  int8_t int_bit_width = 0;  // INTEGER
  bool int_signed = true;
};

struct ColumnMetaData {
  int32_t type = 0;
  std::vector<int32_t> encodings;
  std::vector<std::string> path;
  int32_t codec = 0;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  int64_t file_offset = 0;
  bool has_meta = false;
  bool external = false;  // file_path set: the chunk lies in another file
  ColumnMetaData meta;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
};

struct FileMetaData {
  int32_t version = 1;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::string created_by;
};

struct PageHeader {
  int32_t type = 0;
  int32_t uncompressed_size = 0;
  int32_t compressed_size = 0;
  // Data page (v1 and v2) and dictionary page fields.
  int32_t num_values = 0;
  int32_t encoding = 0;
  int32_t def_encoding = kRLE;
  int32_t rep_encoding = kRLE;
  int32_t num_nulls = 0;      // v2
  int32_t num_rows = 0;       // v2
  int32_t def_length = 0;     // v2
  int32_t rep_length = 0;     // v2
  bool is_compressed = true;  // v2
  bool has_data = false, has_dict = false, has_v2 = false;
};

// The entries of the metadata (schema elements, row groups, column chunks and what they list) may
// take at most max_bytes in memory: a footer of one-byte entries would otherwise take a hundred
// times its size.
vt::core::Result<FileMetaData> ParseFileMetaData(std::string_view data, int max_depth,
                                                 uint64_t max_bytes = UINT64_MAX);
// The header and its encoded length.
vt::core::Result<PageHeader> ParsePageHeader(std::string_view data, int max_depth, size_t* length);

void WriteFileMetaData(const FileMetaData& md, std::string* out);
// A data page (v1) or dictionary page header.
void WritePageHeader(const PageHeader& h, std::string* out);

}  // namespace morva::impl::parquet
