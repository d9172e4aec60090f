#pragma once

#include <cstddef>
#include <cstdint>

// The built-in copy of the tz database, generated at build time (gen_tzdata.py).
namespace morva::value::tzdata {

struct Entry {
  const char* name;
  uint32_t offset;  // into kData
  uint32_t size;
};

extern const unsigned char kData[];
// Sorted by name; links share their target's bytes.
extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace morva::value::tzdata
