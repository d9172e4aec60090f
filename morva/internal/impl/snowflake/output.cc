/*
 * Groups the messages of a batch into files, uploads each file with a PUT statement and then calls
 * Snowpipe for the files that name a pipe. newSnowflakeWriterFromConfig turns the parsed settings
 * into a writer once, reading the private key on the way, and RegisterSnowflake ties that to the
 * output's name. At run time Connect must have opened the pool before WriteBatch can upload. The
 * pool is the writer's only changing state and is guarded by one lock, which covers the uploads of
 * a batch but not its Snowpipe calls.
 */
#include "morva/internal/impl/snowflake/output.h"

#include <openssl/crypto.h>

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "morva/internal/impl/snowflake/keys.h"
#include "morva/internal/impl/snowflake/snowpipe.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/guarded_client.h"
#include "pkg/xsync/rwmutex.h"

namespace morva::impl::snowflake {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// One value of the compression setting. The extension is used for files whose messages give none,
// and the last two members go unchanged into the options of the PUT statement.
struct compressionType {
  const char* name;
  const char* doc;
  const char* extension;
  const char* autoCompress;
  const char* sourceCompression;
};

// Only AUTO lets the upload compress; the other rows declare what the bytes already are. GZIP with
// 4 threads, for example, gives AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = GZIP PARALLEL = 4. The
// names are both the documented options and what the setting is matched against, so a new row is
// enough to add a type.
constexpr compressionType kCompressions[] = {
    {"NONE",
     "No compression is applied and messages must contain plain-text JSON. Default "
     "`file_extension`: `json`.",
     "json", "FALSE", "NONE"},
    {"AUTO",
     "Compression (gzip) is applied automatically by the output and messages must contain "
     "plain-text JSON. Default `file_extension`: `gz`.",
     "gz", "TRUE", "AUTO_DETECT"},
    {"GZIP",
     "Messages must be pre-compressed using the gzip algorithm. Default `file_extension`: `gz`.",
     "gz", "FALSE", "GZIP"},
    {"DEFLATE",
     "Messages must be pre-compressed using the zlib algorithm (with zlib header, RFC1950). "
     "Default `file_extension`: `deflate`.",
     "deflate", "FALSE", "DEFLATE"},
    {"RAW_DEFLATE",
     "Messages must be pre-compressed using the flate algorithm (without header, RFC1951). "
     "Default `file_extension`: `raw_deflate`.",
     "raw_deflate", "FALSE", "RAW_DEFLATE"},
    {"ZSTD",
     "Messages must be pre-compressed using the Zstandard algorithm. Default `file_extension`: "
     "`zst`.",
     "zst", "FALSE", "ZSTD"},
};

// The grouping key of a batch: messages with equal keys share one file.
struct file {
  std::string stage, stagePath, fileName, fileExtension, requestID, snowpipe;
  // Every field takes part, because two messages that compare equal here end up in one file with
  // one request ID and one pipe. A field left out would merge files that differ only in it. It
  // also follows that a request ID which differs per message gives one file per message.
  bool operator<(const file& o) const {
    return std::tie(stage, stagePath, fileName, fileExtension, requestID, snowpipe) <
           std::tie(o.stage, o.stagePath, o.fileName, o.fileExtension, o.requestID, o.snowpipe);
  }
};

// A Snowpipe call owed by an uploaded file.
struct pendingCall {
  // filePath is the path below the stage, with the stage itself left out; requestID is the one
  // used for the upload, whether it came from the messages or was generated.
  std::string snowpipe, requestID, filePath;
};

// The non-empty parts joined by "/" and cleaned; empty when both are empty.
std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts are answered before any cleaning, so the result stays empty whatever CleanPath
  // makes of an empty path. A stage of @%t and a path of foo/bar give @%t/foo/bar, and an empty
  // path with a.json gives a.json.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return vt::core::CleanPath(b);
  if (b.empty()) return vt::core::CleanPath(a);
  return vt::core::CleanPath(std::string(a) + "/" + std::string(b));
}

// Whether s can stand in a single-quoted literal of the statement whatever escape rules the
// service applies inside it.
bool Quotable(std::string_view s) {
  // The length of 4 is needed because the set begins with a NUL: taken as a C string it would be
  // empty and every text would pass. The single quote is not in the set, since QuoteLiteral can
  // carry it by doubling.
  return s.find_first_of(std::string_view("\0\r\n\\", 4)) == std::string_view::npos;
}

// Makes the same test as QuoteLiteral but names the setting at fault. Group runs it on each part,
// so that a bad value fails the batch before its first upload rather than between two of them.
Error CheckQuotable(const char* what, const std::string& v) {
  if (!Quotable(v)) {
    return Errorf(
        "%s %q holds a NUL, CR, LF or backslash character, which a PUT statement cannot carry",
        what, v);
  }
  return Error();
}

// A stage path computed from a message stays below its stage: "../@other" would otherwise
// move the upload into another stage once the location is cleaned.
Error CheckWithinStage(const std::string& stage, const std::string& stagePath) {
  // Both sides are cleaned before they are compared, so the test sees the location that the
  // statement will carry. For the stage @%t, the path a/../b becomes @%t/b and passes, while
  // ../@other becomes @other and is refused. A path that leads back to the stage itself, such as
  // an empty one, is accepted by the first comparison.
  const std::string base = vt::core::CleanPath(stage);
  const std::string location = JoinPath(stage, stagePath);
  if (location == base || vt::core::PathWithin(base, location)) return Error();
  return Errorf("stage path %q climbs out of the stage %q", stagePath, stage);
}

// Writes batches through one connection pool. The settings and the Snowpipe caller are const after
// construction and are used without the lock; db_ is touched only while connMut_ is held.
class snowflakeWriter final : public svc::BatchOutput {
 public:
  struct settings {
    svc::Logger logger;
    DriverConfig driverConfig;
    // These start out null and must all be assigned before a writer is built from the settings,
    // since Group evaluates each of them for every message. newSnowflakeWriterFromConfig does so.
    svc::InterpolatedString stage{nullptr}, path{nullptr}, fileName{nullptr},
        fileExtension{nullptr}, requestID{nullptr};
    // Unset when the configuration names no pipe; Group then leaves the pipe name of every file
    // empty and no call is owed.
    std::optional<svc::InterpolatedString> snowpipe;
    std::string putOptions;  // what follows the two literals of the PUT statement
    std::string defaultStageFileExtension;
    std::shared_ptr<const Driver> driver;
    // Asked once for each file whose request ID comes out empty, never once per message.
    std::function<Result<std::string>()> uuidGenerator;
  };

  snowflakeWriter(settings s, snowpipeSettings pipe)
      : s_(std::move(s)), snowpipe_(std::move(pipe)) {}

  // Opens the pool unless there is one already, so calling it again is harmless. A failed Open
  // leaves db_ empty and the next call tries again. The driver connects lazily, so success here
  // does not prove that the service can be reached.
  Task<Error> Connect(Context ctx) override {
    // When Lock fails the mutex is not held, so this return must not unlock it. The same holds in
    // WriteBatch and Close.
    if (Error err = co_await connMut_.Lock(ctx)) co_return err;
    Error out;
    if (!db_) {
      Result<std::shared_ptr<DB>> db = s_.driver->Open(s_.driverConfig);
      if (db.ok()) {
        db_ = std::move(*db);
      } else {
        // The error is kept in out rather than returned at once, because the unlock below must run
        // on this path too.
        out = Errorf("failed to connect to snowflake: %s", db.error().message());
      }
    }
    connMut_.Unlock();
    co_return out;
  }

  // Uploads all files of the batch first and only then makes the Snowpipe calls. A failed upload
  // therefore means that no call is made, not even for files of the batch already uploaded, and a
  // failed call ends the ones after it. Either way the whole batch gets the error, while nothing
  // here removes the files already in the stage.
  Task<Error> WriteBatch(Context ctx, svc::MessageBatch batch) override {
    if (Error err = co_await connMut_.Lock(ctx)) co_return err;
    std::vector<pendingCall> calls;
    // Upload fills calls through a pointer, so the vector has to outlive the task; it does, as the
    // task is awaited to its end in this same frame.
    Task<Error> uploading = Upload(ctx, std::move(batch), &calls);
    Error err = co_await std::move(uploading);
    // Released before err is looked at, so that success and failure both give the lock back.
    connMut_.Unlock();
    if (err) co_return err;
    // Run without the lock, so a slow HTTP call holds up neither the next batch's upload nor
    // Close. Only locals and const members may be used from here on.
    for (const pendingCall& c : calls) {
      s_.logger.Debugf("Calling Snowpipe with requestId=%s", c.requestID);
      Task<Error> calling = snowpipe_.callSnowpipe(ctx, c.snowpipe, c.requestID, c.filePath);
      if (Error e = co_await std::move(calling)) {
        co_return Errorf("failed to call Snowpipe: %s", e.message());
      }
    }
    co_return Error();
  }

  // Waits for a running upload, since that holds the lock, but not for Snowpipe calls, which do
  // not.
  Task<Error> Close(Context ctx) override {
    if (Error err = co_await connMut_.Lock(ctx)) co_return err;
    Error out;
    if (db_) {
      out = db_->Close();
      // Dropped even when Close reports an error, so the failing pool is not used again: a second
      // Close does nothing, and WriteBatch answers ErrNotConnected until Connect has opened a new
      // one.
      db_.reset();
    }
    connMut_.Unlock();
    co_return out;
  }

 private:
  // The groups of the batch with their bytes; the first failing setting fails the whole batch.
  Result<std::map<file, std::string>> Group(const svc::MessageBatch& batch) const {
    // The map puts the files in the order of their keys, not in that of the batch. Within one file
    // the messages keep their batch order.
    std::map<file, std::string> files;
    for (const svc::Message& m : batch) {
      file f;
      Result<std::string> v = s_.stage.TryString(m);
      if (!v.ok()) return Errorf("failed to get stage: %s", v.error().message());
      // The stage is the only setting that may not come out empty: the path may be absent, and
      // name, extension and request ID have a fallback each.
      if (v->empty()) return Error("failed to get stage: the stage cannot be empty");
      f.stage = std::move(*v);
      v = s_.path.TryString(m);
      if (!v.ok()) return Errorf("failed to get stage path: %s", v.error().message());
      f.stagePath = std::move(*v);
      v = s_.requestID.TryString(m);
      if (!v.ok()) return Errorf("failed to get request ID: %s", v.error().message());
      f.requestID = std::move(*v);
      v = s_.fileName.TryString(m);
      if (!v.ok()) return Errorf("failed to get file: %s", v.error().message());
      f.fileName = std::move(*v);
      v = s_.fileExtension.TryString(m);
      if (!v.ok()) return Errorf("failed to get file extension: %s", v.error().message());
      // An empty extension falls back to that of the compression type, so a file under GZIP ends
      // in gz. The fallback is applied before grouping, so a message that spells out gz shares the
      // file of one that leaves it empty.
      f.fileExtension = v->empty() ? s_.defaultStageFileExtension : std::move(*v);
      // The name may still come out empty for some messages; their files are uploaded without a
      // Snowpipe call.
      if (s_.snowpipe) {
        v = s_.snowpipe->TryString(m);
        if (!v.ok()) return Errorf("failed to get snowpipe: %s", v.error().message());
        f.snowpipe = std::move(*v);
      }
      // From here to the end of the loop body nothing has been sent yet, so a message that fails a
      // check stops the whole batch with no file uploaded. The request ID is tested only where it
      // becomes the file name, because otherwise it does not enter the statement.
      VT_RETURN_IF_ERROR(CheckQuotable("stage", f.stage));
      VT_RETURN_IF_ERROR(CheckQuotable("stage path", f.stagePath));
      VT_RETURN_IF_ERROR(CheckQuotable("file name", f.fileName));
      // A file without a name of its own is named after its request ID.
      if (f.fileName.empty()) VT_RETURN_IF_ERROR(CheckQuotable("request ID", f.requestID));
      VT_RETURN_IF_ERROR(CheckQuotable("file extension", f.fileExtension));
      VT_RETURN_IF_ERROR(CheckWithinStage(f.stage, f.stagePath));
      // Appends the message's bytes with nothing between them: messages a and b with equal keys
      // give a file holding ab. A separator or an archive format has to come from a processor
      // before this output. f may have been moved from and is not used again.
      files[std::move(f)].append(m.AsBytes());
    }
    return files;
  }

  // One PUT per group, under the lock; the Snowpipe calls owed go to *calls.
  Task<Error> Upload(Context ctx, svc::MessageBatch batch, std::vector<pendingCall>* calls) {
    // Reached when Connect has not succeeded yet or Close has run since; it is tested before the
    // work of grouping.
    if (!db_) co_return svc::ErrNotConnected();
    Result<std::map<file, std::string>> files = Group(batch);
    if (!files.ok()) co_return files.error();
    // A reference of its own keeps the pool alive across the awaits below.
    std::shared_ptr<DB> db = db_;
    for (auto& entry : *files) {
      const file& f = entry.first;
      // A copy, since the key of a map entry is const and the ID may have to be generated. The
      // generated ID serves both as the file name and in the Snowpipe call, so the two can be
      // matched.
      std::string requestID = f.requestID;
      if (requestID.empty()) {
        Result<std::string> id = s_.uuidGenerator();
        if (!id.ok()) co_return Errorf("failed to generate requestID: %s", id.error().message());
        requestID = std::move(*id);
      }
      // With no file name, a request ID of r1 and the extension json, the file is r1.json. The dot
      // is added here, so the extension is configured without one.
      const std::string fileName =
          (f.fileName.empty() ? requestID : f.fileName) + "." + f.fileExtension;
      // For the path foo/bar this is foo/bar/r1.json. It serves as the name in the URI and,
      // without the stage, as the path reported to Snowpipe.
      std::string filePath = JoinPath(f.stagePath, fileName);
      // The URI only names the file; the bytes are those of entry.second, passed to ExecContext
      // beside the statement.
      Result<std::string> uri = QuoteLiteral("file://" + filePath);
      if (!uri.ok()) co_return uri.error();
      // The target is the directory below the stage, here without the file name, which the
      // statement carries in the URI.
      Result<std::string> location = QuoteLiteral(JoinPath(f.stage, f.stagePath));
      if (!location.ok()) co_return location.error();
      std::string statement = "PUT " + *uri + " " + *location + " " + s_.putOptions;
      // ExecContext takes the contents as a view, so files must stay unchanged until the task is
      // done; it lives in this frame and is not modified in the loop.
      Task<Error> running = db->ExecContext(ctx, std::move(statement), entry.second);
      // The first failure ends the loop: files later in key order are not tried, and those before
      // it stay uploaded.
      if (Error err = co_await std::move(running)) {
        co_return Errorf("failed to run query: %s", err.message());
      }
      // Noted only once the PUT has succeeded, so Snowpipe is never told of a file that was not
      // uploaded.
      if (!f.snowpipe.empty()) {
        pendingCall call;
        call.snowpipe = f.snowpipe;
        // requestID and filePath are moved from last, when the statement no longer needs them.
        call.requestID = std::move(requestID);
        call.filePath = std::move(filePath);
        calls->push_back(std::move(call));
      }
    }
    co_return Error();
  }

  const settings s_;
  const snowpipeCaller snowpipe_;
  // Guards db_ and, being held for the length of Upload, lets the files of only one batch be
  // uploaded at a time. It is taken only through Lock here, so there are no concurrent readers.
  vt::xsync::RWMutex connMut_;
  // Empty until a Connect succeeds and again after Close.
  std::shared_ptr<DB> db_;
};

// The request ID generator used when the dependencies bring none; the wrapper gives it the type
// that settings::uuidGenerator expects.
Result<std::string> RandomRequestID() { return vt::ids::NewRandomUUIDString(); }

// A string setting; `msg` wraps a failure of reading it.
Result<std::string> ReadString(const svc::ParsedConfig& conf, const char* key, const char* msg) {
  // msg is used as a format and must hold exactly one %s, which takes the cause of the failure.
  Result<std::string> v = conf.FieldString({key});
  if (!v.ok()) return Errorf(msg, v.error().message());
  return v;
}

// Reads a setting whose value is evaluated per message later on. The key is used both to find the
// field and in the error text.
Result<svc::InterpolatedString> ReadInterpolated(const svc::ParsedConfig& conf, const char* key) {
  Result<svc::InterpolatedString> v = svc::FieldInterpolatedString(conf, {key});
  if (!v.ok()) return Errorf("failed to parse %s: %s", key, v.error().message());
  return v;
}

}  // namespace

// Makes a single-quoted literal, doubling each quote inside: it's becomes 'it''s'. Text with a
// character that Quotable rejects gives an error instead of being escaped, so a caller has to
// check the result before building a statement.
Result<std::string> QuoteLiteral(std::string_view s) {
  if (!Quotable(s)) {
    return Errorf(
        "%q holds a NUL, CR, LF or backslash character, which a PUT statement cannot carry",
        std::string(s));
  }
  std::string out = "'";
  for (char c : s) {
    out += c;
    // Added after the quote just copied, so the pair stands for one quote and does not end the
    // literal.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Describes the fields, their defaults and the lint rules. newSnowflakeWriterFromConfig depends on
// this: a field with a default is read there directly, while region, cloud, password,
// private_key_file, private_key_pass and snowpipe are optional without one and are read only after
// a Contains test. Changing a default or making a field optional needs the same change there.
svc::ConfigSpec snowflakePutOutputConfig() {
  std::map<std::string, std::string> compressions;
  // Filled from the table that the configuration is matched against, so the documented options and
  // the accepted ones stay the same.
  for (const compressionType& c : kCompressions) compressions[c.name] = c.doc;
  // A plain C string, which is why the descriptions it is added to are wrapped in std::string
  // first: two character pointers cannot be added.
  const auto interpolatedDoc =
      "\n\nThis field supports interpolation functions, evaluated per message of a batch.";
  svc::ConfigSpec spec;
  spec.Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary(
          "Sends messages to Snowflake stages and, optionally, calls Snowpipe to load this data "
          "into one or more tables.")
      .Description(
          "In order to use a different stage and / or Snowpipe for each message, you can use "
          "function interpolations as described in the interpolation documentation. When using "
          "batching, messages are grouped by the calculated stage and Snowpipe and are streamed "
          "to individual files in their corresponding stage and, optionally, a Snowpipe "
          "`insertFiles` REST API call will be made for each individual file.\n\n"
          "### Credentials\n\n"
          "Two authentication mechanisms are supported:\n"
          "- User/password\n"
          "- Key Pair Authentication\n\n"
          "#### User/password\n\n"
          "This is a basic authentication mechanism which allows you to PUT data into a stage. "
          "However, it is not compatible with Snowpipe.\n\n"
          "#### Key Pair Authentication\n\n"
          "This authentication mechanism allows Snowpipe functionality, but it does require "
          "configuring an SSH Private Key beforehand. Please consult the service's "
          "documentation for details on registering the public key with the user.\n\n"
          "Note that the private key must be encrypted with PKCS#5 v2.0 when it is encrypted "
          "at all: keys encrypted with the PKCS#5 v1.5 scheme pbeWithMD5AndDES-CBC are not "
          "supported.\n\n"
          "### Batching\n\n"
          "It's common to want to upload messages to Snowflake as batched archives. The "
          "easiest way to do this is to batch your messages at the output level and join the "
          "batch of messages with an `archive` (and, when the values are pre-compressed, a "
          "`compress`) processor.\n\n"
          "### Snowpipe\n\n"
          "Given a table with a single column of type `variant` and a pipe that copies from "
          "the table's stage with a JSON file format and automatic compression detection, set "
          "`stage` to the table stage, `snowpipe` to the pipe, `compression` to `AUTO` and "
          "join batches with the `concatenate` archive format, or with `json_array` when the "
          "pipe's file format strips the outer array. Only pipes whose file format type is "
          "JSON are supported.\n\n"
          "### Quoting\n\n"
          "The file path and the stage location are single-quoted literals of the PUT "
          "statement, with every `'` doubled; a stage, path, file name or file extension "
          "holding a NUL, CR, LF or backslash character fails its batch.\n\n"
          "### Troubleshooting\n\n"
          "Snowpipe provides the `insertReport` and `loadHistoryScan` REST API endpoints which "
          "can be used to get information about recent Snowpipe calls. In order to query them, "
          "you'll first need to generate a JWT token for the key pair. The request ID of each "
          "call can be set from metadata through `request_id`, and the debug log prints every "
          "request ID sent to Snowpipe.\n\n"
          "## Performance\n\n"
          "This output benefits from sending multiple messages in flight in parallel for "
          "improved performance. You can tune the max number of in flight messages (or message "
          "batches) with the field `max_in_flight`. Batches are uploaded one at a time; the "
          "Snowpipe calls of a batch run beside the uploads of the next.\n\n"
          "This output benefits from sending messages as a batch for improved performance. "
          "Batches can be formed at both the input and output level. You can find out more in "
          "the batching documentation.")
      .Example("Kafka / realtime brokers",
               "Upload message batches from realtime brokers such as Kafka persisting the batch "
               "partition and offsets in the stage path and file name respectively and send "
               "Snowpipe requests to load them into a table. The first and last message offsets "
               "of each batch are stored in metadata, together with a timestamp of the batch.",
               "input:\n"
               "  kafka:\n"
               "    addresses:\n"
               "      - localhost:9092\n"
               "    topics:\n"
               "      - foo\n"
               "    consumer_group: morva\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - mapping: |\n"
               "            meta kafka_start_offset = meta(\"kafka_offset\").from(0)\n"
               "            meta kafka_end_offset = meta(\"kafka_offset\").from(-1)\n"
               "            meta batch_timestamp = if batch_index() == 0 { now() }\n"
               "        - mapping: |\n"
               "            meta batch_timestamp = if batch_index() != 0 { "
               "meta(\"batch_timestamp\").from(0) }\n"
               "\n"
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/${! meta(\"kafka_partition\") }\n"
               "    file_name: ${! meta(\"kafka_start_offset\") }_${! meta(\"kafka_end_offset\") "
               "}_${! meta(\"batch_timestamp\") }\n"
               "    upload_parallel_threads: 4\n"
               "    compression: NONE\n"
               "    snowpipe: example_snowpipe\n")
      .Example("No compression",
               "Upload concatenated messages into a `.json` file to a table stage without "
               "calling Snowpipe.",
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/bar/baz\n"
               "    upload_parallel_threads: 4\n"
               "    compression: NONE\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - archive:\n"
               "            format: concatenate\n")
      .Example("Parquet format with snappy compression",
               "Upload concatenated messages into a `.parquet` file to a table stage without "
               "calling Snowpipe.",
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/bar/baz\n"
               "    file_extension: parquet\n"
               "    upload_parallel_threads: 4\n"
               "    compression: NONE\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - parquet_encode:\n"
               "            schema:\n"
               "              - name: ID\n"
               "                type: INT64\n"
               "              - name: CONTENT\n"
               "                type: BYTE_ARRAY\n"
               "            default_compression: snappy\n")
      .Example("Automatic compression",
               "Upload concatenated messages compressed automatically into a `.gz` archive "
               "file to a table stage without calling Snowpipe.",
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/bar/baz\n"
               "    upload_parallel_threads: 4\n"
               "    compression: AUTO\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - archive:\n"
               "            format: concatenate\n")
      .Example("DEFLATE compression",
               "Upload concatenated messages compressed into a `.deflate` archive file to a "
               "table stage and call Snowpipe to load them into a table.",
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/bar/baz\n"
               "    upload_parallel_threads: 4\n"
               "    compression: DEFLATE\n"
               "    snowpipe: example_snowpipe\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - archive:\n"
               "            format: concatenate\n"
               "        - compress:\n"
               "            algorithm: zlib\n")
      .Example("RAW_DEFLATE compression",
               "Upload concatenated messages compressed into a `.raw_deflate` archive file to "
               "a table stage and call Snowpipe to load them into a table.",
               "output:\n"
               "  snowflake_put:\n"
               "    account: example-account\n"
               "    user: example-user\n"
               "    private_key_file: ./privateKeyFile.pem\n"
               "    role: ACCOUNTADMIN\n"
               "    database: example-database\n"
               "    warehouse: EXAMPLE_WAREHOUSE\n"
               "    schema: PUBLIC\n"
               "    stage: \"@%example_table\"\n"
               "    path: foo/bar/baz\n"
               "    upload_parallel_threads: 4\n"
               "    compression: RAW_DEFLATE\n"
               "    snowpipe: example_snowpipe\n"
               "    batching:\n"
               "      count: 10\n"
               "      period: 3s\n"
               "      processors:\n"
               "        - archive:\n"
               "            format: concatenate\n"
               "        - compress:\n"
               "            algorithm: flate\n")
      .Field(svc::NewStringField("account").Description(
          "Account name, which is the same as the Account Identifier as described in the "
          "service's documentation. However, when using an Account Locator, the Account "
          "Identifier is formatted as `<account_locator>.<region_id>.<cloud>` and this field "
          "needs to be populated using the `<account_locator>` part."))
      .Field(svc::NewStringField("region")
                 .Description(
                     "Optional region field which needs to be populated when using an Account "
                     "Locator and it must be set to the `<region_id>` part of the Account "
                     "Identifier (`<account_locator>.<region_id>.<cloud>`).")
                 .Optional())
      .Field(svc::NewStringField("cloud")
                 .Description(
                     "Optional cloud platform field which needs to be populated when using an "
                     "Account Locator and it must be set to the `<cloud>` part of the Account "
                     "Identifier (`<account_locator>.<region_id>.<cloud>`), for example `aws`, "
                     "`gcp` or `azure`.")
                 .Optional())
      .Field(svc::NewStringField("user").Description("Username."))
      .Field(
          svc::NewStringField("password").Description("An optional password.").Optional().Secret())
      .Field(svc::NewStringField("private_key_file")
                 .Description("The path to a file containing the private SSH key.")
                 .Optional())
      .Field(svc::NewStringField("private_key_pass")
                 .Description("An optional private SSH key passphrase.")
                 .Optional()
                 .Secret())
      .Field(svc::NewStringField("role").Description("Role."))
      .Field(svc::NewStringField("database").Description("Database."))
      .Field(svc::NewStringField("warehouse").Description("Warehouse."))
      .Field(svc::NewStringField("schema").Description("Schema."))
      .Field(svc::NewInterpolatedStringField("stage").Description(
          std::string("Stage name. Use either one of the supported stage types: a user stage "
                      "(`@~`), a table stage (`@%<table>`) or a named stage (`@<stage>`).") +
          interpolatedDoc))
      .Field(svc::NewInterpolatedStringField("path")
                 .Description(std::string("Stage path.") + interpolatedDoc)
                 .Default(""))
      .Field(svc::NewInterpolatedStringField("file_name")
                 .Description(
                     std::string("Stage file name. Will be equal to the Request ID if not set or "
                                 "empty.") +
                     interpolatedDoc)
                 .Optional()
                 .Version("1.0.0")
                 .Default(""))
      .Field(
          svc::NewInterpolatedStringField("file_extension")
              .Description(std::string("Stage file extension. Will be derived from the configured "
                                       "`compression` if not set or empty. For example `csv` or "
                                       "`parquet`.") +
                           interpolatedDoc)
              .Optional()
              .Version("1.0.0")
              .Default(""))
      .Field(svc::NewIntField("upload_parallel_threads")
                 .Description("Specifies the number of threads to use for uploading files.")
                 .Advanced()
                 .Default(4)
                 .LintRule("root = if this < 1 || this > 99 { [ \"upload_parallel_threads must "
                           "be between 1 and 99\" ] }"))
      .Field(svc::NewStringAnnotatedEnumField("compression", compressions)
                 .Description("Compression type.")
                 .Default("AUTO"))
      .Field(svc::NewInterpolatedStringField("request_id")
                 .Description(
                     std::string("Request ID. Will be assigned a random UUID (v4) string if not "
                                 "set or empty.") +
                     interpolatedDoc)
                 .Optional()
                 .Version("1.0.0")
                 .Default(""))
      .Field(svc::NewInterpolatedStringField("snowpipe")
                 .Description(std::string("An optional Snowpipe name. Use the `<snowpipe>` part "
                                          "from `<database>.<schema>.<snowpipe>`.") +
                              interpolatedDoc)
                 .Optional())
      .Field(svc::NewBoolField("client_session_keep_alive")
                 .Description(
                     "Enable Snowflake keepalive mechanism to prevent the client session from "
                     "expiring after 4 hours (error 390114).")
                 .Advanced()
                 .Default(false))
      .Field(svc::NewBatchPolicyField("batching"))
      .Field(svc::NewIntField("max_in_flight")
                 .Description("The maximum number of parallel message batches to have in flight "
                              "at any given time.")
                 .Default(1))
      .LintRule(R"(root = match {
  this.exists("password") && this.password != "" && this.exists("private_key_file") && this.private_key_file != "" => [ "both `password` and `private_key_file` can't be set simultaneously" ],
  this.exists("snowpipe") && this.snowpipe != "" && (!this.exists("private_key_file") || this.private_key_file == "") => [ "`private_key_file` is required when setting `snowpipe`" ],
})");
  return spec;
}

// Builds a writer from the parsed configuration and returns at the first setting that cannot be
// read. Nothing is connected here, but the key file is read, so a bad key shows up now rather than
// at the first upload, and a key file changed later is not noticed by this writer.
Result<std::shared_ptr<svc::BatchOutput>> newSnowflakeWriterFromConfig(
    const svc::ParsedConfig& conf, const svc::Resources& res, snowflakeDeps deps) {
  snowflakeWriter::settings s;
  snowpipeSettings pipe;
  s.logger = res.GetLogger();
  // With the fallback driver the configuration is still read and checked in full; the refusal
  // comes from Connect.
  s.driver = deps.driver ? deps.driver : UnavailableDriver();
  s.uuidGenerator = deps.uuidGenerator ? deps.uuidGenerator : RandomRequestID;
  // The Snowpipe address is made of the configured account: under the stream's address guard
  // it reaches no local or metadata address.
  pipe.httpClient = deps.httpClient
                        ? deps.httpClient
                        : vt::xhttp::NewGuardedDefaultClient(svc::ClientAddressGuard(conf));
  // Without a clock in the dependencies, the one that snowpipeSettings starts with is kept.
  if (deps.clock) pipe.clock = deps.clock;
  // Refers into s, so it must be filled completely before s is moved into the writer at the end.
  DriverConfig& d = s.driverConfig;

  VT_ASSIGN_OR_RETURN(pipe.account, ReadString(conf, "account", "failed to parse account: %s"));
  // Starts as the bare account and takes the region and then the cloud after a dot each: acct,
  // us-east-1 and aws give acct.us-east-1.aws. pipe.account keeps the part before the first
  // addition.
  pipe.accountIdentifier = pipe.account;
  if (conf.Contains({"region"})) {
    VT_ASSIGN_OR_RETURN(std::string region,
                        ReadString(conf, "region", "failed to parse region: %s"));
    pipe.accountIdentifier += "." + region;
  }
  if (conf.Contains({"cloud"})) {
    VT_ASSIGN_OR_RETURN(std::string cloud, ReadString(conf, "cloud", "failed to parse cloud: %s"));
    pipe.accountIdentifier += "." + cloud;
  }
  VT_ASSIGN_OR_RETURN(pipe.user, ReadString(conf, "user", "failed to parse user: %s"));
  std::string password;
  if (conf.Contains({"password"})) {
    VT_ASSIGN_OR_RETURN(password, ReadString(conf, "password", "failed to parse password: %s"));
  }
  VT_ASSIGN_OR_RETURN(d.role, ReadString(conf, "role", "failed to parse role: %s"));
  VT_ASSIGN_OR_RETURN(pipe.database, ReadString(conf, "database", "failed to parse database: %s"));
  VT_ASSIGN_OR_RETURN(d.warehouse, ReadString(conf, "warehouse", "failed to parse warehouse: %s"));
  VT_ASSIGN_OR_RETURN(pipe.schema, ReadString(conf, "schema", "failed to parse schema: %s"));
  VT_ASSIGN_OR_RETURN(s.stage, ReadInterpolated(conf, "stage"));
  VT_ASSIGN_OR_RETURN(s.path, ReadInterpolated(conf, "path"));
  VT_ASSIGN_OR_RETURN(s.fileName, ReadInterpolated(conf, "file_name"));
  VT_ASSIGN_OR_RETURN(s.fileExtension, ReadInterpolated(conf, "file_extension"));
  Result<int64_t> threads = conf.FieldInt({"upload_parallel_threads"});
  if (!threads.ok()) {
    return Errorf("failed to parse upload_parallel_threads: %s", threads.error().message());
  }
  VT_ASSIGN_OR_RETURN(std::string compression,
                      ReadString(conf, "compression", "failed to parse compression: %s"));
  // Stays null when no row has exactly this name, upper and lower case included. An unknown type
  // is then an error instead of silently falling back to a default.
  const compressionType* ct = nullptr;
  for (const compressionType& c : kCompressions) {
    if (compression == c.name) ct = &c;
  }
  if (ct == nullptr) return Errorf("unrecognised compression type: %s", compression);
  s.defaultStageFileExtension = ct->extension;
  // Composed once, as these options are the same for every file; only the two literals before them
  // change.
  s.putOptions = vt::core::Sprintf("AUTO_COMPRESS = %s SOURCE_COMPRESSION = %s PARALLEL = %d",
                                   ct->autoCompress, ct->sourceCompression, *threads);
  VT_ASSIGN_OR_RETURN(s.requestID, ReadInterpolated(conf, "request_id"));
  if (conf.Contains({"snowpipe"})) {
    VT_ASSIGN_OR_RETURN(s.snowpipe, ReadInterpolated(conf, "snowpipe"));
  }
  // A non-empty password decides the method alone: no key file is read and the Snowpipe settings
  // get no key. An empty password counts as none and leads to key-pair authentication.
  if (!password.empty()) {
    d.authenticator = Authenticator::kPassword;
    d.password = std::move(password);
  } else {
    std::string keyFile, keyPass;
    if (conf.Contains({"private_key_file"})) {
      VT_ASSIGN_OR_RETURN(
          keyFile, ReadString(conf, "private_key_file", "failed to parse private_key_file: %s"));
    }
    if (conf.Contains({"private_key_pass"})) {
      VT_ASSIGN_OR_RETURN(
          keyPass, ReadString(conf, "private_key_pass", "failed to parse private_key_pass: %s"));
    }
    Result<std::shared_ptr<EVP_PKEY>> key = getPrivateKey(res.GetFS(), keyFile, keyPass);
    // The pass phrase is needed only for reading the key, and it is wiped before the result is
    // looked at, so that the error return leaves it cleared too.
    if (!keyPass.empty()) OPENSSL_cleanse(keyPass.data(), keyPass.size());
    if (!key.ok()) return Errorf("failed to read private key: %s", key.error().message());
    // Computed once from the public half of the key and kept with the Snowpipe settings beside the
    // key it belongs to.
    Result<std::string> fingerprint = calculatePublicKeyFingerprint(key->get());
    if (!fingerprint.ok()) {
      return Errorf("failed to calculate public key fingerprint: %s",
                    fingerprint.error().message());
    }
    // The driver configuration and the Snowpipe settings share this one key object; it is freed
    // when the last of them lets go. getPrivateKey gives no empty key on success, so both can
    // count on having one.
    pipe.privateKey = *key;
    pipe.publicKeyFingerprint = std::move(*fingerprint);
    d.authenticator = Authenticator::kKeyPairJWT;
    d.privateKey = *key;
  }
  Result<bool> keepAlive = conf.FieldBool({"client_session_keep_alive"});
  if (!keepAlive.ok()) {
    return Errorf("failed to parse client_session_keep_alive: %s", keepAlive.error().message());
  }
  // Set only when switched on; otherwise the parameter is left out altogether and not sent as
  // false.
  if (*keepAlive) d.params["client_session_keep_alive"] = "true";
  // The driver gets the joined identifier, not the bare account. These copies are taken from pipe
  // and so have to come before it is moved below.
  d.account = pipe.accountIdentifier;
  d.user = pipe.user;
  d.database = pipe.database;
  d.schema = pipe.schema;
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<snowflakeWriter>(std::move(s), std::move(pipe)));
}

// Registers the output under its name. The factory holds its own copy of deps, so the caller's may
// go away, and each configured output gets a writer of its own built from the same dependencies.
Error RegisterSnowflake(svc::Environment& env, snowflakeDeps deps) {
  return env.RegisterBatchOutput(
      "snowflake_put", snowflakePutOutputConfig(),
      [deps](const svc::ParsedConfig& conf,
             svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        // This and the batch policy are read before the writer is built, so a mistake in either is
        // reported without the key file being opened.
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out,
                            newSnowflakeWriterFromConfig(conf, res, deps));
        // Batches in flight together still queue on the writer's lock for their uploads, so a
        // higher limit overlaps only their Snowpipe calls with other work.
        return svc::BatchOutputWithPolicy{std::move(out), std::move(policy),
                                          static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::snowflake
