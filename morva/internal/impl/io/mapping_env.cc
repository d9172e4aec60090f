/*
 * Registers four impure mapping functions that read the host: its name, its environment variables
 * and its files. The constructors for env, file and file_rel share one caching scheme: with
 * no_cache false the value is taken while the constructor runs and the returned function only
 * hands it back, and with no_cache true the returned function does the lookup on each call.
 * CachedSpec tells the parser which of the two applies, and the constructors read the same
 * parameter, so both sides must keep the same meaning of it. hostname has no parameters and no
 * cache.
 */
#include "morva/internal/impl/io/mapping_env.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morva/internal/tarquish/parser/importer.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/public/tarquish/environment.h"

namespace morva::impl::io {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Value;
using vt::core::Error;
using vt::core::Result;

constexpr const char* kCategory = "Environment";

// An environment variable's text, or null when it is not set.
Value LookupEnv(const std::string& name) {
  // The text is copied into a string at once, because a later change to the environment may
  // overwrite what getenv points to. A variable that is set but empty gives an empty string, not
  // null.
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? Value::Null() : Value::String(std::string(v));
}

// A file of the local file system: regular files only, and no more than the data-driven limit.
Result<std::string> ReadLocal(const std::string& path) {
  // The size limit is the constant that the description of `file` quotes as text, so the two must
  // change together.
  return tarquish::parser::ReadRegularFile(path, tarquish::query::kMaxDataDrivenBytes);
}

// File contents become a bytes value rather than a string, since a file may hold data that is not
// valid text. The buffer is moved in, so a large file is not copied here.
Value AsBytes(std::string s) { return Value::ByteString(value::Bytes::Adopt(std::move(s))); }

// Builds the spec that env, file and file_rel have in common: the caller's own parameter comes
// first and no_cache second, false unless given.
tq::PluginSpecPtr CachedSpec(const std::string& description, tq::ParamDefinition first,
                             const std::string& no_cache) {
  auto s = tq::NewPluginSpec();
  s->Category(kCategory)
      .Description(description)
      .Impure()
      .Param(first)
      .Param(tq::NewBoolParam("no_cache").Description(no_cache).Default(Value::Bool(false)))
      .StaticWithFunc([](const tq::ParsedParams& p) {
        // Only a readable no_cache of false counts as static. If the parameter can't be read the
        // answer is false, and the constructor reports the error when it reads the parameter
        // itself.
        Result<bool> no_cache = p.GetBool("no_cache");
        return no_cache.ok() && !*no_cache;
      });
  return s;
}

using Reader = std::function<Result<std::string>(const tq::ParsedParams&, const std::string&)>;

// Wraps a reader in the caching scheme. The reader also receives the parsed parameters, which file
// ignores and file_rel needs for its import.
tq::FunctionConstructorV2 FileCtor(Reader read) {
  return [read = std::move(read)](const tq::ParsedParams& p) -> Result<tq::Function> {
    Result<std::string> path = p.GetString("path");
    if (!path.ok()) return path.error();
    Result<bool> no_cache = p.GetBool("no_cache");
    if (!no_cache.ok()) return no_cache.error();
    if (*no_cache) {
      // The reader, parameters and path are captured by value because this function outlives the
      // constructor call. A failed read is the error of that one call, and the next call tries
      // again.
      return tq::Function([read, p, path = *path]() -> Result<Value> {
        Result<std::string> content = read(p, path);
        if (!content.ok()) return content.error();
        return AsBytes(std::move(*content));
      });
    }
    // Here the read happens during construction, so a missing or oversized file fails the
    // constructor and no function is made.
    Result<std::string> content = read(p, *path);
    if (!content.ok()) return content.error();
    const Value cached = AsBytes(std::move(*content));
    return tq::Function([cached]() -> Result<Value> { return cached; });
  };
}

}  // namespace

// Registration stops at the first error and returns it; functions registered before that point are
// not removed.
Error RegisterEnvironmentFunctions() {
  auto host = tq::NewPluginSpec();
  host->Category(kCategory)
      .Description("Returns a string matching the hostname of the machine running morva.")
      .Impure()
      .Example("", "root.thing.host = hostname()");
  VT_RETURN_IF_ERROR(
      tq::RegisterFunctionV2("hostname", host, [](const tq::ParsedParams&) -> Result<tq::Function> {
        return tq::Function([]() -> Result<Value> {
          // The buffer starts zeroed and its last byte is withheld from gethostname, so the string
          // built from it ends inside the buffer. With a HOST_NAME_MAX of 64, the buffer has 65
          // bytes and the call is told of 64.
          char buf[HOST_NAME_MAX + 1] = {};
          if (::gethostname(buf, sizeof(buf) - 1) != 0) {
            return Error(std::string("hostname: ") + std::strerror(errno));
          }
          return Value::String(std::string(buf));
        });
      }));

  const char* note =
      "\n\nWhen the name is a static value this function resolves once, when the mapping is "
      "parsed, and yields the same result for every invocation; later changes are not seen "
      "unless `no_cache` is set to `true`.";
  auto env = CachedSpec(
      std::string("Returns the value of an environment variable, or `null` if the environment "
                  "variable does not exist.") +
          note,
      tq::NewStringParam("name").Description("The name of an environment variable."),
      "Force the variable lookup to occur for each mapping invocation.");
  env->Example("", "root.thing.key = env(\"key\").or(\"default value\")")
      .Example("", "root.thing.key = env(this.thing.env_key_name)")
      .Example(
          "When the name parameter is static this function will only resolve once and "
          "yield the same result for each invocation as an optimisation, this means that "
          "updates to env vars during runtime will not be reflected. You can disable this "
          "cache with the optional parameter `no_cache`, which when set to `true` will "
          "cause the variable lookup to be performed for each execution of the mapping.",
          "root.thing.key = env(name: \"key\", no_cache: true)");
  VT_RETURN_IF_ERROR(
      tq::RegisterFunctionV2("env", env, [](const tq::ParsedParams& p) -> Result<tq::Function> {
        Result<std::string> name = p.GetString("name");
        if (!name.ok()) return name.error();
        Result<bool> no_cache = p.GetBool("no_cache");
        if (!no_cache.ok()) return no_cache.error();
        if (*no_cache) {
          return tq::Function([name = *name]() -> Result<Value> { return LookupEnv(name); });
        }
        // A null is kept like any other value: if the variable is unset now and set later, this
        // function still yields null.
        const Value cached = LookupEnv(*name);
        return tq::Function([cached]() -> Result<Value> { return cached; });
      }));

  // The text breaks off before the limit because file and file_rel each append their own.
  const std::string file_note =
      "\n\nWith a static path the file is read once, when the mapping is parsed, and the same "
      "contents are yielded for every invocation unless `no_cache` is set to `true`. Only "
      "regular files are read, of at most ";
  auto file = CachedSpec(
      std::string("Reads a file and returns its contents. Relative paths are resolved from the "
                  "directory of the process executing the mapping. In order to read files "
                  "relative to the mapping file use the newer `file_rel` function.") +
          file_note + "64 MiB.",
      tq::NewStringParam("path").Description("The path of the target file."),
      "Force the file to be read for each mapping invocation.");
  file->Example("", "root.doc = file(env(\"MORVA_TEST_TARQUISH_FILE\")).parse_json()");
  VT_RETURN_IF_ERROR(tq::RegisterFunctionV2(
      "file", file,
      FileCtor([](const tq::ParsedParams&, const std::string& path) { return ReadLocal(path); })));

  auto rel = CachedSpec(
      std::string("Reads a file and returns its contents. Relative paths are resolved from the "
                  "directory the process was started in, the base of the mapping environment's "
                  "file imports.") +
          file_note + "1 MiB.",
      tq::NewStringParam("path").Description("The path of the target file."),
      "Force the file to be read for each mapping invocation.");
  return tq::RegisterFunctionV2("file_rel", rel,
                                FileCtor([](const tq::ParsedParams& p, const std::string& path) {
                                  // The import goes through the parsed parameters instead of
                                  // ReadLocal, so the mapping environment's importer decides how
                                  // the path is resolved.
                                  return p.ImportFile(path);
                                }));
}

}  // namespace morva::impl::io
