/*
 * Converts Parquet's footer and page headers between their Thrift form and the in-memory structs,
 * and names encoding and codec numbers. Parsing is a nest of callbacks: the reader hands over each
 * field's id and wire type, and the callback stores the value, descends into a child or skips it,
 * so unknown fields are tolerated. The whole footer shares one Reader and one Charge, so position
 * and memory budget carry on across all levels. An error from any callback ends the parse. The
 * writers walk the same structs and emit the same field ids.
 */
#include "morva/internal/impl/parquet/format.h"

#include "morva/internal/impl/parquet/thrift.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::parquet {

using thrift::Reader;
using thrift::Writer;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// A number without a case comes back as decimal text, so 42 gives "42" and a message can still
// show what was found.
std::string EncodingName(int32_t e) {
  switch (e) {
    case kPlain:
      return "PLAIN";
    case 1:
      return "GROUP_VAR_INT";
    case kPlainDictionary:
      return "PLAIN_DICTIONARY";
    case kRLE:
      return "RLE";
    case kBitPacked:
      return "BIT_PACKED";
    case kDeltaBinaryPacked:
      return "DELTA_BINARY_PACKED";
    case kDeltaLengthByteArray:
      return "DELTA_LENGTH_BYTE_ARRAY";
    case kDeltaByteArray:
      return "DELTA_BYTE_ARRAY";
    case kRLEDictionary:
      return "RLE_DICTIONARY";
    case kByteStreamSplit:
      return "BYTE_STREAM_SPLIT";
    default:
      return vt::core::Sprintf("%d", e);
  }
}

// Falls back to decimal like EncodingName. The two LZ4 codecs are framed differently, so their
// names must stay distinct.
std::string CodecName(int32_t c) {
  switch (c) {
    case kUncompressed:
      return "UNCOMPRESSED";
    case kSnappy:
      return "SNAPPY";
    case kGzip:
      return "GZIP";
    case kLzo:
      return "LZO";
    case kBrotli:
      return "BROTLI";
    case kLz4Hadoop:
      return "LZ4";
    case kZstd:
      return "ZSTD";
    case kLz4Raw:
      return "LZ4_RAW";
    default:
      return vt::core::Sprintf("%d", c);
  }
}

namespace {

// What the parsed entries take in memory, charged as each is made.
struct Charge {
  uint64_t left;
  // Stays as first given, for the message; only left shrinks.
  uint64_t bound;
  Error Take(uint64_t n) {
    // Comparing before subtracting keeps the unsigned budget from wrapping, and a refused charge
    // leaves it unchanged.
    if (n > left) return Errorf("its entries take more than the bound of %d bytes", bound);
    left -= n;
    return Error();
  }
};

// The logical type is a Thrift union whose members are structs, so the field id that appears is
// itself the answer and is stored as such. Only member 10, the integer type, has its body read,
// for bit width and sign; the others are skipped. Should several members appear, the last one
// wins.
Error ParseLogical(Reader& r, SchemaElement* el) {
  return r.Struct([&](int16_t id, uint8_t type) -> Error {
    if (type != thrift::kStruct) return r.Skip(type);
    el->logical = id;
    if (id != 10) return r.Skip(type);
    return r.Struct([&](int16_t fid, uint8_t ft) -> Error {
      if (fid == 1) {
        VT_ASSIGN_OR_RETURN(int64_t w, r.I64(ft));
        el->int_bit_width = static_cast<int8_t>(w);
        return Error();
      }
      if (fid == 2) {
        VT_ASSIGN_OR_RETURN(el->int_signed, r.Bool(ft));
        return Error();
      }
      return r.Skip(ft);
    });
  });
}

// Type, repetition and converted type may be missing from an element. They then stay unset, which
// WriteFileMetaData relies on to leave them out again.
Error ParseSchemaElement(Reader& r, SchemaElement* el, Charge& charge) {
  return r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(el->type, r.I32(type));
        return Error();
      }
      case 2: {
        VT_ASSIGN_OR_RETURN(el->type_length, r.I32(type));
        return Error();
      }
      case 3: {
        VT_ASSIGN_OR_RETURN(el->repetition, r.I32(type));
        return Error();
      }
      case 4: {
        VT_ASSIGN_OR_RETURN(std::string_view n, r.Binary(type));
        // The caller has already charged for the element itself; this adds the bytes of its name
        // before they are copied.
        VT_RETURN_IF_ERROR(charge.Take(n.size()));
        el->name = std::string(n);
        return Error();
      }
      case 5: {
        VT_ASSIGN_OR_RETURN(el->num_children, r.I32(type));
        return Error();
      }
      case 6: {
        VT_ASSIGN_OR_RETURN(el->converted_type, r.I32(type));
        return Error();
      }
      case 10:
        // A field of an unexpected wire type is skipped by the type it really has, which leaves
        // the reader at the start of the next field.
        if (type == thrift::kStruct) return ParseLogical(r, el);
        return r.Skip(type);
      default:
        return r.Skip(type);
    }
  });
}

// Fills the struct inside its ColumnChunk. The offsets, sizes and counts are stored as read, with
// no range check here.
Error ParseColumnMeta(Reader& r, ColumnMetaData* m, Charge& charge) {
  return r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(m->type, r.I32(type));
        return Error();
      }
      case 2:
        if (type != thrift::kList) return r.Skip(type);
        return r.List([&](uint8_t elem) -> Error {
          VT_ASSIGN_OR_RETURN(int32_t e, r.I32(elem));
          // Charging element by element ties the budget to entries really decoded, not to the
          // length a list claims.
          VT_RETURN_IF_ERROR(charge.Take(sizeof(int32_t)));
          m->encodings.push_back(e);
          return Error();
        });
      case 3:
        if (type != thrift::kList) return r.Skip(type);
        return r.List([&](uint8_t elem) -> Error {
          VT_ASSIGN_OR_RETURN(std::string_view s, r.Binary(elem));
          // Each part costs its string object as well as its characters; otherwise a long list of
          // empty names would be free.
          VT_RETURN_IF_ERROR(charge.Take(sizeof(std::string) + s.size()));
          m->path.emplace_back(s);
          return Error();
        });
      case 4: {
        VT_ASSIGN_OR_RETURN(m->codec, r.I32(type));
        return Error();
      }
      case 5: {
        VT_ASSIGN_OR_RETURN(m->num_values, r.I64(type));
        return Error();
      }
      case 6: {
        VT_ASSIGN_OR_RETURN(m->total_uncompressed_size, r.I64(type));
        return Error();
      }
      case 7: {
        VT_ASSIGN_OR_RETURN(m->total_compressed_size, r.I64(type));
        return Error();
      }
      case 9: {
        VT_ASSIGN_OR_RETURN(m->data_page_offset, r.I64(type));
        return Error();
      }
      case 11: {
        VT_ASSIGN_OR_RETURN(int64_t off, r.I64(type));
        m->dictionary_page_offset = off;
        return Error();
      }
      default:
        return r.Skip(type);
    }
  });
}

Error ParseColumnChunk(Reader& r, ColumnChunk* c, Charge& charge) {
  return r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1:
        // The presence of a file path is what counts: it means the chunk's data lies in another
        // file. The path itself isn't kept.
        c->external = true;
        return r.Skip(type);
      case 2: {
        VT_ASSIGN_OR_RETURN(c->file_offset, r.I64(type));
        return Error();
      }
      case 3:
        if (type != thrift::kStruct) return r.Skip(type);
        // Tells a chunk that carries metadata from one whose meta holds only defaults.
        c->has_meta = true;
        return ParseColumnMeta(r, &c->meta, charge);
      // These fields describe the column's encryption. Skipping them as unknown would let
      // encrypted bytes be taken for ordinary pages.
      case 8:
      case 9:
        return Error("parquet: encrypted files are not supported");
      default:
        return r.Skip(type);
    }
  });
}

Error ParseRowGroup(Reader& r, RowGroup* g, Charge& charge) {
  return r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1:
        if (type != thrift::kList) return r.Skip(type);
        return r.List([&](uint8_t elem) -> Error {
          if (elem != thrift::kStruct) return Error("parquet: column chunk is not a struct");
          // Covers the fixed size of the entry; its path and encodings are charged further down in
          // ParseColumnMeta.
          VT_RETURN_IF_ERROR(charge.Take(sizeof(ColumnChunk)));
          g->columns.emplace_back();
          // The chunk is filled in place through back(). Nothing below adds to g->columns, so the
          // reference stays valid while it is parsed.
          return ParseColumnChunk(r, &g->columns.back(), charge);
        });
      case 2: {
        VT_ASSIGN_OR_RETURN(g->total_byte_size, r.I64(type));
        return Error();
      }
      case 3: {
        VT_ASSIGN_OR_RETURN(g->num_rows, r.I64(type));
        return Error();
      }
      default:
        return r.Skip(type);
    }
  });
}

}  // namespace

// max_depth goes to the reader, while max_bytes bounds the memory of the entries built. Fields
// missing from the footer keep their defaults, and row counts, sizes and offsets are returned as
// read, so check their range before use.
Result<FileMetaData> ParseFileMetaData(std::string_view data, int max_depth, uint64_t max_bytes) {
  FileMetaData md;
  Reader r(data, max_depth);
  Charge charge{max_bytes, max_bytes};
  Error err = r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(md.version, r.I32(type));
        return Error();
      }
      case 2:
        if (type != thrift::kList) return r.Skip(type);
        return r.List([&](uint8_t elem) -> Error {
          if (elem != thrift::kStruct) return Error("parquet: schema element is not a struct");
          VT_RETURN_IF_ERROR(charge.Take(sizeof(SchemaElement)));
          md.schema.emplace_back();
          // As with columns, parsing an element doesn't grow md.schema, so the pointer to its last
          // entry holds.
          return ParseSchemaElement(r, &md.schema.back(), charge);
        });
      case 3: {
        VT_ASSIGN_OR_RETURN(md.num_rows, r.I64(type));
        return Error();
      }
      case 4:
        if (type != thrift::kList) return r.Skip(type);
        return r.List([&](uint8_t elem) -> Error {
          if (elem != thrift::kStruct) return Error("parquet: row group is not a struct");
          VT_RETURN_IF_ERROR(charge.Take(sizeof(RowGroup)));
          md.row_groups.emplace_back();
          return ParseRowGroup(r, &md.row_groups.back(), charge);
        });
      case 6: {
        VT_ASSIGN_OR_RETURN(std::string_view s, r.Binary(type));
        md.created_by = std::string(s);
        return Error();
      }
      case 8:
        // The field gives the encryption algorithm of a file whose footer is readable but whose
        // columns may not be.
        return Error("parquet: encrypted files are not supported");
      default:
        return r.Skip(type);
    }
  });
  // Charge's message begins with "its entries" and reads on from this prefix, which supplies the
  // subject. The first error is kept as the cause.
  if (err) return Error::Wrap("parquet: malformed footer: " + err.message(), err);
  return md;
}

// The data, dictionary and v2 headers all fill the same PageHeader, and has_data, has_dict and
// has_v2 tell which were present. No Charge is needed, since only numbers and flags are kept.
// Errors are returned without a prefix, unlike those of the footer.
Result<PageHeader> ParsePageHeader(std::string_view data, int max_depth, size_t* length) {
  PageHeader h;
  Reader r(data, max_depth);
  // Serves v1 data pages in full and dictionary pages for their first two fields.
  auto data_header = [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(h.num_values, r.I32(type));
        return Error();
      }
      case 2: {
        VT_ASSIGN_OR_RETURN(h.encoding, r.I32(type));
        return Error();
      }
      case 3: {
        VT_ASSIGN_OR_RETURN(h.def_encoding, r.I32(type));
        return Error();
      }
      case 4: {
        VT_ASSIGN_OR_RETURN(h.rep_encoding, r.I32(type));
        return Error();
      }
      default:
        return r.Skip(type);
    }
  };
  // A separate callback is needed because v2 numbers its fields differently: the encoding is field
  // 4 here but field 2 in v1. It also gives the byte lengths of the levels.
  auto v2_header = [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(h.num_values, r.I32(type));
        return Error();
      }
      case 2: {
        VT_ASSIGN_OR_RETURN(h.num_nulls, r.I32(type));
        return Error();
      }
      case 3: {
        VT_ASSIGN_OR_RETURN(h.num_rows, r.I32(type));
        return Error();
      }
      case 4: {
        VT_ASSIGN_OR_RETURN(h.encoding, r.I32(type));
        return Error();
      }
      case 5: {
        VT_ASSIGN_OR_RETURN(h.def_length, r.I32(type));
        return Error();
      }
      case 6: {
        VT_ASSIGN_OR_RETURN(h.rep_length, r.I32(type));
        return Error();
      }
      case 7: {
        VT_ASSIGN_OR_RETURN(h.is_compressed, r.Bool(type));
        return Error();
      }
      default:
        return r.Skip(type);
    }
  };
  Error err = r.Struct([&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        VT_ASSIGN_OR_RETURN(h.type, r.I32(type));
        return Error();
      }
      case 2: {
        VT_ASSIGN_OR_RETURN(h.uncompressed_size, r.I32(type));
        return Error();
      }
      case 3: {
        VT_ASSIGN_OR_RETURN(h.compressed_size, r.I32(type));
        return Error();
      }
      case 5:
        if (type != thrift::kStruct) return r.Skip(type);
        h.has_data = true;
        return r.Struct(data_header);
      case 7:
        if (type != thrift::kStruct) return r.Skip(type);
        h.has_dict = true;
        // DictionaryPageHeader: num_values and encoding as in a data page, then is_sorted.
        return r.Struct([&](int16_t fid, uint8_t ft) -> Error {
          // Field 3 must not be passed on: data_header would read the sorted flag as the encoding
          // of definition levels.
          if (fid == 1 || fid == 2) return data_header(fid, ft);
          return r.Skip(ft);
        });
      case 8:
        if (type != thrift::kStruct) return r.Skip(type);
        h.has_v2 = true;
        return r.Struct(v2_header);
      default:
        return r.Skip(type);
    }
  });
  if (err) return err;
  // Thrift integers are signed, so a negative size can be encoded, and it would turn into a huge
  // length once converted to unsigned.
  if (h.uncompressed_size < 0 || h.compressed_size < 0 || h.num_values < 0 || h.def_length < 0 ||
      h.rep_length < 0) {
    return Error("parquet: page header with a negative size");
  }
  *length = r.pos();
  return h;
}

// Every struct begun, whether at the top, in a field or in a list, needs its own EndStruct. A list
// must be followed by exactly as many elements as its header states, or a reader would take what
// follows for the wrong thing.
void WriteFileMetaData(const FileMetaData& md, std::string* out) {
  Writer w(out);
  w.BeginStruct();
  w.FieldI32(1, md.version);
  w.FieldListBegin(2, thrift::kStruct, static_cast<uint32_t>(md.schema.size()));
  for (const SchemaElement& el : md.schema) {
    w.ListStructBegin();
    // Zero is a valid physical type, so presence is tested and not the value. An element without a
    // type is a group.
    if (el.type) w.FieldI32(1, *el.type);
    if (el.type_length != 0) w.FieldI32(2, el.type_length);
    if (el.repetition) w.FieldI32(3, *el.repetition);
    w.FieldBinary(4, el.name);
    // A group states its child count even when that is 0, while a leaf leaves the field out.
    if (el.num_children > 0 || !el.type) w.FieldI32(5, el.num_children);
    if (el.converted_type) w.FieldI32(6, *el.converted_type);
    // Zero means no logical type. The outer struct is the union and the inner one its chosen
    // member, which stays empty unless it is 10, matching what ParseLogical reads.
    if (el.logical != 0) {
      w.FieldStructBegin(10);
      w.FieldStructBegin(el.logical);
      if (el.logical == 10) {
        w.FieldByte(1, el.int_bit_width);
        w.FieldBool(2, el.int_signed);
      }
      w.EndStruct();
      w.EndStruct();
    }
    w.EndStruct();
  }
  w.FieldI64(3, md.num_rows);
  w.FieldListBegin(4, thrift::kStruct, static_cast<uint32_t>(md.row_groups.size()));
  for (const RowGroup& g : md.row_groups) {
    w.ListStructBegin();
    w.FieldListBegin(1, thrift::kStruct, static_cast<uint32_t>(g.columns.size()));
    for (const ColumnChunk& c : g.columns) {
      w.ListStructBegin();
      w.FieldI64(2, c.file_offset);
      w.FieldStructBegin(3);
      const ColumnMetaData& m = c.meta;
      w.FieldI32(1, m.type);
      w.FieldListBegin(2, thrift::kI32, static_cast<uint32_t>(m.encodings.size()));
      // List elements carry no field ids, so they are written bare, right after the list header.
      for (int32_t e : m.encodings) w.I32(e);
      w.FieldListBegin(3, thrift::kBinary, static_cast<uint32_t>(m.path.size()));
      for (const std::string& p : m.path) w.Binary(p);
      w.FieldI32(4, m.codec);
      w.FieldI64(5, m.num_values);
      w.FieldI64(6, m.total_uncompressed_size);
      w.FieldI64(7, m.total_compressed_size);
      w.FieldI64(9, m.data_page_offset);
      // Closes the metadata, then the next call closes the chunk around it.
      w.EndStruct();
      w.EndStruct();
    }
    w.FieldI64(2, g.total_byte_size);
    w.FieldI64(3, g.num_rows);
    w.EndStruct();
  }
  w.FieldBinary(6, md.created_by);
  w.EndStruct();
}

// A dictionary page gets its sub-header in field 7; any other type gets the v1 data header in
// field 5. The sizes must be known beforehand, as they are written ahead of the sub-header.
void WritePageHeader(const PageHeader& h, std::string* out) {
  Writer w(out);
  w.BeginStruct();
  w.FieldI32(1, h.type);
  w.FieldI32(2, h.uncompressed_size);
  w.FieldI32(3, h.compressed_size);
  if (h.type == kDictionaryPage) {
    w.FieldStructBegin(7);
    w.FieldI32(1, h.num_values);
    w.FieldI32(2, h.encoding);
  } else {
    w.FieldStructBegin(5);
    w.FieldI32(1, h.num_values);
    w.FieldI32(2, h.encoding);
    w.FieldI32(3, h.def_encoding);
    w.FieldI32(4, h.rep_encoding);
  }
  // Closes the sub-header opened in whichever branch ran; the second call closes the page header.
  w.EndStruct();
  w.EndStruct();
}

}  // namespace morva::impl::parquet
