/*
 * Gives tests an in-memory log sink and small helpers for files, directories, shell commands and
 * line splitting. Code under test writes to a CaptureOutput, whose mutex lets a test read or clear
 * the text while other threads still write. ReadFile and Run return whole contents as one string,
 * which Lines can split for checks line by line.
 */
#pragma once

// Helpers shared by the logger's tests.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/log/output.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::log::testing {

// Keeps what was written.
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(bool terminal = false) : terminal_(terminal) {}
  vt::core::Error Write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    text_.append(lines);
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  const bool terminal_;
  mutable std::mutex mu_;
  std::string text_;
};

using TempDir = vt::core::testing::TempDir;

// A file that cannot be opened gives an empty string, the same result as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The names in a directory, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct CommandResult {
  // Stays -1 when popen fails or the shell does not exit normally; otherwise it holds the exit
  // code, such as 3 for "exit 3".
  int status = -1;
  std::string out;
};

// Runs a shell command line (the tests' own, fixed text) and collects its standard output.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A final newline adds no empty last element: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

}  // namespace morva::log::testing
