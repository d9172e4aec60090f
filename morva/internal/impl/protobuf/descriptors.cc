/*
 * Reads .proto files below import directories into memory and compiles them into message
 * prototypes that are looked up by full name. ReadImportPaths fills a source map through Walk,
 * which applies the limits on depth, count and size. RegistriesFromMap then gives that map to an
 * Importer through MapSourceTree, so imports are resolved from memory and not from disk.
 * Descriptors and prototypes belong to the Parts inside a Registries, so pointers obtained from it
 * are valid only while it lives.
 */
#include "morva/internal/impl/protobuf/descriptors.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <utility>

#include "morva/internal/impl/pure/read_regular_file.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::protobuf {

namespace {

namespace gp = google::protobuf;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// How deep below an import directory the walk descends.
constexpr int kMaxWalkDepth = 64;

// Looks at the last dot only and minds case: "a.b.proto" matches, "a.proto.bak" and "a.PROTO" do
// not.
bool IsProtoFile(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".proto") == 0;
}

// Recursive reader of one import directory. The references point at the caller's map and counters,
// so the limits hold for all import directories together.
struct Walk {
  ifs::FS& fs;
  SourceMap& out;
  size_t& total;
  size_t& files;

  // path is where to read, rel the name below the import directory, which becomes the import name:
  // with directory /p, the file /p/a/b.proto is stored as "a/b.proto".
  Error Dir(const std::string& path, const std::string& rel, int depth) {
    // The import directory itself has depth 0, so 64 levels below it are read and the next one is
    // an error.
    if (depth > kMaxWalkDepth) {
      return Errorf("%s: directories nested deeper than %d", path, int64_t{kMaxWalkDepth});
    }
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ifs::File> f, fs.Open(path));
    if (!f->CanReadDir()) {
      (void)f->Close();
      return Errorf("%s: not a directory", path);
    }
    Result<std::vector<ifs::DirEntry>> entries = f->ReadDir();
    (void)f->Close();
    if (!entries.ok()) return entries.error();
    // Sorted so that the walk, and with it the error met first, does not depend on the order the
    // file system lists.
    std::sort(entries->begin(), entries->end(),
              [](const ifs::DirEntry& a, const ifs::DirEntry& b) { return a.name < b.name; });
    for (const ifs::DirEntry& e : *entries) {
      std::string child = path + "/" + e.name;
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_dir) {
        VT_RETURN_IF_ERROR(Dir(child, child_rel, depth + 1));
        continue;
      }
      if (!IsProtoFile(e.name)) continue;
      // Counts files read, including ones whose name replaces an earlier entry; total below counts
      // only what the map keeps.
      if (++files > kMaxProtoFiles) {
        return Errorf("more than %d .proto files in the import paths",
                      static_cast<int64_t>(kMaxProtoFiles));
      }
      VT_ASSIGN_OR_RETURN(ifs::FileInfo info, fs.Stat(child));
      if (!S_ISREG(info.mode)) return Errorf("failed to read import %v: not a regular file", child);
      if (static_cast<uint64_t>(info.size) > kMaxProtoFileBytes) {
        return Errorf("failed to read import %v: larger than %d bytes", child,
                      static_cast<int64_t>(kMaxProtoFileBytes));
      }
      Result<std::string> text = pure::ReadRegularFile(fs, child);
      if (!text.ok()) return Errorf("failed to read import %v: %v", child, text.error().message());
      // Checked again on the text itself, since the file may have grown after Stat.
      if (text->size() > kMaxProtoFileBytes) {
        return Errorf("failed to read import %v: larger than %d bytes", child,
                      static_cast<int64_t>(kMaxProtoFileBytes));
      }
      // The same relative name in a later directory replaces the earlier text, so its size is
      // taken off first: 100 bytes replaced by 40 lower total by 60.
      auto prev = out.find(child_rel);
      if (prev != out.end()) total -= prev->second.size();
      total += text->size();
      if (total > kMaxProtoTotalBytes) {
        return Errorf("the import paths hold more than %d bytes of .proto files",
                      static_cast<int64_t>(kMaxProtoTotalBytes));
      }
      out[child_rel] = std::move(*text);
    }
    return Error();
  }
};

// The source map first, then the built-in well-known type files; nothing else.
class MapSourceTree final : public gp::compiler::SourceTree {
 public:
  explicit MapSourceTree(SourceMap files) : files_(std::move(files)) {
    // builtin_ holds views, so the built-in texts must outlive the tree.
    for (const WellKnownFile& f : WellKnownFiles()) builtin_.emplace(std::string(f.name), f.text);
  }
  const SourceMap& Files() const { return files_; }

  // The caller owns the returned stream, but the stream only points into the stored text. That
  // works because files_ and builtin_ are not changed after construction.
  gp::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    auto it = files_.find(filename);
    if (it != files_.end()) {
      return new gp::io::ArrayInputStream(it->second.data(), static_cast<int>(it->second.size()));
    }
    auto b = builtin_.find(filename);
    if (b != builtin_.end()) {
      return new gp::io::ArrayInputStream(b->second.data(), static_cast<int>(b->second.size()));
    }
    return nullptr;
  }
  std::string GetLastErrorMessage() override { return "file does not exist"; }

 private:
  SourceMap files_;
  std::map<std::string, std::string_view> builtin_;
};

// Keeps the first 8 errors and drops later ones, which bounds the message that Text joins with ";
// ".
class FirstErrors final : public gp::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column,
                const std::string& message) override {
    if (errors_.size() >= 8) return;
    std::string e = filename;
    if (line >= 0) e += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
    errors_.push_back(e + ": " + message);
  }
  bool Empty() const { return errors_.empty(); }
  std::string Text() const {
    std::string out;
    for (const std::string& e : errors_) out += (out.empty() ? "" : "; ") + e;
    return out;
  }
  void Clear() { errors_.clear(); }

 private:
  std::vector<std::string> errors_;
};

}  // namespace

// Member order matters: the importer takes the addresses of tree and errors, and the factory uses
// the importer's pool. Destruction runs in reverse, so the factory goes before the pool its
// prototypes depend on.
struct Registries::Parts {
  MapSourceTree tree;
  FirstErrors errors;
  gp::compiler::Importer importer;
  gp::DynamicMessageFactory factory;
  explicit Parts(SourceMap sources)
      : tree(std::move(sources)), importer(&tree, &errors), factory(importer.pool()) {}
};

// Defined here, where Parts is a complete type and can be destroyed.
Registries::~Registries() = default;

const gp::DescriptorPool& Registries::Pool() const { return *parts_->importer.pool(); }

const gp::Message* Registries::Type(const std::string& full_name) const {
  auto it = types_.find(full_name);
  return it == types_.end() ? nullptr : it->second;
}

// The factory builds a prototype on first request, keeps it and owns it; callers must not delete
// it.
const gp::Message* Registries::Prototype(const gp::Descriptor* d) const {
  return parts_->factory.GetPrototype(d);
}

Result<SourceMap> ReadImportPaths(ifs::FS& fs, const std::vector<std::string>& dirs) {
  SourceMap out;
  size_t total = 0, files = 0;
  Walk w{fs, out, total, files};
  // Each directory is taken by value so that trailing slashes can be cut: "/protos//" becomes
  // "/protos", while "/" stays.
  for (std::string dir : dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    VT_RETURN_IF_ERROR(w.Dir(dir, "", 0));
  }
  return out;
}

Result<std::shared_ptr<const Registries>> RegistriesFromMap(SourceMap sources) {
  auto reg = std::shared_ptr<Registries>(new Registries());
  reg->parts_ = std::make_unique<Registries::Parts>(std::move(sources));
  Registries::Parts& p = *reg->parts_;
  // Every file is compiled before any type is registered, so one bad file fails the whole load.
  std::vector<const gp::FileDescriptor*> parsed;
  for (const auto& [name, text] : p.tree.Files()) {
    // A file already pulled in by an earlier import comes back from the pool and is not built
    // twice.
    const gp::FileDescriptor* fd = p.importer.Import(name);
    if (fd == nullptr || !p.errors.Empty()) {
      std::string why = p.errors.Empty() ? name + ": failed to parse" : p.errors.Text();
      return Error(why);
    }
    parsed.push_back(fd);
  }
  for (const gp::FileDescriptor* fd : parsed) {
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const gp::Descriptor* top = fd->message_type(i);
      const gp::Message* proto = p.factory.GetPrototype(top);
      if (proto == nullptr)
        return Errorf("failed to register type '%v': no prototype", top->name());
      reg->types_.emplace(top->full_name(), proto);
      // Goes one level down: for package p, messages p.A and p.A.B are entered in types_, p.A.B.C
      // is not.
      for (int j = 0; j < top->nested_type_count(); ++j) {
        const gp::Descriptor* nested = top->nested_type(j);
        // Map fields' entry types are declared inside the message too; they are not messages of
        // their own.
        if (nested->options().map_entry()) continue;
        const gp::Message* np = p.factory.GetPrototype(nested);
        if (np == nullptr) {
          return Errorf("failed to register type '%v': no prototype", nested->full_name());
        }
        reg->types_.emplace(nested->full_name(), np);
      }
    }
  }
  return std::shared_ptr<const Registries>(std::move(reg));
}

}  // namespace morva::impl::protobuf
