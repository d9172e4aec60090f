#include "pkg/config/env_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"

extern char** environ;

namespace vt::config {
namespace {

using core::Error;
using core::Errorf;

constexpr size_t kMaxLine = 65536;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::set<std::string> PresentKeys() {
  std::set<std::string> keys;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    keys.insert(std::string(entry.substr(0, entry.find('='))));
  }
  return keys;
}

// A region or environment component that could leave the configuration folder.
bool UnsafeComponent(std::string_view c) {
  return c == "." || c == ".." || c.find('/') != std::string_view::npos ||
         c.find('\0') != std::string_view::npos;
}

Error LoadFile(const EnvFileLog& log, const std::string& path, const RuntimeVariableHook& hook) {
  bool missing = false;
  auto parsed = ReadEnvFile(path, &missing);
  if (!parsed.ok()) return parsed.error();
  if (missing) return {};
  std::set<std::string> present = PresentKeys();
  for (const auto& [key, value] : *parsed) {
    if (present.count(key) != 0) continue;
    if (log) log("exporting new env variable at startup", "key", key);
    if (setenv(key.c_str(), value.c_str(), 1) != 0) {
      return Errorf("unable to set environment variable %s: %s", key, std::strerror(errno));
    }
    if (hook) {
      if (Error e = hook(key, value)) return e;
    }
  }
  return {};
}

Error LoadFolder(const EnvFileLog& log, const std::string& folder,
                 const RuntimeVariableHook& hook) {
  std::string region = std::getenv("REGION") ? std::getenv("REGION") : "";
  std::string environment = std::getenv("ENVIRONMENT") ? std::getenv("ENVIRONMENT") : "";
  std::string env_name = environment, suffix;
  if (size_t u = environment.find('_'); u != std::string::npos) {
    env_name = environment.substr(0, u);
    suffix = environment.substr(u + 1);
  }
  for (std::string_view c :
       {std::string_view(region), std::string_view(env_name), std::string_view(suffix)}) {
    if (UnsafeComponent(c)) {
      return Errorf("refusing configuration path component %s from REGION or ENVIRONMENT",
                    core::Quote(c));
    }
  }
  struct Attempt {
    std::string path;
    const char* what;
  } attempts[] = {
      {JoinClean({folder, region, env_name, suffix, "env"}),
       "error loading region/environment specific configuration file: %s, err: %w"},
      {JoinClean({folder, region, env_name, "env"}),
       "error loading environment configuration file: %s, err: %w"},
      {JoinClean({folder, region, "env"}),
       "error loading region specific configuration file: %s, err: %w"},
      {JoinClean({folder, "env"}),
       "error loading service specific configuration file: %s, err: %w"},
  };
  for (const auto& a : attempts) {
    if (log) log("trying to load env file", "path", a.path);
    if (Error e = LoadFile(log, a.path, hook)) return Errorf(a.what, a.path, e);
  }
  return {};
}

}  // namespace

std::string JoinClean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return core::CleanPath(joined);
}

core::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view content) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < content.size()) {
    size_t nl = content.find('\n', i);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view raw = content.substr(i, nl - i);
    i = nl + 1;
    if (raw.size() > kMaxLine) {
      return Errorf("line longer than %d bytes in env file", static_cast<int>(kMaxLine));
    }
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(std::string_view(line).substr(eq + 1));
    if (key.empty()) return Errorf("empty key in env file: %s", line);
    if (value.empty()) return Errorf("empty value in env file: %s", line);
    out[key] = value;
  }
  return out;
}

core::Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path,
                                                             bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *missing = true;
      return std::map<std::string, std::string>{};
    }
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseEnvFile(content);
}

Error LoadConfig(const EnvFileLog& log, const std::string& base_dir, const std::string& service,
                 const RuntimeVariableHook& runtime_hook) {
  if (UnsafeComponent(service) || service.empty()) {
    return Errorf("failed to load service env file: %w",
                  Errorf("invalid service name %s", core::Quote(service)));
  }
  std::string config = JoinClean({base_dir, "config"});
  if (Error e = LoadFolder(log, JoinClean({config, service}), runtime_hook)) {
    return Errorf("failed to load service env file: %w", e);
  }
  if (Error e = LoadFolder(log, JoinClean({config, "common"}), runtime_hook)) {
    return Errorf("failed to load service common file: %w", e);
  }
  return {};
}

}  // namespace vt::config
