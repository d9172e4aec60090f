#pragma once

// An own Parquet reader and writer, free of I/O of its own: the reader works over a random-access
// source (memory, or a file read with pread), the writer builds a whole file in memory.
//
// Reader bounds (Limits): the footer, the nesting of its encoding and of the schema, the number of
// columns and the size of every page before and after decompression are capped, and every length
// and count read from the file is checked against the bytes that remain before anything is
// allocated; going over a bound fails the file with an error that names it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/parquet/format.h"
#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::parquet {

struct Limits {
  uint64_t max_footer_bytes = uint64_t{16} << 20;
  // What the footer's parsed entries may take in memory.
  uint64_t max_metadata_bytes = uint64_t{64} << 20;
  int max_thrift_depth = 64;
  size_t max_columns = 10000;
  int max_schema_depth = 64;
  uint64_t max_page_bytes = uint64_t{64} << 20;  // compressed and decompressed alike
  // What the decoded pages held at once may take (levels, values and their bytes). Pages are
  // decoded as the rows need them, so this is about one page of each column. ReadAllRows holds
  // every row at once, so there it bounds what all the pages of the file decode to.
  uint64_t max_decoded_bytes = uint64_t{1} << 30;
  // What all the pages of the file may decompress to, in all; a file read as a stream has no such
  // bound. OpenMemoryFile sets it to max_decoded_bytes: a page's values are charged at least what
  // the page decompresses to, so a file that ReadAllRows can hold never reaches it.
  uint64_t max_inflated_bytes = UINT64_MAX;
};

// A column of a schema: a group (children) or a leaf (type).
struct Column {
  std::string name;
  int32_t repetition = kRequired;
  bool group = false;
  int32_t type = kBoolean;
  int32_t type_length = 0;
  int32_t converted = -1;  // none
  int16_t logical = 0;     // the LogicalType member's field id, 0 for none
  int8_t int_bit_width = 0;
  bool int_signed = true;
  int32_t encoding = -1;  // writer: -1 for the default of the type
  std::vector<Column> children;

  // Writer helpers for the leaf kinds of the encode processor.
  bool IsString() const { return converted == kConvertedUTF8 || logical == 1; }
};

// Random access to a file's bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // n bytes at off: a view into the source, or into scratch when the bytes had to be read.
  virtual vt::core::Result<std::string_view> ReadAt(uint64_t off, size_t n,
                                                    std::string& scratch) = 0;
};

// A source over bytes in memory, which it keeps alive.
std::shared_ptr<Source> MemorySource(value::Bytes data);

class FileReader {
 public:
  ~FileReader();
  // Reads and checks the footer and schema.
  static vt::core::Result<std::unique_ptr<FileReader>> Open(std::shared_ptr<Source> src,
                                                            const Limits& limits = Limits());

  const Column& schema() const { return root_; }
  int64_t num_rows() const { return md_.num_rows; }
  const Limits& limits() const { return limits_; }
  // What every page loaded so far was charged, released or not.
  uint64_t decoded_bytes() const { return decoded_; }

  // Up to max rows, each an object keyed by the top-level columns, appended to rows. *eof is set
  // when the file has no rows left after these. An error leaves the columns at different rows,
  // so every later call returns that error again.
  vt::core::Error Read(size_t max, std::vector<value::Value>* rows, bool* eof);

  struct Leaf;
  struct ColumnData;

 private:
  FileReader() = default;
  vt::core::Error ReadRows(size_t max, std::vector<value::Value>* rows, bool* eof);
  vt::core::Error LoadRowGroup();
  vt::core::Error EndRowGroup();
  vt::core::Error StartColumn(size_t leaf, const ColumnChunk& chunk);
  // Reads pages of the column until one with values is decoded or the chunk is done.
  vt::core::Error LoadPage(size_t leaf);
  // Makes sure the column has an entry at its cursor when the chunk has one.
  vt::core::Error Fill(size_t leaf, bool* has);
  void Compact(ColumnData& cd);

  std::shared_ptr<Source> src_;
  Limits limits_;
  FileMetaData md_;
  Column root_;
  std::vector<Leaf> leaves_;
  size_t next_group_ = 0;
  int64_t rows_left_ = 0;
  std::vector<ColumnData> data_;
  uint64_t held_ = 0;       // charged for the pages in memory
  uint64_t decoded_ = 0;    // charged for every page loaded
  uint64_t inflated_ = 0;   // what every page loaded decompressed to
  vt::core::Error failed_;  // the error that ended reading
};

// The in-memory file bound of the processors and the mapping method.
inline constexpr uint64_t kMaxMemoryFileBytes = uint64_t{256} << 20;

// Opens a file held in memory, refusing one above kMaxMemoryFileBytes; its pages may decompress
// to at most limits.max_decoded_bytes in all.
vt::core::Result<std::unique_ptr<FileReader>> OpenMemoryFile(const value::Bytes& file,
                                                             const Limits& limits = Limits());
// Appends every remaining row, taking `step` rows at a time; fails once the pages read for them
// and the rows' own objects were charged more than limits().max_decoded_bytes in all.
vt::core::Error ReadAllRows(FileReader& r, size_t step, std::vector<value::Value>* rows);

struct WriteOptions {
  int32_t codec = kUncompressed;
  std::string created_by = "vellumtide morva";
};

// A whole file of the rows (objects) under the root group's columns. A value that does not suit
// its column, a required column without a value or a repeated column given something other
// than an array fails with an error naming the column.
vt::core::Result<std::string> WriteFile(const Column& root, const std::vector<value::Value>& rows,
                                        const WriteOptions& opts);

}  // namespace morva::impl::parquet
