#pragma once

// For tests and benchmarks: a directory of their own under the system's temporary folder.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vt::core::testing {

// A fresh directory named <prefix>_XXXXXX (mode 0700) in parent (the system's temporary folder
// by default), removed with everything in it when the object goes. Throws when the directory
// cannot be made, so that the test fails there rather than writing elsewhere.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vt_test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name; name may hold directories.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The same as a path.
  std::filesystem::path operator/(std::string_view name) const { return File(name); }
  // Writes data to File(name), making its directories; the file's path.
  std::string Write(std::string_view name, std::string_view data) const {
    const std::filesystem::path p = File(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  // What File(name) holds; empty when it cannot be read.
  std::string Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace vt::core::testing
