#pragma once

// The descriptors of the `protobuf` processor: every `.proto` file under the import directories
// read into a source map (relative path -> text), parsed and linked from that map alone, with the
// well-known type files ("google/protobuf/timestamp.proto" and the others) built in for imports
// the map does not supply.

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morva/internal/filepath/ifs/fs.h"
#include "pkg/core/result.h"

namespace morva::impl::protobuf {

// How large one `.proto` file and all of them together may be, and how many files the import
// directories may hold.
inline constexpr size_t kMaxProtoFileBytes = size_t{4} << 20;
inline constexpr size_t kMaxProtoTotalBytes = size_t{64} << 20;
inline constexpr size_t kMaxProtoFiles = 10000;

struct WellKnownFile {
  std::string_view name;  // such as "google/protobuf/timestamp.proto"
  std::string_view text;
};
// The built-in well-known type files.
const std::vector<WellKnownFile>& WellKnownFiles();

using SourceMap = std::map<std::string, std::string>;

// Walks each import directory recursively through fs, in list order, and takes every file whose
// extension is exactly ".proto", keyed by its path relative to that directory; a later directory
// replaces an earlier one's file of the same key. Only regular files are read, each bounded.
vt::core::Result<SourceMap> ReadImportPaths(ifs::FS& fs, const std::vector<std::string>& dirs);

// The parsed and linked files of one source map, fixed after construction and safe to read from
// several threads.
class Registries {
 public:
  ~Registries();

  const google::protobuf::DescriptorPool& Pool() const;
  // The prototype of a registered type: a top-level message of a parsed file, or a message
  // declared directly inside one. Null when the name is not registered.
  const google::protobuf::Message* Type(const std::string& full_name) const;
  // The prototype of any message of the pool.
  const google::protobuf::Message* Prototype(const google::protobuf::Descriptor* d) const;

 private:
  friend vt::core::Result<std::shared_ptr<const Registries>> RegistriesFromMap(SourceMap sources);
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unordered_map<std::string, const google::protobuf::Message*> types_;
};

// Parses every file of the map by its key; a parse or link error is the first error reported.
vt::core::Result<std::shared_ptr<const Registries>> RegistriesFromMap(SourceMap sources);

}  // namespace morva::impl::protobuf
