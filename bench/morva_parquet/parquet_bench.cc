// Rows per second of the own Parquet writer and reader on rows of eight columns (INT64, INT32,
// DOUBLE, FLOAT, BOOLEAN, UTF8, optional UTF8, BYTE_ARRAY), for every codec, with the byte-array
// columns in DELTA_LENGTH_BYTE_ARRAY (the encode processor's default) and in PLAIN. Each file is
// read back and compared with the rows first. hyparquet_bench.mjs makes the same rows with the
// same formulas for hyparquet-writer and hyparquet.
//
//   morva_parquet_bench [rows]   (default 1000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "morva/internal/impl/parquet/parquet.h"
#include "morva/internal/value/json.h"

namespace {

namespace pq = morva::impl::parquet;
using morva::value::Value;

// steady_clock does not jump when the system time is adjusted. fn returns nothing, so callers
// bring results out through captured variables.
double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

pq::Column Leaf(std::string name, int32_t type, int32_t repetition = pq::kRequired) {
  pq::Column c;
  c.name = std::move(name);
  c.type = type;
  c.repetition = repetition;
  return c;
}

// With plain set, every column is given PLAIN; otherwise each keeps the encoding a new Column
// starts with. name and note are marked as UTF8 text, while blob has the same physical type
// without the mark.
pq::Column Schema(bool plain) {
  pq::Column root;
  root.group = true;
  pq::Column name = Leaf("name", pq::kByteArray);
  name.converted = pq::kConvertedUTF8;
  name.logical = 1;
  pq::Column note = Leaf("note", pq::kByteArray, pq::kOptional);
  note.converted = pq::kConvertedUTF8;
  note.logical = 1;
  // Columns in name order, as the encode processor lists them.
  root.children = {Leaf("blob", pq::kByteArray),
                   Leaf("f", pq::kFloat),
                   Leaf("id", pq::kInt64),
                   Leaf("n32", pq::kInt32),
                   name,
                   note,
                   Leaf("ok", pq::kBoolean),
                   Leaf("score", pq::kDouble)};
  for (pq::Column& c : root.children) {
    if (plain) c.encoding = pq::kPlain;
  }
  return root;
}

// Each value depends on the row number alone, so every run with the same n makes the same rows.
std::vector<Value> Rows(size_t n) {
  std::vector<Value> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; i++) {
    morva::value::Object o;
    auto put = [&](const char* k, Value v) {
      o.insert_or_assign(morva::value::Bytes(k), std::move(v));
    };
    put("id", Value::Int(static_cast<int64_t>(i)));
    // The cast to a signed type comes before the subtraction, since size_t would wrap below zero.
    // Values run from -50000 to 49999: row 0 gives -50000 and row 10000 gives 70000 - 50000 =
    // 20000.
    put("n32", Value::Int(static_cast<int64_t>((i * 7) % 100000) - 50000));
    put("score", Value::Float(static_cast<double>(i) * 0.25));
    // Multiples of 0.5 up to 499.5 are exact in a 32-bit float, so the value survives the FLOAT
    // column unchanged and the comparison after reading can be exact.
    put("f", Value::Float(static_cast<double>(i % 1000) * 0.5));
    put("ok", Value::Bool(i % 2 == 0));
    put("name", Value::String("user" + std::to_string(i % 100000)));
    // Rows 0, 3, 6 and so on have a null note, which gives the optional column both present and
    // missing values.
    put("note", i % 3 ? Value::String("note " + std::to_string(i % 1000)) : Value::Null());
    put("blob", Value::String("b" + std::to_string(i % 997)));
    rows.push_back(Value::MakeObject(std::move(o)));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::vector<Value> rows = Rows(n);
  size_t raw = 0;
  for (const Value& r : rows) {
    // Fixed widths of id, n32, score, f and ok, 25 bytes a row; the strings add their length and a
    // null adds nothing. Row 1 has "user1", "note 1" and "b1", so it counts 25 + 5 + 6 + 2 = 38.
    raw += 8 + 4 + 8 + 4 + 1;
    for (const char* k : {"name", "note", "blob"}) {
      const Value* v = r.Find(k);
      if (v != nullptr && !v->is_null()) raw += v->str().size();
    }
  }
  std::printf("%zu rows x 8 columns, %.1f MB of values\n", n, raw / 1e6);
  std::printf("%-13s %-24s %12s %12s %10s %12s %10s\n", "codec", "byte arrays", "enc rows/s",
              "enc MB/s", "size MB", "dec rows/s", "dec MB/s");
  const std::vector<std::pair<const char*, int32_t>> codecs = {{"uncompressed", pq::kUncompressed},
                                                               {"snappy", pq::kSnappy},
                                                               {"gzip", pq::kGzip},
                                                               {"brotli", pq::kBrotli},
                                                               {"zstd", pq::kZstd},
                                                               {"lz4raw", pq::kLz4Raw}};
  for (bool plain : {false, true}) {
    pq::Column schema = Schema(plain);
    for (const auto& c : codecs) {
      pq::WriteOptions opts;
      opts.codec = c.second;
      std::string file;
      // Only WriteFile and the move of its result are timed. The lambda cannot return an error
      // through Seconds, so a failure ends the process.
      double enc = Seconds([&] {
        auto got = pq::WriteFile(schema, rows, opts);
        if (!got.ok()) {
          std::fprintf(stderr, "write: %s\n", got.error().message().c_str());
          std::exit(1);
        }
        file = std::move(*got);
      });
      std::vector<Value> back;
      // Reserving before the timer starts keeps the growth of the vector out of the decode time.
      back.reserve(n);
      double dec = Seconds([&] {
        auto r = pq::FileReader::Open(pq::MemorySource(morva::value::Bytes(file)));
        // r is tested first because a failed Open leaves no reader to dereference. Opening the
        // file counts towards the decode time.
        if (!r.ok() || pq::ReadAllRows(**r, 1000, &back)) {
          std::fprintf(stderr, "read failed\n");
          std::exit(1);
        }
      });
      // Rows are compared through their JSON text, and a row that fails to encode counts as
      // different.
      auto same = [&](size_t i) {
        auto a = morva::value::EncodeJSON(back[i]);
        auto b = morva::value::EncodeJSON(rows[i]);
        return a.ok() && b.ok() && *a == *b;
      };
      // The size is checked first, so the indexes into back are in range when same runs. For a
      // million rows the ones compared are 0, 500000 and 999999.
      if (back.size() != n || !same(0) || !same(n / 2) || !same(n - 1)) {
        std::fprintf(stderr, "%s: rows read back differ\n", c.first);
        return 1;
      }
      // Both MB/s figures divide the raw value size, not the file size, so they can be compared
      // across codecs. A million rows written in 0.5 s show as 2000000 rows/s.
      std::printf("%-13s %-24s %12.0f %12.1f %10.2f %12.0f %10.1f\n", c.first,
                  plain ? "PLAIN" : "DELTA_LENGTH_BYTE_ARRAY", n / enc, raw / enc / 1e6,
                  file.size() / 1e6, n / dec, raw / dec / 1e6);
    }
  }
  return 0;
}
