/*
 * Reads and writes Avro binary data through the Avro C library. Schema parses a JSON schema once,
 * builds a value class from it, and then decodes any number of datums to report whether they fit
 * the schema. The other half builds sample Order datums from a variant number, including one whose
 * map block is encoded by hand in a form with a negative count. Both halves install the bounded
 * allocator before their first library call, and library objects are reference-counted and
 * released by hand.
 */
#include "pkg/schemaregistry/avroc/avroc.h"

#include <avro.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pkg/core/sprintf.h"

namespace vt::schemaregistry::avroc {

namespace {

// Mutated datums can announce lengths of many gigabytes; the peer gets no more than this.
constexpr size_t kMaxPeerAllocation = size_t{64} << 20;

// Serves as malloc, realloc and free in one, as the library expects: a new size of 0 frees, a null
// ptr allocates.
void* BoundedAllocator(void*, void* ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  // Refused like a failed realloc: the old block stays allocated and still belongs to the library.
  if (nsize > kMaxPeerAllocation) return nullptr;
  return std::realloc(ptr, nsize);
}

void InstallAllocator() {
  static std::once_flag once;
  // The allocator is global to the library and has to be in place before it allocates, since a
  // block must be freed by the allocator that made it. call_once lets several threads arrive here
  // together.
  std::call_once(once, [] { avro_set_allocator(BoundedAllocator, nullptr); });
}

core::Error AvroError(std::string_view what) {
  return core::Error(core::Sprintf("%s: %s", what, avro_strerror()));
}

std::string Long(int64_t v) {
  // Zigzag puts the sign in the lowest bit so that small negatives stay short: -2 becomes 3 and
  // 150 becomes 300. The loop then emits 7 bits at a time, low bits first, with the top bit set on
  // all but the last byte, so 300 is written as AC 02.
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  std::string s;
  while (u >= 0x80) {
    s.push_back(static_cast<char>((u & 0x7F) | 0x80));
    u >>= 7;
  }
  s.push_back(static_cast<char>(u));
  return s;
}

// The flag changes only the type of "trace". "attrs" must remain the last field, because
// WriteOrderDatumWithNegativeMapBlock replaces the end of the datum.
std::string OrderSchema(bool uuid) {
  std::string trace = uuid ? R"({"type":"string","logicalType":"uuid"})" : R"("string")";
  return R"({"type":"record","name":"Order","namespace":"com.acme","aliases":["LegacyOrder"],
  "fields":[
    {"name":"id","type":"long"},
    {"name":"ok","type":"boolean"},
    {"name":"status","type":{"type":"enum","name":"Status","symbols":["NEW","PAID","SHIPPED"]}},
    {"name":"digest","type":{"type":"fixed","name":"Digest","size":8}},
    {"name":"note","type":["null","string"]},
    {"name":"tags","type":{"type":"array","items":"string"}},
    {"name":"trace","type":)" +
         trace + R"(},
    {"name":"price","type":"double"},
    {"name":"weight","type":"float"},
    {"name":"blob","type":"bytes"},
    {"name":"items","type":{"type":"record","name":"Node","fields":[
      {"name":"value","type":"int"},{"name":"next","type":["null","Node"]}]}},
    {"name":"attrs","type":{"type":"map","values":"int"}}
  ]})";
}

struct Value {
  avro_value_t v{};
  // Set once the value has been created; until then the destructor must not release it.
  bool live = false;
  ~Value() {
    if (live) avro_value_decref(&v);
  }
};

// Fills the order record; with `map_entries` false the map stays empty.
int Fill(avro_value_t* rec, int variant, bool map_entries) {
  avro_value_t f, b, e;
  // Errors are gathered here instead of returned one by one, so any nonzero result means that some
  // step failed. variant must not be negative, as shift counts and string lengths are derived from
  // it.
  int rc = 0;
  auto field = [&](const char* name) { return avro_value_get_by_name(rec, name, &f, nullptr); };
  // The field is looked up into the shared f, and || skips the setter when the lookup fails.
  // Variant 5 gives id 32, ok true and status SHIPPED.
  rc |= field("id") || avro_value_set_long(&f, int64_t{1} << (variant % 60));
  rc |= field("ok") || avro_value_set_boolean(&f, variant % 2);
  rc |= field("status") || avro_value_set_enum(&f, variant % 3);
  rc |= field("digest") || avro_value_set_fixed(&f, const_cast<char*>("8bytes!!"), 8);
  rc |= field("note");
  // Even variants take the null branch and odd ones the string branch, so both sides of the union
  // get written.
  if (variant % 2 == 0) {
    rc |= avro_value_set_branch(&f, 0, &b) || avro_value_set_null(&b);
  } else {
    std::string note(static_cast<size_t>(variant % 40), 'n');
    rc |= avro_value_set_branch(&f, 1, &b) || avro_value_set_string(&b, note.c_str());
  }
  rc |= field("tags");
  for (int i = 0; i < variant % 5; ++i) {
    std::string tag = "tag" + std::to_string(i);
    rc |= avro_value_append(&f, &e, nullptr) || avro_value_set_string(&e, tag.c_str());
  }
  // Both texts spell the same UUID, once plain in lower case and once as an upper-case URN.
  rc |=
      field("trace") ||
      avro_value_set_string(&f, variant % 3 == 0 ? "123e4567-e89b-12d3-a456-426614174000"
                                                 : "URN:UUID:123E4567-E89B-12D3-A456-426614174000");
  rc |= field("price") || avro_value_set_double(&f, variant * 1.25);
  rc |= field("weight") || avro_value_set_float(&f, static_cast<float>(variant) / 3);
  std::string blob(static_cast<size_t>(variant % 7), '\xAB');
  rc |= field("blob") || avro_value_set_bytes(&f, blob.data(), blob.size());
  // A linked list of 1 + variant % 4 nodes.
  rc |= field("items");
  // An avro_value_t is a handle into the record, so moving node to the branch descends into the
  // nested Node without copying it. Variant 5 builds two nodes with the values 0 and -1000.
  avro_value_t node = f;
  int nodes = 1 + variant % 4;
  for (int i = 0; i < nodes; ++i) {
    avro_value_t v, next, branch;
    rc |= avro_value_get_by_name(&node, "value", &v, nullptr) || avro_value_set_int(&v, -i * 1000);
    rc |= avro_value_get_by_name(&node, "next", &next, nullptr);
    // The last node closes the list with the null branch; the others select the Node branch and
    // continue inside it.
    if (i + 1 == nodes) {
      rc |= avro_value_set_branch(&next, 0, &branch) || avro_value_set_null(&branch);
    } else {
      rc |= avro_value_set_branch(&next, 1, &branch);
      node = branch;
    }
  }
  if (map_entries) {
    rc |= field("attrs");
    for (int i = 0; i < 1 + variant % 3; ++i) {
      std::string key = "k" + std::to_string(i);
      rc |= avro_value_add(&f, key.c_str(), &e, nullptr, nullptr) || avro_value_set_int(&e, i * 7);
    }
  }
  return rc;
}

core::Result<std::string> Write(int variant, bool map_entries) {
  InstallAllocator();
  avro_schema_t s;
  std::string json = OrderSchema(true);
  if (avro_schema_from_json_length(json.data(), json.size(), &s) != 0) return AvroError("schema");
  avro_value_iface_t* iface = avro_generic_class_from_schema(s);
  Value rec;
  if (iface == nullptr || avro_generic_value_new(iface, &rec.v) != 0) {
    avro_schema_decref(s);
    return AvroError("value");
  }
  rec.live = true;
  // Only a starting value; each path below replaces it.
  core::Result<std::string> out = core::Error("unset");
  if (Fill(&rec.v, variant, map_entries) != 0) {
    out = AvroError("filling the datum");
  } else {
    size_t size = 0;
    // The memory writer cannot grow its buffer, so the encoded size is needed in advance.
    avro_value_sizeof(&rec.v, &size);
    std::string buf(size, '\0');
    avro_writer_t w = avro_writer_memory(buf.data(), static_cast<int64_t>(buf.size()));
    if (avro_value_write(w, &rec.v) != 0) {
      out = AvroError("writing the datum");
    } else {
      // Cuts the buffer to the bytes actually written.
      buf.resize(static_cast<size_t>(avro_writer_tell(w)));
      out = std::move(buf);
    }
    avro_writer_free(w);
  }
  // The value is released before its class and the class before its schema. Clearing live keeps
  // the destructor of rec from releasing the value a second time.
  avro_value_decref(&rec.v);
  rec.live = false;
  avro_value_iface_decref(iface);
  avro_schema_decref(s);
  return out;
}

}  // namespace

// Owns one reference to the schema and one to the class built from it. iface is still null when
// FromJSON stops early, hence the checks in the destructor.
struct Schema::Impl {
  avro_schema_t schema = nullptr;
  avro_value_iface_t* iface = nullptr;
  ~Impl() {
    if (iface) avro_value_iface_decref(iface);
    if (schema) avro_schema_decref(schema);
  }
};

Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after Impl because unique_ptr can only delete a complete type.
Schema::~Schema() = default;

core::Result<std::unique_ptr<Schema>> Schema::FromJSON(std::string_view json) {
  InstallAllocator();
  auto impl = std::make_unique<Impl>();
  if (avro_schema_from_json_length(json.data(), json.size(), &impl->schema) != 0) {
    return AvroError("schema");
  }
  impl->iface = avro_generic_class_from_schema(impl->schema);
  if (impl->iface == nullptr) return AvroError("value class");
  return std::unique_ptr<Schema>(new Schema(std::move(impl)));
}

namespace {

// Tells whether decoded booleans are 0 or 1 and enum numbers name an existing symbol. It descends
// through records, arrays, maps and the selected union branch; one bad child fails the whole
// value, an empty container passes, and other types have nothing to check.
bool InRange(avro_value_t* v) {
  switch (avro_value_get_type(v)) {
    case AVRO_BOOLEAN: {
      int b = 0;
      avro_value_get_boolean(v, &b);
      return b == 0 || b == 1;
    }
    case AVRO_ENUM: {
      int e = 0;
      avro_value_get_enum(v, &e);
      // Symbols count from 0, so with NEW, PAID and SHIPPED the numbers 0 to 2 pass and 3 does
      // not.
      return e >= 0 && e < avro_schema_enum_number_of_symbols(avro_value_get_schema(v));
    }
    case AVRO_RECORD:
    case AVRO_ARRAY:
    case AVRO_MAP: {
      size_t n = 0;
      avro_value_get_size(v, &n);
      for (size_t i = 0; i < n; ++i) {
        avro_value_t child;
        if (avro_value_get_by_index(v, i, &child, nullptr) != 0 || !InRange(&child)) return false;
      }
      return true;
    }
    case AVRO_UNION: {
      avro_value_t branch;
      return avro_value_get_current_branch(v, &branch) == 0 && InRange(&branch);
    }
    default:
      return true;
  }
}

}  // namespace

Schema::Reading Schema::Read(std::string_view datum) const {
  // Returned with its initial fields when no value can be created or the datum does not decode.
  Reading out;
  avro_value_t v;
  if (avro_generic_value_new(impl_->iface, &v) != 0) return out;
  avro_reader_t r = avro_reader_memory(datum.data(), static_cast<int64_t>(datum.size()));
  if (avro_value_read(r, &v) == 0) {
    // Trailing bytes: one more byte can be read.
    char extra;
    // A nonzero result means that no byte was left, so a valid datum followed by one stray byte
    // decodes but is not whole.
    out.whole = avro_read(r, &extra, 1) != 0;
    // Kept apart from whole, because a datum can be consumed to its last byte and still hold an
    // enum number without a symbol.
    out.in_range = InRange(&v);
  }
  avro_reader_free(r);
  avro_value_decref(&v);
  return out;
}

bool Schema::ReadsWhole(std::string_view datum) const { return Read(datum).whole; }

std::string OrderSchemaJSON() { return OrderSchema(true); }
std::string OrderSchemaWithoutUuidJSON() { return OrderSchema(false); }

core::Result<std::string> WriteOrderDatum(int variant) { return Write(variant, true); }

core::Result<std::string> WriteOrderDatumWithNegativeMapBlock(int variant) {
  auto base = Write(variant, false);
  if (!base.ok()) return base;
  std::string d = std::move(*base);
  // An empty map is written as a single zero count. As the last field it ends the datum, and that
  // byte is removed to make room for the handmade block.
  if (d.empty() || d.back() != '\0') return core::Error("the empty map does not end the datum");
  d.pop_back();
  std::string entries;
  // Count, keys and values repeat those in Fill, so this datum and WriteOrderDatum describe the
  // same record in different bytes.
  int n = 1 + variant % 3;
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    entries += Long(static_cast<int64_t>(key.size())) + key + Long(i * 7);
  }
  // A negative count tells the reader that the block's size in bytes follows; the final zero count
  // ends the map. Variant 0 has the one entry k0 = 0, so entries is 04 6B 30 00 and the tail
  // becomes 01 08 04 6B 30 00 00.
  d += Long(-n) + Long(static_cast<int64_t>(entries.size())) + entries + Long(0);
  return d;
}

}  // namespace vt::schemaregistry::avroc
