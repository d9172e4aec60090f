/*
 * Opens a Parquet file, checks its footer and schema, then turns column pages back into row
 * values. Open flattens the schema into leaves, and each row group then gets one cursor per leaf
 * in data_. ReadRows has an Assembler walk the schema for each row; the walk asks Fill for
 * entries, and Fill drops used ones and has LoadPage decode the next page. Three counters bound
 * the work: held_ is what the current row group keeps in memory, decoded_ the running total of
 * decoded charges and inflated_ the running total of declared page sizes. After a failed Read the
 * reader stays failed.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include "morva/internal/impl/parquet/codec.h"
#include "morva/internal/impl/parquet/encoding.h"
#include "morva/internal/impl/parquet/parquet.h"
#include "morva/internal/impl/parquet/thrift.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// One primitive column. `col` points into root_, so the schema tree must not be changed or moved
// once the leaves are collected. A leaf's position in leaves_ is also its index in data_ and in
// each row group's `columns`.
struct FileReader::Leaf {
  const Column* col = nullptr;
  std::string path;
  int max_def = 0;
  int max_rep = 0;
};

// The read cursor of one leaf within the current row group. Entries and values advance separately:
// a null or an empty list takes an entry but no value, so vpos never runs ahead of pos. With
// definition levels 1,0,1 and a maximum of 1 there are three entries and two values.
struct FileReader::ColumnData {
  std::vector<uint32_t> rep, def;  // empty when the column has no such levels
  std::vector<Value> values;       // the defined values, in order
  size_t entries = 0;
  size_t pos = 0;   // the next entry
  size_t vpos = 0;  // the next value
  uint32_t Rep(size_t i) const { return rep.empty() ? 0 : rep[i]; }
  uint32_t Def(size_t i) const { return def.empty() ? 0 : def[i]; }

  // The column chunk: the file range of the pages not read yet, and the entries they hold.
  uint64_t next = 0, end = 0;
  // Entries, nulls included, in pages not loaded yet. Fill stops at zero, and EndRowGroup rejects
  // a column where some remain.
  int64_t values_left = 0;
  int32_t codec = 0;
  // Kept for the whole column chunk, since later data pages index into it. Its charge stays in
  // held_ until the row group ends, as Compact gives back page charges only.
  std::vector<Value> dict;
  bool have_dict = false;
  uint64_t dict_charge = 0;
  // The pages in memory: where each ends, and what it was charged.
  struct Page {
    size_t end_entry, end_value;
    uint64_t charge;
  };
  // Positions here count from the start of the current buffers, so Compact has to shift them
  // whenever it erases a used prefix.
  std::deque<Page> pages;
};

namespace {

// Serves reads as views into bytes it holds itself, so the scratch buffer stays untouched and a
// view is good only while the source lives.
class memorySource final : public Source {
 public:
  explicit memorySource(value::Bytes b) : b_(std::move(b)) {}
  uint64_t Size() const override { return b_.size(); }
  Result<std::string_view> ReadAt(uint64_t off, size_t n, std::string&) override {
    // Subtracting instead of testing off + n keeps a huge offset or length from wrapping around.
    // Reading zero bytes exactly at the end is allowed.
    if (off > b_.size() || n > b_.size() - off)
      return Error("parquet: read past the end of the file");
    return b_.view().substr(off, n);
  }

 private:
  value::Bytes b_;
};

uint32_t Le32(const char* p) {
  uint32_t v;
  // Copied with memcpy because lengths sit at arbitrary offsets in a page, where a direct 32-bit
  // load could be misaligned.
  std::memcpy(&v, p, 4);
  return v;
}

// Schema nodes as the assembly needs them: levels and the leaves below.
struct NodeInfo {
  int def = 0;  // the definition level at which this node is present
  int rep = 0;  // the repetition level of this node's repetitions
  size_t first_leaf = 0, end_leaf = 0;
};

}  // namespace

std::shared_ptr<Source> MemorySource(value::Bytes data) {
  return std::make_shared<memorySource>(std::move(data));
}

// Defaulted here rather than where the class is declared, because destroying the vectors of Leaf
// and ColumnData needs their full definitions, which only this point has.
FileReader::~FileReader() = default;

namespace {

// Rebuilds the column tree from the footer's flat, depth-first element list. `next` is shared by
// the whole recursion: root(2 children), a, b(1 child), c is consumed in that order and leaves
// `next` at 4.
struct SchemaBuilder {
  const std::vector<SchemaElement>& els;
  const Limits& limits;
  size_t next = 0;
  size_t leaves = 0;

  Error Build(Column* out, int depth) {
    // Checked before anything is consumed, so a hostile nesting depth ends in an error instead of
    // exhausting the stack.
    if (depth > limits.max_schema_depth) {
      return Errorf("parquet: schema nests deeper than %d levels", limits.max_schema_depth);
    }
    if (next >= els.size()) return Error("parquet: schema ends inside a group");
    const SchemaElement& el = els[next++];
    out->name = el.name;
    // A missing repetition, as the root usually has, counts as required and so adds no level.
    out->repetition = el.repetition.value_or(kRequired);
    if (out->repetition < 0 || out->repetition > 2)
      return Errorf("parquet: column %v has repetition %d", el.name, out->repetition);
    out->converted = el.converted_type.value_or(-1);
    out->logical = el.logical;
    out->int_bit_width = el.int_bit_width;
    out->int_signed = el.int_signed;
    // An element without a physical type is a group even when it claims no children.
    if (el.num_children > 0 || !el.type) {
      out->group = true;
      // Every child needs at least one element of its own, so a count above what is left cannot be
      // true. Testing it first keeps the resize below from allocating for an invented count.
      if (el.num_children < 0 || static_cast<size_t>(el.num_children) > els.size() - next) {
        return Errorf("parquet: group %v claims %d children", el.name, el.num_children);
      }
      // Sized once before the recursion, so the children's addresses stay put and leaves can point
      // at them later.
      out->children.resize(el.num_children);
      for (Column& c : out->children) VT_RETURN_IF_ERROR(Build(&c, depth + 1));
      return Error();
    }
    out->type = *el.type;
    if (out->type < kBoolean || out->type > kFixedLenByteArray) {
      return Errorf("parquet: column %v has unknown type %d", el.name, out->type);
    }
    out->type_length = el.type_length;
    // Zero is a legal width here and DecodePlain allows for it; the upper limit is 16777216 bytes
    // per value.
    if (out->type == kFixedLenByteArray && (el.type_length < 0 || el.type_length > (1 << 24))) {
      return Errorf("parquet: column %v has a fixed length of %d", el.name, el.type_length);
    }
    if (++leaves > limits.max_columns) {
      return Errorf("parquet: schema has more than %d columns", limits.max_columns);
    }
    return Error();
  }
};

// Walks depth first and adds a definition level for each optional or repeated node, and a
// repetition level for each repeated one. An optional group g holding a repeated field x gives the
// leaf "g.x" with max_def 2 and max_rep 1. Assembler::Node counts levels the same way, so the two
// must change together.
void CollectLeaves(const Column& c, std::string prefix, int def, int rep,
                   std::vector<FileReader::Leaf>* out) {
  if (c.repetition != kRequired) def++;
  if (c.repetition == kRepeated) rep++;
  std::string path = prefix.empty() ? c.name : prefix + "." + c.name;
  if (!c.group) {
    out->push_back(FileReader::Leaf{&c, path, def, rep});
    return;
  }
  for (const Column& k : c.children) CollectLeaves(k, path, def, rep, out);
}

// An integer of an INT32 or INT64 column, unsigned when the column's annotation says so.
Value IntValue(const Column& col, int64_t v) {
  // A 32-bit unsigned value still fits a signed 64-bit integer: the bits of -1 come out as
  // 4294967295 when annotated unsigned. Only the 64-bit case needs Value::Uint.
  if (col.type == kInt32) {
    bool unsig = col.converted == 13 || (col.logical == 10 && !col.int_signed);
    return unsig ? Value::Int(static_cast<uint32_t>(v)) : Value::Int(static_cast<int32_t>(v));
  }
  bool unsig = col.converted == 14 || (col.logical == 10 && !col.int_signed);
  return unsig ? Value::Uint(static_cast<uint64_t>(v)) : Value::Int(v);
}

// PLAIN values of a column's type.
Error DecodePlain(const Column& col, std::string_view data, size_t n, uint64_t* charged,
                  uint64_t budget, std::vector<Value>* out) {
  // Moves only for byte arrays, whose values vary in length. The fixed-width cases check the whole
  // run at once and index from the start of the data.
  size_t pos = 0;
  auto need = [&](size_t k) -> Error {
    // `pos` never passes the end of the data, so the subtraction cannot wrap.
    if (k > data.size() - pos)
      return Errorf("parquet: column %v: PLAIN values longer than their page", col.name);
    return Error();
  };
  switch (col.type) {
    case kBoolean:
      VT_RETURN_IF_ERROR(need((n + 7) / 8));
      // Booleans are packed lowest bit first: value 10 is bit 2 of byte 1, and ten values need two
      // bytes.
      for (size_t i = 0; i < n; i++) out->push_back(Value::Bool((data[i >> 3] >> (i & 7)) & 1));
      return Error();
    case kInt32:
      VT_RETURN_IF_ERROR(need(n * 4));
      for (size_t i = 0; i < n; i++) {
        int32_t v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        out->push_back(IntValue(col, v));
      }
      return Error();
    case kInt64:
      VT_RETURN_IF_ERROR(need(n * 8));
      for (size_t i = 0; i < n; i++) {
        int64_t v;
        std::memcpy(&v, data.data() + 8 * i, 8);
        out->push_back(IntValue(col, v));
      }
      return Error();
    case kInt96:
      VT_RETURN_IF_ERROR(need(n * 12));
      // The twelve bytes are handed on raw; no timestamp is made of them.
      for (size_t i = 0; i < n; i++)
        out->push_back(Value::ByteString(value::Bytes(data.substr(12 * i, 12))));
      return Error();
    case kFloat:
      VT_RETURN_IF_ERROR(need(n * 4));
      for (size_t i = 0; i < n; i++) {
        float v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        out->push_back(Value::Float(v));
      }
      return Error();
    case kDouble:
      VT_RETURN_IF_ERROR(need(n * 8));
      for (size_t i = 0; i < n; i++) {
        double v;
        std::memcpy(&v, data.data() + 8 * i, 8);
        out->push_back(Value::Float(v));
      }
      return Error();
    case kByteArray:
      for (size_t i = 0; i < n; i++) {
        // The length prefix has to be checked before it is read, and the length it gives before
        // the bytes are taken.
        VT_RETURN_IF_ERROR(need(4));
        uint32_t len = Le32(data.data() + pos);
        pos += 4;
        VT_RETURN_IF_ERROR(need(len));
        *charged += len;
        // Tested at each value, so an oversized page stops at the first string past the budget and
        // not after all have been built.
        if (*charged > budget)
          return Errorf("parquet: row group decodes to more than %d bytes", budget);
        out->push_back(Value::String(data.substr(pos, len)));
        pos += len;
      }
      return Error();
    case kFixedLenByteArray: {
      size_t w = col.type_length;
      // Dividing first keeps n * w from overflowing. The request for SIZE_MAX / 2 bytes cannot be
      // met, so it yields the usual "longer than their page" error. A width of zero skips this
      // test, as it would divide by zero.
      if (w != 0 && n > data.size() / w) return need(SIZE_MAX / 2);
      VT_RETURN_IF_ERROR(need(n * w));
      *charged += n * w;
      if (*charged > budget)
        return Errorf("parquet: row group decodes to more than %d bytes", budget);
      for (size_t i = 0; i < n; i++)
        out->push_back(Value::ByteString(value::Bytes(data.substr(w * i, w))));
      return Error();
    }
    default:
      return Errorf("parquet: column %v has unknown type %d", col.name, col.type);
  }
}

Error Unsupported(int32_t encoding) {
  return Errorf("parquet: encoding %v is not supported", EncodingName(encoding));
}

}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::Open(std::shared_ptr<Source> src,
                                                     const Limits& limits) {
  uint64_t size = src->Size();
  // Twelve bytes are the least a file can have: the magic at the start, the four-byte footer
  // length and the magic at the end.
  if (size < 12) return Error("parquet: not a Parquet file (too short)");
  std::string scratch;
  VT_ASSIGN_OR_RETURN(std::string_view tail, src->ReadAt(size - 8, 8, scratch));
  if (tail.substr(4) == "PARE") return Error("parquet: encrypted files are not supported");
  if (tail.substr(4) != "PAR1")
    return Error("parquet: not a Parquet file (no PAR1 magic at its end)");
  // The last eight bytes are the footer length followed by the magic, so the length is at the
  // front of the tail.
  uint32_t footer_len = Le32(tail.data());
  std::string head_scratch;
  VT_ASSIGN_OR_RETURN(std::string_view head, src->ReadAt(0, 4, head_scratch));
  if (head != "PAR1") return Error("parquet: not a Parquet file (no PAR1 magic at its start)");
  if (footer_len > limits.max_footer_bytes) {
    return Errorf("parquet: footer of %d bytes exceeds the footer bound of %d bytes", footer_len,
                  limits.max_footer_bytes);
  }
  // Leaves room for both magics and the length. A file of 100 bytes can have a footer of at most
  // 88, and the test also keeps the offset of the footer read from wrapping.
  if (footer_len > size - 12)
    return Errorf("parquet: footer of %d bytes in a file of %d bytes", footer_len, size);
  std::string footer_scratch;
  VT_ASSIGN_OR_RETURN(std::string_view footer,
                      src->ReadAt(size - 8 - footer_len, footer_len, footer_scratch));
  auto r = std::unique_ptr<FileReader>(new FileReader());
  VT_ASSIGN_OR_RETURN(
      r->md_, ParseFileMetaData(footer, limits.max_thrift_depth, limits.max_metadata_bytes));
  // The source is moved only now, since the reads above still go through `src`.
  r->src_ = std::move(src);
  r->limits_ = limits;
  if (r->md_.schema.empty()) return Error("parquet: file has no schema");
  SchemaBuilder b{r->md_.schema, limits};
  VT_RETURN_IF_ERROR(b.Build(&r->root_, 0));
  if (!r->root_.group) return Error("parquet: schema root is not a group");
  // Elements that no group claims mean that the child counts are wrong, so the tree just built
  // cannot be relied on.
  if (b.next != r->md_.schema.size()) return Error("parquet: schema elements left after the root");
  // Starts below the root, which therefore adds neither a level nor a path prefix.
  for (const Column& c : r->root_.children) CollectLeaves(c, "", 0, 0, &r->leaves_);
  int64_t total = 0;
  for (const RowGroup& g : r->md_.row_groups) {
    // Without columns no page would back the rows, so a row count alone could ask for any number
    // of empty objects.
    if (r->leaves_.empty() && g.num_rows != 0) return Error("parquet: rows without columns");
    if (g.num_rows < 0) return Error("parquet: row group with a negative row count");
    // LoadRowGroup pairs chunks with leaves by index alone, so the counts must agree.
    if (g.columns.size() != r->leaves_.size()) {
      return Errorf("parquet: row group has %d columns, the schema %d", g.columns.size(),
                    r->leaves_.size());
    }
    for (size_t i = 0; i < g.columns.size(); i++) {
      const ColumnChunk& c = g.columns[i];
      if (c.external) return Error("parquet: column chunks in other files are not supported");
      if (!c.has_meta) return Errorf("parquet: column %v has no metadata", r->leaves_[i].path);
      if (!CodecSupported(c.meta.codec)) {
        return Errorf("parquet: compression codec %v is not supported", CodecName(c.meta.codec));
      }
      // Pages are decoded by the schema's type, so a chunk that declares another type would have
      // its bytes misread.
      if (c.meta.type != r->leaves_[i].col->type) {
        return Errorf("parquet: column %v is of another type than its schema says",
                      r->leaves_[i].path);
      }
    }
    total += g.num_rows;
  }
  // The sum over the row groups replaces the footer's own count, because reading follows the row
  // groups.
  if (r->md_.num_rows != total) r->md_.num_rows = total;
  return r;
}

// Checks the chunk's byte range and sets the cursor to its first page. Nothing is read yet;
// LoadPage does that on demand.
Error FileReader::StartColumn(size_t li, const ColumnChunk& chunk) {
  const Leaf& leaf = leaves_[li];
  ColumnData& cd = data_[li];
  const ColumnMetaData& m = chunk.meta;
  int64_t start = m.data_page_offset;
  // The chunk begins at its dictionary page when that comes first. An offset of zero, or one not
  // before the data pages, is ignored.
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 &&
      *m.dictionary_page_offset < start) {
    start = *m.dictionary_page_offset;
  }
  uint64_t size = src_->Size();
  // The first four bytes are the magic, so no page can start there. Testing start < 4 first also
  // rules out negative offsets before the cast, and the size is compared with what remains so that
  // the sum cannot wrap.
  if (start < 4 || static_cast<uint64_t>(start) > size || m.total_compressed_size < 0 ||
      static_cast<uint64_t>(m.total_compressed_size) > size - start) {
    return Errorf("parquet: column %v lies outside the file", leaf.path);
  }
  if (m.num_values < 0) return Errorf("parquet: column %v has a negative value count", leaf.path);
  cd.next = start;
  cd.end = start + m.total_compressed_size;
  cd.values_left = m.num_values;
  cd.codec = m.codec;
  return Error();
}

// Drops used entries and values from the buffers and gives the charge of finished pages back to
// held_, which is what lets a row group larger than the memory bound be read page by page.
void FileReader::Compact(ColumnData& cd) {
  if (cd.pos == 0) return;
  // Level vectors are empty for columns without such levels, where erasing a prefix would run past
  // the end.
  if (!cd.rep.empty()) cd.rep.erase(cd.rep.begin(), cd.rep.begin() + cd.pos);
  if (!cd.def.empty()) cd.def.erase(cd.def.begin(), cd.def.begin() + cd.pos);
  cd.values.erase(cd.values.begin(), cd.values.begin() + cd.vpos);
  while (!cd.pages.empty() && cd.pages.front().end_entry <= cd.pos) {
    held_ -= cd.pages.front().charge;
    cd.pages.pop_front();
  }
  // Pages not finished yet keep their place relative to the shortened buffers: an end at entry 10
  // becomes 6 after 4 entries are dropped.
  for (ColumnData::Page& pg : cd.pages) {
    pg.end_entry -= cd.pos;
    pg.end_value -= cd.vpos;
  }
  cd.entries -= cd.pos;
  cd.pos = 0;
  cd.vpos = 0;
}

// Makes sure the cursor stands on an entry if the column has one left. A false `has` is no error
// here, as a repeated field may simply have ended; Assembler::Need turns it into one.
Error FileReader::Fill(size_t li, bool* has) {
  ColumnData& cd = data_[li];
  // A loop because a page may hold zero entries, in which case the next one is needed.
  while (cd.pos >= cd.entries && cd.values_left > 0) {
    Compact(cd);
    VT_RETURN_IF_ERROR(LoadPage(li));
  }
  *has = cd.pos < cd.entries;
  return Error();
}

// Decodes the column's next data page onto the end of its buffers, taking a dictionary page on the
// way if one comes first. Sizes are tested before the bytes they describe are used, and charges
// are added to the reader's counters only once decoding has succeeded.
Error FileReader::LoadPage(size_t li) {
  const Leaf& leaf = leaves_[li];
  const Column& col = *leaf.col;
  ColumnData& cd = data_[li];
  uint64_t& pos = cd.next;
  const uint64_t end = cd.end;
  std::vector<Value>& dict = cd.dict;
  bool& have_dict = cd.have_dict;
  uint64_t page_charge = 0;
  uint64_t* charged = &page_charge;
  // What this page may still use. With a bound of 100 and 70 held the budget is 30; the comparison
  // keeps it at zero instead of wrapping when the bound is already reached.
  const uint64_t budget = limits_.max_decoded_bytes > held_ ? limits_.max_decoded_bytes - held_ : 0;
  auto over = [&]() {
    return Errorf("parquet: decoded pages exceed the bound of %d bytes", limits_.max_decoded_bytes);
  };
  std::string header_scratch, page_scratch, plain;
  const uint64_t max_page = limits_.max_page_bytes;
  for (;;) {
    if (cd.values_left == 0) return Error();
    if (pos >= end) return Errorf("parquet: column %v ends before its values", leaf.path);
    // The header's length is only known once it is read: try a small window, then larger ones.
    size_t window = std::min<uint64_t>(end - pos, 256);
    PageHeader h;
    size_t hlen = 0;
    for (;;) {
      VT_ASSIGN_OR_RETURN(std::string_view hb, src_->ReadAt(pos, window, header_scratch));
      Result<PageHeader> got = ParsePageHeader(hb, limits_.max_thrift_depth, &hlen);
      if (got.ok()) {
        h = *got;
        break;
      }
      bool truncated = false;
      // Only a header cut off by the window is worth a second try with more bytes. The truncation
      // may be the error itself or one of its causes, so both are looked at.
      for (const Error& e : got.error().causes()) truncated |= e.SameAs(thrift::ErrTruncated());
      truncated |= got.error().SameAs(thrift::ErrTruncated());
      // Gives up on any other error, or once the window already covers the rest of the chunk or
      // has reached its cap.
      if (!truncated || window >= end - pos || window >= limits_.max_footer_bytes) {
        return Errorf("parquet: column %v: malformed page header: %v", leaf.path,
                      got.error().message());
      }
      // Grows fourfold, 256, 1024, 4096 and so on, up to the rest of the chunk or the footer
      // bound.
      window = std::min<uint64_t>({end - pos, window * 4, limits_.max_footer_bytes});
    }
    pos += hlen;
    // The cast turns a negative size into a huge one, which this test then rejects.
    if (static_cast<uint64_t>(h.compressed_size) > end - pos) {
      return Errorf("parquet: column %v: page of %d bytes runs past its column", leaf.path,
                    h.compressed_size);
    }
    if (static_cast<uint64_t>(h.compressed_size) > max_page ||
        static_cast<uint64_t>(h.uncompressed_size) > max_page) {
      return Errorf("parquet: column %v: page exceeds the page bound of %d bytes", leaf.path,
                    max_page);
    }
    VT_ASSIGN_OR_RETURN(std::string_view body, src_->ReadAt(pos, h.compressed_size, page_scratch));
    pos += h.compressed_size;
    // Pages of other kinds are passed over; `pos` already stands behind them, so the loop goes on
    // with the next header.
    if (h.type != kDictionaryPage && h.type != kDataPage && h.type != kDataPageV2) continue;
    // Charged before the work: a page decompresses to exactly its declared size.
    inflated_ += static_cast<uint64_t>(h.uncompressed_size);
    // This total covers the whole life of the reader and is not lowered when pages are dropped, so
    // it limits decompression work and not memory.
    if (inflated_ > limits_.max_inflated_bytes) {
      return Errorf("parquet: pages decompress to more than the bound of %d bytes",
                    limits_.max_inflated_bytes);
    }
    if (h.type == kDictionaryPage) {
      if (!h.has_dict || have_dict)
        return Errorf("parquet: column %v: unexpected dictionary page", leaf.path);
      if (h.encoding != kPlain && h.encoding != kPlainDictionary) return Unsupported(h.encoding);
      VT_RETURN_IF_ERROR(DecompressPage(cd.codec, body, h.uncompressed_size, &plain));
      // The densest values are booleans at eight to a byte, so a page of 10 bytes is refused above
      // 88 values. This stops a tiny page from claiming a huge dictionary.
      if (static_cast<uint64_t>(h.num_values) > plain.size() * 8 + 8) {
        return Errorf("parquet: column %v: dictionary of %d values in %d bytes", leaf.path,
                      h.num_values, plain.size());
      }
      *charged += static_cast<uint64_t>(h.num_values) * sizeof(Value);
      if (*charged > budget) return over();
      VT_RETURN_IF_ERROR(DecodePlain(col, plain, h.num_values, charged, budget, &dict));
      have_dict = true;
      cd.dict_charge = page_charge;
      held_ += page_charge;
      decoded_ += page_charge;
      // A dictionary brings no entries, so the caller still needs a data page. The new call works
      // out its budget again with the dictionary already in held_. It nests only once, because a
      // second dictionary page is an error.
      return LoadPage(li);
    }
    bool v2 = h.type == kDataPageV2;
    if ((v2 && !h.has_v2) || (!v2 && !h.has_data)) {
      return Errorf("parquet: column %v: data page without its header", leaf.path);
    }
    size_t n = h.num_values;
    // Keeps values_left from going negative. A negative page count converts to a huge n and fails
    // here too.
    if (n > static_cast<uint64_t>(cd.values_left)) {
      return Errorf("parquet: column %v: pages hold more values than the column", leaf.path);
    }
    *charged += n * (sizeof(Value) + 8);
    if (*charged > budget) return over();
    std::string_view rep_bytes, def_bytes, values;
    // In the first page version the levels are compressed together with the values, so the whole
    // body is decompressed before the levels are cut off its front. In the second they stand
    // uncompressed before the values, with their lengths in the page header.
    if (!v2) {
      VT_RETURN_IF_ERROR(DecompressPage(cd.codec, body, h.uncompressed_size, &plain));
      std::string_view rest = plain;
      auto take_levels = [&](int max, int32_t enc, std::string_view* out) -> Error {
        // A column with a maximum of zero stores no such levels, not even a length, so nothing may
        // be taken from the page.
        if (max == 0) return Error();
        if (enc != kRLE) return Unsupported(enc);
        if (rest.size() < 4) return Errorf("parquet: column %v: truncated levels", leaf.path);
        uint32_t len = Le32(rest.data());
        if (len > rest.size() - 4)
          return Errorf("parquet: column %v: levels longer than their page", leaf.path);
        *out = rest.substr(4, len);
        rest.remove_prefix(4 + len);
        return Error();
      };
      // The order is fixed by the format: repetition levels, then definition levels, then values.
      // Each call moves `rest` past what it took.
      VT_RETURN_IF_ERROR(take_levels(leaf.max_rep, h.rep_encoding, &rep_bytes));
      VT_RETURN_IF_ERROR(take_levels(leaf.max_def, h.def_encoding, &def_bytes));
      values = rest;
    } else {
      uint64_t lv = static_cast<uint64_t>(h.rep_length) + h.def_length;
      // Both tests matter: the first keeps the slices inside the body, the second keeps vsize from
      // wrapping below zero.
      if (lv > body.size() || lv > static_cast<uint64_t>(h.uncompressed_size)) {
        return Errorf("parquet: column %v: levels longer than their page", leaf.path);
      }
      rep_bytes = body.substr(0, h.rep_length);
      def_bytes = body.substr(h.rep_length, h.def_length);
      std::string_view vals = body.substr(lv);
      size_t vsize = h.uncompressed_size - lv;
      if (h.is_compressed && cd.codec != kUncompressed) {
        VT_RETURN_IF_ERROR(DecompressPage(cd.codec, vals, vsize, &plain));
        values = plain;
      } else {
        values = vals;
      }
    }
    if (leaf.max_rep > 0) {
      VT_RETURN_IF_ERROR(DecodeHybrid(rep_bytes, BitWidth(leaf.max_rep), n, &cd.rep));
    }
    size_t defined = n;
    if (leaf.max_def > 0) {
      size_t before = cd.def.size();
      VT_RETURN_IF_ERROR(DecodeHybrid(def_bytes, BitWidth(leaf.max_def), n, &cd.def));
      // Only entries at the maximum level have a value in the page. Levels 1,0,1 with a maximum of
      // 1 give n = 3 but defined = 2, and the decoders below must be asked for 2.
      defined = 0;
      for (size_t i = before; i < cd.def.size(); i++) {
        // The bit width can hold more than the maximum: a maximum of 2 takes two bits, which can
        // also spell 3.
        if (cd.def[i] > static_cast<uint32_t>(leaf.max_def))
          return Errorf("parquet: column %v: definition level out of range", leaf.path);
        defined += cd.def[i] == static_cast<uint32_t>(leaf.max_def);
      }
    }
    if (leaf.max_rep > 0) {
      for (size_t i = cd.rep.size() - n; i < cd.rep.size(); i++) {
        if (cd.rep[i] > static_cast<uint32_t>(leaf.max_rep))
          return Errorf("parquet: column %v: repetition level out of range", leaf.path);
      }
    }
    cd.entries += n;
    cd.values_left -= static_cast<int64_t>(n);
    switch (h.encoding) {
      case kPlain:
        VT_RETURN_IF_ERROR(DecodePlain(col, values, defined, charged, budget, &cd.values));
        break;
      case kPlainDictionary:
      case kRLEDictionary: {
        if (!have_dict)
          return Errorf("parquet: column %v: dictionary indices without a dictionary", leaf.path);
        // A page of nulls alone may leave out even the bit-width byte, so this comes before the
        // test for missing indices.
        if (defined == 0) break;
        if (values.empty())
          return Errorf("parquet: column %v: truncated dictionary indices", leaf.path);
        // The first byte gives the width of the indices; the runs start after it.
        int bw = static_cast<uint8_t>(values[0]);
        std::vector<uint32_t> idx;
        VT_RETURN_IF_ERROR(DecodeHybrid(values.substr(1), bw, defined, &idx));
        for (uint32_t i : idx) {
          if (i >= dict.size())
            return Errorf("parquet: column %v: dictionary index %d out of range", leaf.path, i);
          // Copied, not moved, since other entries may refer to the same dictionary value, while
          // the Assembler moves values out of cd.values.
          cd.values.push_back(dict[i]);
        }
        break;
      }
      case kRLE: {
        if (col.type != kBoolean) return Unsupported(h.encoding);
        // First-version pages must have a four-byte length before the run. A second-version page
        // shorter than four bytes has no room for one and is taken as a bare run.
        if (!v2 || values.size() >= 4) {
          if (values.size() < 4)
            return Errorf("parquet: column %v: truncated boolean run", leaf.path);
          uint32_t len = Le32(values.data());
          if (len > values.size() - 4)
            return Errorf("parquet: column %v: boolean run longer than its page", leaf.path);
          values = values.substr(4, len);
        }
        std::vector<uint32_t> bits;
        VT_RETURN_IF_ERROR(DecodeHybrid(values, 1, defined, &bits));
        for (uint32_t b : bits) cd.values.push_back(Value::Bool(b != 0));
        break;
      }
      case kDeltaBinaryPacked: {
        if (col.type != kInt32 && col.type != kInt64) return Unsupported(h.encoding);
        std::vector<int64_t> ints;
        size_t used = 0;
        VT_RETURN_IF_ERROR(DecodeDeltaBinary(values, defined, &ints, &used));
        // The decoded count has to match the levels exactly, or later entries would be paired with
        // the wrong values.
        if (ints.size() != defined)
          return Errorf("parquet: column %v: %d values where %d are defined", leaf.path,
                        ints.size(), defined);
        for (int64_t v : ints) cd.values.push_back(IntValue(col, v));
        break;
      }
      case kDeltaLengthByteArray: {
        if (col.type != kByteArray) return Unsupported(h.encoding);
        std::vector<std::string_view> strs;
        size_t used = 0;
        VT_RETURN_IF_ERROR(DecodeDeltaLength(values, defined, &strs, &used));
        if (strs.size() != defined)
          return Errorf("parquet: column %v: %d values where %d are defined", leaf.path,
                        strs.size(), defined);
        for (std::string_view s : strs) cd.values.push_back(Value::String(s));
        *charged += used;
        break;
      }
      case kDeltaByteArray: {
        if (col.type != kByteArray && col.type != kFixedLenByteArray)
          return Unsupported(h.encoding);
        std::vector<std::string> strs;
        VT_RETURN_IF_ERROR(DecodeDeltaByteArray(values, defined, max_page, &strs));
        if (strs.size() != defined)
          return Errorf("parquet: column %v: %d values where %d are defined", leaf.path,
                        strs.size(), defined);
        for (std::string& s : strs) {
          *charged += s.size();
          cd.values.push_back(col.type == kByteArray
                                  ? Value::String(std::move(s))
                                  : Value::ByteString(value::Bytes::Adopt(std::move(s))));
        }
        break;
      }
      default:
        return Unsupported(h.encoding);
    }
    // The delta cases add to the charge without testing it, so the page is tested once more before
    // it is accepted.
    if (*charged > budget) return over();
    // held_ falls again when Compact drops the page, while decoded_ only grows and is what
    // ReadAllRows compares with its bound.
    held_ += page_charge;
    decoded_ += page_charge;
    cd.pages.push_back(ColumnData::Page{cd.entries, cd.values.size(), page_charge});
    return Error();
  }
}

// Takes the next row group and gives each leaf a fresh cursor. data_ is resized only here, between
// rows, so references to its elements stay good while a row is assembled, even when Fill loads
// pages.
Error FileReader::LoadRowGroup() {
  const RowGroup& g = md_.row_groups[next_group_++];
  data_.clear();
  data_.resize(leaves_.size());
  held_ = 0;
  for (size_t i = 0; i < leaves_.size(); i++) VT_RETURN_IF_ERROR(StartColumn(i, g.columns[i]));
  rows_left_ = g.num_rows;
  return Error();
}

Error FileReader::EndRowGroup() {
  for (size_t i = 0; i < leaves_.size(); i++) {
    const ColumnData& cd = data_[i];
    // Entries left over after the last row, loaded or not, mean the column disagrees with the
    // group's row count, so the file is refused instead of being cut short in silence.
    if (cd.pos < cd.entries || cd.values_left > 0) {
      return Errorf("parquet: column %v holds more rows than its row group", leaves_[i].path);
    }
  }
  data_.clear();
  held_ = 0;
  return Error();
}

namespace {

// Builds the value of one node of one row from the columns' cursors (each leaf entry is used
// exactly once).
struct Assembler {
  const std::vector<FileReader::Leaf>& leaves;
  std::vector<FileReader::ColumnData>& data;
  // Loads the column's next page when its loaded entries are used up; says whether an entry
  // is there.
  std::function<Error(size_t, bool*)> fill;

  // For places where the schema demands an entry: running out of them is an inconsistency, unlike
  // at the end of a list.
  Error Need(size_t leaf) {
    bool has = false;
    VT_RETURN_IF_ERROR(fill(leaf, &has));
    return has ? Error() : Bad(leaf);
  }

  Error Bad(size_t leaf) {
    return Errorf("parquet: column %v is inconsistent with its levels", leaves[leaf].path);
  }

  // Skips the single entry each leaf under the node has for an absent node.
  Error SkipAbsent(size_t first, size_t end) {
    for (size_t l = first; l < end; l++) {
      VT_RETURN_IF_ERROR(Need(l));
      data[l].pos++;
    }
    return Error();
  }

  // Handles a node's presence and repetition, and leaves the content of one occurrence to Inner.
  // Take a repeated field with (repetition, definition) entries (0,1), (1,1), (0,0) and values 7,
  // 8. The first row reads 7, sees repetition 1 and reads 8, then stops at repetition 0, giving
  // [7,8]. The second row finds definition 0 below 1 and gives an empty array.
  Error Node(const Column& c, int def, int rep, size_t* leaf, Value* out, int depth) {
    if (depth > 200) return Error("parquet: schema too deep");
    size_t first = *leaf;
    // Leaves are numbered depth first, so those below a node form one contiguous range.
    size_t end = first + CountLeaves(c);
    int my_def = def + (c.repetition != kRequired ? 1 : 0);
    int my_rep = rep + (c.repetition == kRepeated ? 1 : 0);
    VT_RETURN_IF_ERROR(Need(first));
    FileReader::ColumnData& lead = data[first];
    // The first leaf speaks for the whole node, because an absent node leaves the same low level
    // in every leaf below it. For an optional field in an optional group, 0 means no group, 1 a
    // group with a null field and 2 a value.
    if (c.repetition != kRequired && static_cast<int>(lead.Def(lead.pos)) < my_def) {
      VT_RETURN_IF_ERROR(SkipAbsent(first, end));
      *out = c.repetition == kRepeated ? Value::MakeArray() : Value::Null();
      *leaf = end;
      return Error();
    }
    if (c.repetition == kRepeated) {
      value::Array items;
      for (;;) {
        // Every item starts again at the node's first leaf, since its leaves' cursors, not the
        // leaf index, carry the progress.
        size_t l = first;
        Value item;
        VT_RETURN_IF_ERROR(Inner(c, my_def, my_rep, &l, &item, depth));
        items.push_back(std::move(item));
        bool more = false;
        VT_RETURN_IF_ERROR(fill(first, &more));
        // After an item the lead cursor is on the next entry. A repetition level equal to this
        // node's continues the list; a lower one belongs to an outer list or a new row. Running
        // out of entries also ends the list.
        if (!more || static_cast<int>(lead.Rep(lead.pos)) != my_rep) break;
      }
      *out = Value::MakeArray(std::move(items));
      *leaf = end;
      return Error();
    }
    size_t l = first;
    VT_RETURN_IF_ERROR(Inner(c, my_def, my_rep, &l, out, depth));
    *leaf = end;
    return Error();
  }

  // A LIST-annotated group of the standard shape reads as the array of its elements: three
  // levels (a repeated group of one element field) or the older two (a repeated field).
  static bool ListShape(const Column& c) {
    return c.group && (c.converted == kConvertedList || c.logical == 3) && c.children.size() == 1 &&
           c.children[0].repetition == kRepeated;
  }
  // Tells whether the repeated group is mere wrapping. For a list `tags`, a repeated group `list`
  // with one field is unwrapped, while one named `array` or `tags_tuple` is itself the element and
  // stays an object.
  static bool ThreeLevel(const Column& list, const Column& repeated) {
    return repeated.group && repeated.children.size() == 1 && repeated.name != "array" &&
           repeated.name != list.name + "_tuple";
  }

  // Builds one present occurrence of a node: a list, a leaf value or an object. The caller has
  // already dealt with absence, so a null list never gets here, but an empty one does.
  Error Inner(const Column& c, int def, int rep, size_t* leaf, Value* out, int depth) {
    if (ListShape(c)) {
      const Column& r = c.children[0];
      Value items;
      VT_RETURN_IF_ERROR(Node(r, def, rep, leaf, &items, depth + 1));
      if (ThreeLevel(c, r) && items.is(value::Kind::kArray)) {
        const std::string& el = r.children[0].name;
        // Strips the wrapping objects: [{"element":1},{"element":null}] becomes [1,null].
        for (Value& item : items.mutable_array()) {
          const Value* e = item.is(value::Kind::kObject) ? item.Find(el) : nullptr;
          // Taken out into its own value first, because `e` points inside `item` and assigning to
          // `item` directly would destroy what it points to.
          Value unwrapped = e != nullptr ? *e : Value::Null();
          item = std::move(unwrapped);
        }
      }
      *out = std::move(items);
      return Error();
    }
    if (!c.group) {
      VT_RETURN_IF_ERROR(Need(*leaf));
      FileReader::ColumnData& cd = data[*leaf];
      if (static_cast<int>(cd.Def(cd.pos)) >= def &&
          (cd.def.empty() || static_cast<int>(cd.Def(cd.pos)) == leaves[*leaf].max_def)) {
        // Catches levels that promise more values than the pages held.
        if (cd.vpos >= cd.values.size()) return Bad(*leaf);
        *out = std::move(cd.values[cd.vpos++]);
      } else {
        *out = Value::Null();
      }
      // The entry is used up whether or not it had a value; only a defined one moves vpos.
      cd.pos++;
      (*leaf)++;
      return Error();
    }
    value::Object obj;
    for (const Column& k : c.children) {
      Value v;
      VT_RETURN_IF_ERROR(Node(k, def, rep, leaf, &v, depth + 1));
      // Of siblings with the same name the last one wins, but each still consumes its own leaves,
      // which keeps the later columns aligned.
      obj.insert_or_assign(value::Bytes(k.name), std::move(v));
    }
    *out = Value::MakeObject(std::move(obj));
    return Error();
  }

  // Must visit nodes as CollectLeaves does, since the result is used as a distance in leaves_.
  static size_t CountLeaves(const Column& c) {
    if (!c.group) return 1;
    size_t n = 0;
    for (const Column& k : c.children) n += CountLeaves(k);
    return n;
  }
};

}  // namespace

Error FileReader::Read(size_t max, std::vector<Value>* rows, bool* eof) {
  *eof = false;
  // An error can leave cursors in the middle of a row or a page half decoded, so the first one is
  // kept and returned by every later call. Rows finished before the error stay in `rows`.
  if (failed_) return failed_;
  Error err = ReadRows(max, rows, eof);
  if (err) failed_ = err;
  return err;
}

// Appends up to `max` rows, crossing row groups as needed.
Error FileReader::ReadRows(size_t max, std::vector<Value>* rows, bool* eof) {
  size_t got = 0;
  while (got < max) {
    if (rows_left_ == 0) {
      if (next_group_ >= md_.row_groups.size()) break;
      VT_RETURN_IF_ERROR(LoadRowGroup());
      // Goes back to the loop's test because the group just loaded may have no rows, in which case
      // the next one is taken.
      continue;
    }
    Assembler a{leaves_, data_, [this](size_t l, bool* has) { return Fill(l, has); }};
    value::Object obj;
    size_t leaf = 0;
    for (const Column& c : root_.children) {
      Value v;
      VT_RETURN_IF_ERROR(a.Node(c, 0, 0, &leaf, &v, 0));
      obj.insert_or_assign(value::Bytes(c.name), std::move(v));
    }
    rows->push_back(Value::MakeObject(std::move(obj)));
    got++;
    // Checked as soon as the last row is built, so leftover entries are reported by the call that
    // finishes the group.
    if (--rows_left_ == 0) VT_RETURN_IF_ERROR(EndRowGroup());
  }
  if (rows_left_ == 0) {
    // Looks past empty row groups without consuming them, so the end is reported along with the
    // last rows and not by an extra empty read.
    size_t g = next_group_;
    while (g < md_.row_groups.size() && md_.row_groups[g].num_rows == 0) g++;
    if (g >= md_.row_groups.size()) *eof = true;
  }
  return Error();
}

Result<std::unique_ptr<FileReader>> OpenMemoryFile(const value::Bytes& file, const Limits& limits) {
  if (file.size() > kMaxMemoryFileBytes) {
    return Errorf("parquet: file of %d bytes exceeds the in-memory file bound of %d bytes",
                  file.size(), kMaxMemoryFileBytes);
  }
  Limits whole = limits;
  // Reading from memory is meant to yield the whole file at once, so inflating more than may be
  // decoded is pointless; the smaller bound applies to both.
  whole.max_inflated_bytes = std::min(limits.max_inflated_bytes, limits.max_decoded_bytes);
  return FileReader::Open(MemorySource(file), whole);
}

Error ReadAllRows(FileReader& r, size_t step, std::vector<Value>* rows) {
  // Each row held is also an object of its top-level columns.
  const uint64_t row_bytes = sizeof(Value) * (1 + r.schema().children.size());
  // The caller's vector may already have rows in it; only those added here count against the
  // bound.
  const size_t first = rows->size();
  for (;;) {
    bool eof = false;
    size_t before = rows->size();
    VT_RETURN_IF_ERROR(r.Read(step, rows, &eof));
    // Tested after each step, so `step` sets how far the rows can run past the bound before it is
    // noticed. With three top-level columns a row is charged four times sizeof(Value) on top of
    // its decoded bytes.
    if (r.decoded_bytes() + (rows->size() - first) * row_bytes > r.limits().max_decoded_bytes) {
      return Errorf("parquet: the file decodes to more than the bound of %d bytes",
                    r.limits().max_decoded_bytes);
    }
    // The second test ends the loop when a read adds nothing, as with a step of zero, which would
    // otherwise repeat forever.
    if (eof || rows->size() == before) return Error();
  }
}

}  // namespace morva::impl::parquet
