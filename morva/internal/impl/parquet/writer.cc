/*
 * Writes rows into a complete parquet file held in one string. The column tree is flattened into
 * leaves in depth-first order, then Shredder walks each row and appends repetition levels,
 * definition levels and values to those leaves. Once all rows are shredded, WriteFile cuts each
 * leaf into compressed pages, collects offsets and sizes, and ends with the footer. Byte values
 * stay views into the rows until they are copied into a page, so the rows must not change
 * meanwhile.
 */
#include <cmath>
#include <cstring>

#include "morva/internal/impl/parquet/codec.h"
#include "morva/internal/impl/parquet/encoding.h"
#include "morva/internal/impl/parquet/parquet.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

// A page is closed at a row boundary once its values take this many bytes.
constexpr size_t kPageTarget = size_t{1} << 20;

// One leaf column with its shredded content. `rep` and `def` stay empty when their maximum is 0.
// The value vectors hold defined entries alone, so they can be shorter than `def`. Booleans are
// kept in `ints` as 0 or 1.
struct LeafOut {
  const Column* col;
  std::vector<std::string> path;
  int max_def = 0, max_rep = 0;
  std::vector<uint32_t> rep, def;
  // The defined values: integers and floats as 64 bits, bytes as views into the rows.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string_view> bytes;
};

// Each non-required node on the path adds one definition level, and each repeated node also adds
// one repetition level. An optional group holding a repeated leaf thus gives max_def 2 and max_rep
// 1. Leaves come out in the order Shredder's leaf index relies on.
void Collect(const Column& c, std::vector<std::string> path, int def, int rep,
             std::vector<LeafOut>* out) {
  if (c.repetition != kRequired) def++;
  if (c.repetition == kRepeated) rep++;
  path.push_back(c.name);
  if (!c.group) {
    LeafOut l;
    l.col = &c;
    l.path = path;
    l.max_def = def;
    l.max_rep = rep;
    out->push_back(std::move(l));
    return;
  }
  for (const Column& k : c.children) Collect(k, path, def, rep, out);
}

// Node uses this to find the range of leaves under a column, so it must count leaves exactly as
// Collect emits them.
size_t CountLeaves(const Column& c) {
  if (!c.group) return 1;
  size_t n = 0;
  for (const Column& k : c.children) n += CountLeaves(k);
  return n;
}

std::string TypeName(const Column& c) {
  switch (c.type) {
    case kBoolean:
      return "BOOLEAN";
    case kInt32:
      return "INT32";
    case kInt64:
      return "INT64";
    case kFloat:
      return "FLOAT";
    case kDouble:
      return "DOUBLE";
    case kByteArray:
      return c.IsString() ? "UTF8" : "BYTE_ARRAY";
    default:
      return "FIXED_LEN_BYTE_ARRAY";
  }
}

struct Shredder {
  std::vector<LeafOut>& leaves;

  Error Mismatch(const LeafOut& l, const Value& v) {
    std::string joined;
    for (const std::string& p : l.path) joined += (joined.empty() ? "" : ".") + p;
    return Errorf("cannot write %v value to %v column %v", value::ValueTypeName(v),
                  TypeName(*l.col), joined);
  }

  // Records one entry without a value in the leaves from `first` up to `end`. `def` tells how deep
  // the path was present, which lets a reader distinguish a null parent from an empty array.
  void Absent(size_t first, size_t end, uint32_t rep, uint32_t def) {
    for (size_t i = first; i < end; i++) {
      if (leaves[i].max_rep > 0) leaves[i].rep.push_back(rep);
      if (leaves[i].max_def > 0) leaves[i].def.push_back(def);
    }
  }

  // Take optional group a with repeated integer b. {a:{b:[7,8]}} gives (rep, def) pairs (0,2),
  // (1,2) and values 7, 8; {a:{b:[]}} gives (0,1); {a:null} gives (0,0). `*leaf` moves past the
  // whole subtree at once, so siblings stay aligned even if this column is missing.
  Error Node(const Column& c, const Value* v, uint32_t rep, uint32_t def, size_t* leaf) {
    size_t first = *leaf, end = first + CountLeaves(c);
    *leaf = end;
    bool missing = v == nullptr || v->is_null();
    if (c.repetition == kRepeated) {
      if (missing) {
        Absent(first, end, rep, def);
        return Error();
      }
      if (!v->is(value::Kind::kArray)) {
        return Errorf("column %v is repeated and takes an array, not %v", c.name,
                      value::ValueTypeName(*v));
      }
      const value::Array& items = v->array();
      if (items.empty()) {
        // An empty array leaves the same trace as a missing one: one entry at the parent's
        // definition level.
        Absent(first, end, rep, def);
        return Error();
      }
      // This node's repetition level: the repeated nodes above it, and itself.
      uint32_t my_rep = depth_rep_ + 1;
      for (size_t i = 0; i < items.size(); i++) {
        // Every item feeds the same leaves, so the index restarts at `first`. The first item
        // inherits the incoming level, as it may also start a new row or outer item; later ones
        // repeat at this node.
        size_t l = first;
        VT_RETURN_IF_ERROR(Inner(c, &items[i], i == 0 ? rep : my_rep, def + 1, &l));
      }
      return Error();
    }
    if (c.repetition == kOptional) {
      if (missing) {
        Absent(first, end, rep, def);
        return Error();
      }
      size_t l = first;
      return Inner(c, v, rep, def + 1, &l);
    }
    // A required column adds no definition level, so absence could not be recorded.
    if (missing) return Errorf("required column %v has no value", c.name);
    size_t l = first;
    return Inner(c, v, rep, def, &l);
  }

  // The repeated nodes above the one being shredded.
  uint32_t depth_rep_ = 0;

  // Raises `depth_rep_` while inside a repeated node and lowers it on error too. With repeated x
  // holding repeated y, x:[{y:[1,2]},{y:[3]}] gets repetition levels 0, 2, 1 for y.
  Error Inner(const Column& c, const Value* v, uint32_t rep, uint32_t def, size_t* leaf) {
    bool repeated = c.repetition == kRepeated;
    if (repeated) depth_rep_++;
    Error err = InnerBody(c, v, rep, def, leaf);
    if (repeated) depth_rep_--;
    return err;
  }

  Error InnerBody(const Column& c, const Value* v, uint32_t rep, uint32_t def, size_t* leaf) {
    if (!c.group) {
      LeafOut& l = leaves[(*leaf)++];
      if (v->is_null()) {
        // An item of a repeated leaf may not be null unless the leaf allows it.
        return Errorf("column %v has a null item", c.name);
      }
      VT_RETURN_IF_ERROR(Put(l, *v));
      if (l.max_rep > 0) l.rep.push_back(rep);
      if (l.max_def > 0) l.def.push_back(def);
      return Error();
    }
    if (!v->is(value::Kind::kObject)) {
      return Errorf("column %v is a group and takes an object, not %v", c.name,
                    value::ValueTypeName(*v));
    }
    // Walks the schema, not the object, so each child column gets its entry; a field missing from
    // the object arrives in Node as null.
    for (const Column& k : c.children) {
      const Value* child = v->Find(k.name);
      VT_RETURN_IF_ERROR(Node(k, child, rep, def, leaf));
    }
    return Error();
  }

  // Appends the value to the vector that Values later reads for the same column type. It runs
  // before the levels are pushed, so a refused value adds no level for this leaf.
  Error Put(LeafOut& l, const Value& v) {
    const Column& c = *l.col;
    switch (c.type) {
      case kBoolean:
        if (!v.is(value::Kind::kBool)) return Mismatch(l, v);
        l.ints.push_back(v.bool_value() ? 1 : 0);
        return Error();
      case kInt32:
      case kInt64: {
        int64_t i;
        if (v.is(value::Kind::kInt)) {
          i = v.int_value();
        } else if (v.is(value::Kind::kUint)) {
          // Both columns are signed: an unsigned value above their range would wrap.
          if (v.uint_value() > static_cast<uint64_t>(INT64_MAX)) {
            return Errorf("value %d does not fit the %v column %v", v.uint_value(), TypeName(c),
                          c.name);
          }
          i = static_cast<int64_t>(v.uint_value());
        } else {
          return Mismatch(l, v);
        }
        if (c.type == kInt32 && (i < INT32_MIN || i > INT32_MAX)) {
          return Errorf("value %d does not fit the INT32 column %v", i, c.name);
        }
        l.ints.push_back(i);
        return Error();
      }
      case kFloat:
      case kDouble:
        if (!v.is(value::Kind::kFloat)) return Mismatch(l, v);
        // From half a unit above the largest float on, the nearest float is an infinity.
        if (c.type == kFloat && std::isfinite(v.float_value()) &&
            std::fabs(v.float_value()) >= 0x1.ffffffp+127) {
          return Errorf("value %v does not fit the FLOAT column %v", v.float_value(), c.name);
        }
        l.floats.push_back(v.float_value());
        return Error();
      case kByteArray:
        if (!v.is(value::Kind::kString) && !v.is(value::Kind::kBytes)) return Mismatch(l, v);
        // Stores a view, not a copy; the bytes belong to the row.
        l.bytes.push_back(v.str().view());
        return Error();
      default:
        return Mismatch(l, v);
    }
  }
};

void PutLe32(uint32_t v, std::string* out) {
  char b[4];
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}

// Writes one page's slice of levels as a 4-byte length followed by the hybrid encoding. A maximum
// of 0 writes nothing, because a reader derives from the schema that no levels exist.
void Levels(const std::vector<uint32_t>& all, size_t from, size_t to, int max, std::string* out) {
  if (max == 0) return;
  std::vector<uint32_t> part(all.begin() + from, all.begin() + to);
  std::string enc;
  EncodeHybrid(part, BitWidth(max), &enc);
  PutLe32(static_cast<uint32_t>(enc.size()), out);
  out->append(enc);
}

int32_t ValueEncoding(const Column& c) {
  if (c.encoding >= 0) return c.encoding;
  return c.type == kByteArray ? kDeltaLengthByteArray : kPlain;
}

// Encodes values `from` up to `to`, which index defined values and not level entries. The default
// case has nothing to write, since Put refuses those types.
void Values(const LeafOut& l, size_t from, size_t to, int32_t enc, std::string* out) {
  const Column& c = *l.col;
  switch (c.type) {
    case kBoolean: {
      size_t start = out->size();
      // One bit per value, lowest bit first, rounded up to whole bytes: true, false, true becomes
      // 0x05. Bits count from `from`, so a page starts on a fresh byte.
      out->append((to - from + 7) / 8, '\0');
      for (size_t i = from; i < to; i++) {
        if (l.ints[i])
          (*out)[start + ((i - from) >> 3)] |= static_cast<char>(1 << ((i - from) & 7));
      }
      return;
    }
    case kInt32:
      for (size_t i = from; i < to; i++) PutLe32(static_cast<uint32_t>(l.ints[i]), out);
      return;
    case kInt64:
      for (size_t i = from; i < to; i++) out->append(reinterpret_cast<const char*>(&l.ints[i]), 8);
      return;
    case kFloat:
      for (size_t i = from; i < to; i++) {
        float f = static_cast<float>(l.floats[i]);
        out->append(reinterpret_cast<const char*>(&f), 4);
      }
      return;
    case kDouble:
      for (size_t i = from; i < to; i++)
        out->append(reinterpret_cast<const char*>(&l.floats[i]), 8);
      return;
    case kByteArray:
      // All lengths come first as one delta-encoded block, then the bytes back to back; the other
      // form puts a 4-byte length before each value.
      if (enc == kDeltaLengthByteArray) {
        std::vector<int64_t> lens;
        lens.reserve(to - from);
        for (size_t i = from; i < to; i++) lens.push_back(static_cast<int64_t>(l.bytes[i].size()));
        EncodeDeltaBinary(lens, out);
        for (size_t i = from; i < to; i++) out->append(l.bytes[i]);
      } else {
        for (size_t i = from; i < to; i++) {
          PutLe32(static_cast<uint32_t>(l.bytes[i].size()), out);
          out->append(l.bytes[i]);
        }
      }
      return;
    default:
      return;
  }
}

// An estimate used to decide where pages end. A boolean counts as a whole byte although it is
// stored as a bit.
size_t ValueBytes(const LeafOut& l, size_t i) {
  switch (l.col->type) {
    case kBoolean:
      return 1;
    case kInt32:
    case kFloat:
      return 4;
    case kByteArray:
      return l.bytes[i].size() + 4;
    default:
      return 8;
  }
}

// Emits the tree in pre-order, each group with its child count, from which a reader rebuilds the
// nesting. The root carries no repetition.
void SchemaOut(const Column& c, bool root, std::vector<SchemaElement>* out) {
  SchemaElement el;
  el.name = c.name;
  if (!root) el.repetition = c.repetition;
  if (c.group) {
    el.num_children = static_cast<int32_t>(c.children.size());
  } else {
    el.type = c.type;
    if (c.converted >= 0) el.converted_type = c.converted;
    el.logical = c.logical;
    el.int_bit_width = c.int_bit_width;
    el.int_signed = c.int_signed;
  }
  if (c.group && c.converted >= 0) el.converted_type = c.converted;
  if (c.group) el.logical = c.logical;
  out->push_back(std::move(el));
  for (const Column& k : c.children) SchemaOut(k, false, out);
}

}  // namespace

// All rows go into one row group. A codec that is not supported fails before shredding starts, and
// a row that does not fit the schema fails the whole call, so no partial file is returned.
Result<std::string> WriteFile(const Column& root, const std::vector<Value>& rows,
                              const WriteOptions& opts) {
  if (!CodecSupported(opts.codec)) {
    return Errorf("parquet: compression codec %v is not supported", CodecName(opts.codec));
  }
  std::vector<LeafOut> leaves;
  for (const Column& c : root.children) Collect(c, {}, 0, 0, &leaves);
  Shredder sh{leaves};
  for (const Value& row : rows) {
    if (!row.is(value::Kind::kObject)) {
      return Errorf("unable to encode message type %v as parquet row", value::ValueTypeName(row));
    }
    size_t leaf = 0;
    for (const Column& c : root.children)
      VT_RETURN_IF_ERROR(sh.Node(c, row.Find(c.name), 0, 0, &leaf));
  }

  std::string file = "PAR1";
  FileMetaData md;
  md.version = 1;
  md.created_by = opts.created_by;
  md.num_rows = static_cast<int64_t>(rows.size());
  SchemaOut(root, true, &md.schema);
  RowGroup g;
  g.num_rows = md.num_rows;
  std::string page, packed, header;
  for (LeafOut& l : leaves) {
    // A leaf with repetition also has definition levels, and the two vectors have equal length. A
    // leaf with neither is required along its whole path and has exactly one value per row.
    size_t entries = l.max_rep > 0 ? l.rep.size() : (l.max_def > 0 ? l.def.size() : rows.size());
    int32_t enc = ValueEncoding(*l.col);
    ColumnChunk cc;
    cc.has_meta = true;
    ColumnMetaData& m = cc.meta;
    m.type = l.col->type;
    m.encodings = {enc, kRLE};
    m.path = l.path;
    m.codec = opts.codec;
    m.num_values = static_cast<int64_t>(entries);
    m.data_page_offset = static_cast<int64_t>(file.size());
    cc.file_offset = m.data_page_offset;
    // `e` walks level entries and `v` walks defined values; they drift apart at each null or empty
    // array, so a page needs both starting points.
    size_t e = 0, v = 0;
    while (e < entries) {
      size_t e0 = e, v0 = v, bytes = 0;
      while (e < entries) {
        bool defined = l.max_def == 0 || l.def[e] == static_cast<uint32_t>(l.max_def);
        if (defined) bytes += ValueBytes(l, v++);
        e++;
        // Once the target is reached, the page ends before the next entry that starts a row, so
        // one long row may exceed the target. A required INT64 column closes after 1048576 / 8 =
        // 131072 values.
        if (bytes >= kPageTarget && (e >= entries || l.max_rep == 0 || l.rep[e] == 0)) break;
      }
      page.clear();
      Levels(l.rep, e0, e, l.max_rep, &page);
      Levels(l.def, e0, e, l.max_def, &page);
      Values(l, v0, v, enc, &page);
      packed.clear();
      VT_RETURN_IF_ERROR(CompressPage(opts.codec, page, &packed));
      // The page header stores both sizes as signed 32-bit numbers, so this check must come before
      // the casts.
      if (page.size() > INT32_MAX || packed.size() > INT32_MAX) {
        return Error("parquet: page larger than 2 GiB");
      }
      PageHeader h;
      h.type = kDataPage;
      h.uncompressed_size = static_cast<int32_t>(page.size());
      h.compressed_size = static_cast<int32_t>(packed.size());
      h.num_values = static_cast<int32_t>(e - e0);
      h.encoding = enc;
      header.clear();
      WritePageHeader(h, &header);
      // Both totals include the page header, as it takes space in the chunk too.
      m.total_uncompressed_size += static_cast<int64_t>(header.size() + page.size());
      m.total_compressed_size += static_cast<int64_t>(header.size() + packed.size());
      file.append(header);
      file.append(packed);
    }
    g.total_byte_size += m.total_uncompressed_size;
    g.columns.push_back(std::move(cc));
  }
  md.row_groups.push_back(std::move(g));
  std::string footer;
  WriteFileMetaData(md, &footer);
  file.append(footer);
  // Readers start from the end: the magic, then the footer length before it, then the footer
  // itself.
  PutLe32(static_cast<uint32_t>(footer.size()), &file);
  file.append("PAR1");
  return file;
}

}  // namespace morva::impl::parquet
