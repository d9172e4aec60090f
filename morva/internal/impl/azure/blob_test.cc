// The `azure_blob_storage` output and input through their public constructors, against azurite:
// block and append blobs, created containers, paged listings read through a scanner, deletion
// after the acknowledgement, targets from a nested input and refused downloads.

#include "morva/internal/impl/azure/blob.h"

#include <gmock/gmock.h>

#include <atomic>
#include <set>

#include "morva/internal/impl/azure/test_util.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/blob/azblob/client.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::azure::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the azure_blob_storage output and input, built straight from JSON configuration, one
// blocking RunSync call at a time. Setup and checks go to the storage service directly through
// Call, so what a component did is judged by the service's own answers rather than by the
// component. Fields are appended right behind Creds(), which therefore has to end with a comma.
// Inputs must be connected before they are read, while outputs are written to as soon as they are
// constructed. Acknowledgements stay with the test, which decides when and how a batch is settled.
class BlobTest : public AzureTest {
 protected:
  std::shared_ptr<svc::Output> Output(const std::string& fields) {
    // The constructor also returns a max-in-flight setting, which is dropped here because these
    // tests write one message at a time.
    Result<svc::OutputWithMaxInFlight> o =
        newAzureBlobStorageOutput(Parsed(bsoSpec(), "{" + Creds() + fields + "}"), Res());
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? o->output : nullptr;
  }
  std::shared_ptr<svc::BatchInput> Input(const std::string& json) {
    Result<std::shared_ptr<svc::BatchInput>> in =
        newAzureBlobStorageInput(Parsed(bsiSpec(), json), Res());
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }
  void Write(svc::Output& out, const std::string& body) {
    Error err = RunSync(out.Write(Context::Background(), svc::NewMessage(body)));
    // ASSERT leaves only this helper, not the calling test: the failure is recorded and the test
    // carries on.
    ASSERT_FALSE(err) << err.message();
  }
  vt::xhttp::Response Blob(const std::string& container, const std::string& name) {
    // Hands back the whole response, so that callers can check a 404 for a deleted blob as well as
    // the body and headers.
    return Call(Service::kBlob, Get("/" + container + "/" + name));
  }
  void Put(const std::string& container, const std::string& name, const std::string& body) {
    StorageClient::Call c;
    c.method = "PUT";
    c.path = "/" + container + "/" + name;
    // The service requires the blob type on a request that creates a blob.
    c.header.Set("X-Ms-Blob-Type", "BlockBlob");
    c.body = body;
    ASSERT_EQ(Call(Service::kBlob, std::move(c)).status, 201);
  }
  void MakeContainer(const std::string& name) {
    StorageClient::Call c;
    c.method = "PUT";
    c.path = "/" + name;
    // This query parameter is what makes the PUT create a container instead of addressing a blob.
    c.query.emplace_back("restype", "container");
    ASSERT_EQ(Call(Service::kBlob, std::move(c)).status, 201);
  }
  // Reads batches until the end of the input; the batches and their acknowledgements.
  std::vector<svc::BatchReadResult> ReadAll(svc::BatchInput& in) {
    std::vector<svc::BatchReadResult> out;
    for (;;) {
      Result<svc::BatchReadResult> r = RunSync(in.ReadBatch(Context::Background()));
      // An error of any kind ends the loop, so a broken input cannot hang the test; one other than
      // the end of input is also recorded as a failure. Nothing is acknowledged here.
      if (!r.ok()) {
        EXPECT_TRUE(vt::core::Is(r.error(), svc::ErrEndOfInput())) << r.error().message();
        return out;
      }
      out.push_back(std::move(*r));
    }
  }
};

TEST_F(BlobTest, BlockBlobsAreOverwrittenAndAppendBlobsGrowByOneBlockPerMessage) {
  MakeContainer("kinds");
  auto block = Output(R"("container":"kinds","path":"b.txt")");
  ASSERT_TRUE(block);
  Write(*block, "first");
  // Same path as the first write, so a block blob keeps just the later body.
  Write(*block, "second");
  vt::xhttp::Response b = Blob("kinds", "b.txt");
  EXPECT_EQ(b.body, "second");
  EXPECT_EQ(b.header.Get("X-Ms-Blob-Type"), "BlockBlob");

  auto append = Output(R"("container":"kinds","path":"a.log","blob_type":"APPEND")");
  // Nothing has created a.log beforehand: the first write has to bring the append blob into being
  // and then add its block, which is why two messages give a block count of exactly 2.
  Write(*append, "one\n");
  Write(*append, "two\n");
  vt::xhttp::Response a = Blob("kinds", "a.log");
  EXPECT_EQ(a.body, "one\ntwo\n");
  EXPECT_EQ(a.header.Get("X-Ms-Blob-Type"), "AppendBlob");
  EXPECT_EQ(a.header.Get("X-Ms-Blob-Committed-Block-Count"), "2");

  // Only the exact upper-case kind appends.
  auto lower = Output(R"("container":"kinds","path":"l.log","blob_type":"${! \"append\" }")");
  // The kind comes from an interpolation that yields "append" in lower case. It is not an error:
  // the write falls back to a block blob, so "y" replaces "x".
  Write(*lower, "x");
  Write(*lower, "y");
  vt::xhttp::Response l = Blob("kinds", "l.log");
  EXPECT_EQ(l.body, "y");
  EXPECT_EQ(l.header.Get("X-Ms-Blob-Type"), "BlockBlob");
}

TEST_F(BlobTest, MissingContainerIsCreatedWithItsAccessLevel) {
  struct Case {
    std::string container, level, want;  // want: the public access the service reports
  };
  const Case cases[] = {{"made-blob", "BLOB", "blob"},
                        {"made-container", "CONTAINER", "container"},
                        {"made-private", "PRIVATE", ""}};
  // None of these containers is made by the test, so the write itself has to run into the missing
  // container, create it and still store the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The path is interpolated per message: the body "doc" is stored as doc.txt.
    auto out = Output(R"("container":")" + c.container + R"(","path":"${! content() }.txt",)" +
                      R"("public_access_level":")" + c.level + R"(")");
    Write(*out, "doc");
    EXPECT_EQ(Blob(c.container, "doc.txt").body, "doc");
    vt::xhttp::Response props =
        Call(Service::kBlob, Get("/" + c.container, {{"restype", "container"}}));
    EXPECT_EQ(props.status, 200);
    // The private case expects an empty value, since the service then reports no public access
    // level.
    EXPECT_EQ(props.header.Get("X-Ms-Blob-Public-Access"), c.want);
  }
}

TEST_F(BlobTest, ListingOverSeveralPagesThroughAScannerDeletesOnlyAfterTheAcknowledgement) {
  MakeContainer("listing");
  const int n = 130;  // pages of 100
  // Zero-padded names make the service's alphabetical order the numeric one, so in/000.txt is read
  // first and batches[0] belongs to it. 130 blobs need a second page of 30, and "a\nb" gives two
  // messages per blob, 260 in all.
  for (int i = 0; i < n; ++i) Put("listing", vt::core::Sprintf("in/%03d.txt", i), "a\nb");
  Put("listing", "other.txt", "not under the prefix");
  auto in = Input("{" + Creds() +
                  R"("container":"listing","prefix":"in/","delete_objects":true,)"
                  R"("scanner":{"lines":{}}})");
  ASSERT_TRUE(in);
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  std::vector<svc::BatchReadResult> batches = ReadAll(*in);
  std::set<std::string> keys;
  size_t messages = 0;
  for (auto& b : batches) {
    for (auto& m : b.batch) {
      // Collecting the names in a set shows that all 130 blobs were seen, while the message count
      // shows that none was read twice.
      keys.insert(m.MetaGet("blob_storage_key").first);
      EXPECT_EQ(m.MetaGet("blob_storage_container").first, "listing");
      EXPECT_FALSE(m.MetaGet("blob_storage_last_modified").first.empty());
      EXPECT_TRUE(m.MetaGetMut("blob_storage_last_modified_unix").second);
      ++messages;
    }
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(n));
  EXPECT_EQ(messages, static_cast<size_t>(2 * n));
  EXPECT_EQ(keys.count("other.txt"), 0u);
  // Nothing is deleted before the acknowledgement, and a nack deletes nothing.
  EXPECT_EQ(Blob("listing", "in/000.txt").status, 200);
  ASSERT_GE(batches.size(), 2u);
  // This rejection has to come before the loop below, which acknowledges the same batch again with
  // success.
  ASSERT_FALSE(RunSync(batches[0].ack(Context::Background(), Error("rejected"))));
  EXPECT_EQ(Blob("listing", "in/000.txt").status, 200);
  for (auto& b : batches) {
    Error ok;
    // For batches[0] this is a second settlement. It returns no error but does not undo the
    // earlier rejection, so its blob is kept.
    ASSERT_FALSE(RunSync(b.ack(Context::Background(), ok)));
  }
  // The first blob had a batch nacked, so it stays; every other one is gone.
  EXPECT_EQ(Blob("listing", "in/000.txt").status, 200);
  EXPECT_EQ(Blob("listing", "in/001.txt").status, 404);
  // The last name lies on the second page, so deletion is shown to work beyond the first one.
  EXPECT_EQ(Blob("listing", "in/129.txt").status, 404);
  EXPECT_EQ(Blob("listing", "other.txt").status, 200);
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
}

TEST_F(BlobTest, UserMetadataAndContentTypeBecomeMessageMetadata) {
  MakeContainer("meta");
  StorageClient::Call c;
  c.method = "PUT";
  c.path = "/meta/doc.json";
  c.header.Set("X-Ms-Blob-Type", "BlockBlob");
  // Sets the content type stored with the blob, as opposed to that of the request itself.
  c.header.Set("X-Ms-Blob-Content-Type", "application/json");
  c.header.Set("X-Ms-Meta-Owner", "x");
  c.body = "{}";
  ASSERT_EQ(Call(Service::kBlob, std::move(c)).status, 201);
  auto in = Input("{" + Creds() + R"("container":"meta"})");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  std::vector<svc::BatchReadResult> batches = ReadAll(*in);
  ASSERT_EQ(batches.size(), 1u);
  // With no scanner configured the whole blob arrives as a single message.
  ASSERT_EQ(batches[0].batch.size(), 1u);
  const svc::Message& m = batches[0].batch[0];
  EXPECT_EQ(m.AsBytes(), "{}");
  // The header prefix is gone and the key is in lower case: X-Ms-Meta-Owner becomes "owner".
  EXPECT_EQ(m.MetaGet("owner").first, "x");
  EXPECT_EQ(m.MetaGet("blob_storage_content_type").first, "application/json");
  // Checks presence, not value: a property the blob lacks must leave the key out rather than set
  // it to an empty string.
  EXPECT_FALSE(m.MetaGet("blob_storage_content_encoding").second);
}

// A batch input of one batch of blob names that records how it is acknowledged.
struct TargetsRecord {
  // Atomic, so the counts stay correct if an acknowledgement runs on a different thread from the
  // test.
  std::atomic<int> acks{0};
  std::atomic<int> nacks{0};
};
// The input is built by the registry from configuration, so the test has no handle on it and reads
// the counts from this one shared record. The record outlives each case and has to be reset
// between them.
TargetsRecord& Targets() {
  static TargetsRecord r;
  return r;
}

// Delivers all names in a single batch and then reports the end. A rejected batch is counted but
// not delivered again, so each run settles at most one batch.
class TargetsInput final : public svc::BatchInput {
 public:
  explicit TargetsInput(std::vector<std::string> names) : names_(std::move(names)) {}
  vt::core::Task<Error> Connect(Context) override { co_return Error(); }
  vt::core::Task<Result<svc::BatchReadResult>> ReadBatch(Context) override {
    if (done_) co_return svc::ErrEndOfInput();
    done_ = true;
    svc::BatchReadResult r;
    for (const std::string& n : names_) r.batch.push_back(svc::NewMessage(n));
    // Captures nothing, so it can be called after the input is gone. A set error counts as a nack,
    // and the acknowledgement itself succeeds either way.
    r.ack = [](Context, Error err) -> vt::core::Task<Error> {
      (err ? Targets().nacks : Targets().acks)++;
      co_return Error();
    };
    co_return r;
  }
  vt::core::Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::vector<std::string> names_;
  bool done_ = false;
};

void RegisterTargets() {
  // The static initialiser runs once per process, so calling this function again does not register
  // the name twice.
  static const bool done = [] {
    // Built over the global environment so that the nested targets_input of a parsed configuration
    // can find the component by name.
    svc::Environment env = svc::EnvironmentOver(*bundle::GlobalEnvironment());
    svc::ConfigSpec spec;
    spec.Field(svc::NewStringListField("names"));
    Error err = env.RegisterBatchInput(
        "azure_test_targets", spec,
        [](const svc::ParsedConfig& conf,
           svc::Resources) -> Result<std::shared_ptr<svc::BatchInput>> {
          VT_ASSIGN_OR_RETURN(std::vector<std::string> names, conf.FieldStringList({"names"}));
          return std::shared_ptr<svc::BatchInput>(std::make_shared<TargetsInput>(names));
        });
    EXPECT_FALSE(err) << err.message();
    return true;
  }();
  (void)done;
}

TEST_F(BlobTest, TargetsOfOneNestedBatchSettleItOnce) {
  RegisterTargets();
  MakeContainer("targets");
  Put("targets", "a.txt", "A");
  Put("targets", "b.txt", "B");
  struct Case {
    std::string name;
    bool fail_first, fail_second;
    int acks, nacks;
  };
  // Two blobs share one nested batch, so acks and nacks add up to 1 in every case: one failure is
  // enough to reject the batch, and two failures must still reject it just once.
  const Case cases[] = {{"both succeed", false, false, 1, 0},
                        {"both fail", true, true, 0, 1},
                        {"one fails", false, true, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is shared by the whole process; without the reset the counts of the previous case
    // would be added in.
    Targets().acks = 0;
    Targets().nacks = 0;
    // Messages without a usable name are skipped.
    auto in = Input("{" + Creds() +
                    R"("container":"targets","targets_input":{"azure_test_targets":{"names":[)"
                    R"("{\"name\":\"a.txt\"}","{\"name\":5}","{\"name\":\"\"}","not json",)"
                    R"("{\"name\":\"b.txt\"}"]}}})");
    ASSERT_TRUE(in);
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    // The nested input ends only once its batch is settled: read the two blobs, settle them,
    // then the end arrives.
    std::vector<svc::BatchReadResult> batches;
    for (int i = 0; i < 2; ++i) {
      Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
      ASSERT_TRUE(r.ok()) << r.error().message();
      batches.push_back(std::move(*r));
    }
    // Three of the five messages are unusable, yet the two good ones keep their order around them.
    EXPECT_EQ(batches[0].batch[0].AsBytes(), "A");
    EXPECT_EQ(batches[1].batch[0].AsBytes(), "B");
    Error first = c.fail_first ? Error("no") : Error();
    Error second = c.fail_second ? Error("no") : Error();
    EXPECT_FALSE(RunSync(batches[0].ack(Context::Background(), first)));
    // The first blob was read to its end: its failure reaches the nested batch at once.
    EXPECT_EQ(Targets().acks + Targets().nacks, c.fail_first ? 1 : 0);
    // The result is not checked yet: the input has not seen the end of the second blob, so the
    // nested batch may still be open.
    EXPECT_FALSE(RunSync(batches[1].ack(Context::Background(), second)));
    // Reading on finishes the second blob, which settles the nested batch; then the nested
    // input ends (a nacked batch is the nested input's to deliver again; this one does not).
    EXPECT_TRUE(ReadAll(*in).empty());
    EXPECT_EQ(Targets().acks, c.acks);
    EXPECT_EQ(Targets().nacks, c.nacks);
    EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  }
  // Both kinds of skipped message are logged: objects without a usable name, such as a number or
  // an empty string, and content that is not an object at all.
  EXPECT_THAT(LogText(), HasSubstr("Targets input yielded a message that did not contain a"));
  EXPECT_THAT(LogText(), HasSubstr("Failed to extract structured object from targets input"));
}

TEST_F(BlobTest, RefusedDownloadIsAnErrorAndTheSignatureNeverShows) {
  MakeContainer("refused");
  Put("refused", "x.txt", "secret");
  // This client holds the account key only to sign tokens. The input under test gets nothing but
  // the resulting token.
  vt::blob::azblob::ClientOptions o;
  o.account = kDevStoreAccount;
  o.key = kDevStoreKey;
  o.endpoint = "http://127.0.0.1:" + std::to_string(peer_->blob_port()) + "/" + kDevStoreAccount;
  vt::blob::azblob::Client signer(o);
  // List permission only: the listing works, the download is refused with 403.
  Result<std::string> sas = signer.ContainerSAS("refused", "l", std::chrono::hours(1));
  ASSERT_TRUE(sas.ok());
  // Cuts out the bare signature: the 4 skips "sig=", and the next line stops at the following "&".
  // If the signature comes last, find returns npos and substr keeps the whole rest.
  std::string sig = sas->substr(sas->find("sig=") + 4);
  sig = sig.substr(0, sig.find('&'));
  std::string conn = "BlobEndpoint=" + o.endpoint + ";SharedAccessSignature=" + *sas;
  auto in = Input(R"({"storage_connection_string":")" + conn + R"(","container":"refused"})");
  ASSERT_TRUE(in);
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
  ASSERT_FALSE(r.ok());
  // A refused download must not pass for the end of the input, or the blob would be skipped
  // silently.
  EXPECT_FALSE(vt::core::Is(r.error(), svc::ErrEndOfInput())) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("403"));
  std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("sig=REDACTED"));
  // Looks for the signature value itself, because finding the redacted form would not rule out a
  // second, readable copy elsewhere in the log.
  EXPECT_THAT(text, Not(HasSubstr(sig)));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(sig)));

  // An expired token is refused at the listing.
  Result<std::string> expired = signer.ContainerSAS("refused", "rl", -std::chrono::hours(1));
  ASSERT_TRUE(expired.ok());
  auto late = Input(R"({"storage_connection_string":"BlobEndpoint=)" + o.endpoint +
                    ";SharedAccessSignature=" + *expired + R"(","container":"refused"})");
  // Connect already fetches the first page, so a refused listing shows up here, while the refused
  // download above surfaced only in ReadBatch.
  Error connected = RunSync(late->Connect(Context::Background()));
  ASSERT_TRUE(connected);
  EXPECT_THAT(connected.message(), HasSubstr("error getting page of blobs"));
  EXPECT_THAT(connected.message(), HasSubstr("403"));
}

TEST_F(BlobTest, StreamCopiesAContainerThroughTheRegisteredComponents) {
  // The YAML below refers to the components by name, so they must be registered before the stream
  // is built.
  RegisterAzureOnce();
  MakeContainer("from");
  for (int i = 0; i < 12; ++i)
    Put("from", vt::core::Sprintf("f%02d.txt", i), "x" + std::to_string(i));
  svc::StreamBuilder b;
  // The output path is taken from the key metadata set by the input, so every blob keeps its name.
  // The container "copied" does not exist yet and is left to the output to create.
  Error set = b.SetYAML(
      "input:\n  azure_blob_storage:\n    storage_connection_string: \"" + ConnectionString() +
      "\"\n    container: from\n    delete_objects: true\n"
      "output:\n  azure_blob_storage:\n    storage_connection_string: \"" +
      ConnectionString() +
      "\"\n    container: copied\n    path: '${! meta(\"blob_storage_key\") }'\n");
  ASSERT_FALSE(set) << set.message();
  Result<std::shared_ptr<svc::Stream>> s = RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The listing runs out and the stream stops by itself once everything is acknowledged.
  Error ran = RunSync((*s)->Run(Context::Background()));
  EXPECT_FALSE(ran) << ran.message();
  for (int i = 0; i < 12; ++i) {
    std::string name = vt::core::Sprintf("f%02d.txt", i);
    EXPECT_EQ(Blob("copied", name).body, "x" + std::to_string(i));
    // The source blob is gone only if the output's success travelled back to the input as an
    // acknowledgement.
    EXPECT_EQ(Blob("from", name).status, 404);
  }
}

TEST_F(BlobTest, EmptyContainerEndsAtOnce) {
  MakeContainer("empty");
  auto in = Input("{" + Creds() + R"("container":"empty"})");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  // The first read has to report the end of input, not hand out an empty batch.
  EXPECT_TRUE(ReadAll(*in).empty());
}

// The older codec names still cut blobs: `codec` wins over `scanner` when both are set, and
// `max_buffer` bounds a token only under `codec`.
TEST_F(BlobTest, DeprecatedCodecFieldsCutTheBlobs) {
  MakeContainer("codecs");
  Put("codecs", "b.txt", "one\ntwo\nthree");
  // Worked example for "delim:t": "one\ntwo\nthree" is cut at each "t", which is dropped, leaving
  // "one\n", "wo\n" and "hree". A max_buffer of 0 sets no bound, and without codec a max_buffer of
  // 4 does not stop the 13-byte blob from arriving whole.
  struct Case {
    const char* fields;
    std::vector<std::string> want;  // the messages, when the blob is read
    const char* err;                // otherwise the read error holds it
  } cases[] = {
      {R"("codec":"lines")", {"one", "two", "three"}, nullptr},
      {R"("codec":"lines","scanner":{"to_the_end":{}})", {"one", "two", "three"}, nullptr},
      {R"("codec":"delim:t")", {"one\n", "wo\n", "hree"}, nullptr},
      {R"("codec":"lines","max_buffer":4)", {}, "token too long"},
      {R"("codec":"lines","max_buffer":0)", {"one", "two", "three"}, nullptr},
      {R"("max_buffer":4)", {"one\ntwo\nthree"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto in = Input("{" + Creds() + R"("container":"codecs",)" + c.fields + "}");
    ASSERT_TRUE(in);
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    std::vector<std::string> got;
    std::string err;
    for (;;) {
      Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
      if (!r.ok()) {
        // The end of input leaves err empty, which is how the checks below tell a clean finish
        // from a failed read.
        if (!vt::core::Is(r.error(), svc::ErrEndOfInput())) err = r.error().message();
        break;
      }
      for (auto& m : r->batch) got.push_back(std::string(m.AsBytes()));
      Error ok;
      // Each batch is settled before the next read, so the input is never left waiting for an
      // outstanding one.
      ASSERT_FALSE(RunSync(r->ack(Context::Background(), ok)));
    }
    EXPECT_FALSE(RunSync(in->Close(Context::Background())));
    if (c.err) {
      EXPECT_THAT(err, HasSubstr(c.err));
      // With a limit of 4, "one" and "two" fit but the five bytes of "three" do not. Tokens cut
      // before the failure are still delivered.
      EXPECT_THAT(got, ::testing::ElementsAre("one", "two"));  // the tokens before it
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.want);
    }
  }
  // An unknown codec name is refused by the constructor, before any connection is made.
  Result<std::shared_ptr<svc::BatchInput>> bad = newAzureBlobStorageInput(
      Parsed(bsiSpec(), "{" + Creds() + R"("container":"codecs","codec":"nope"})"), Res());
  EXPECT_FALSE(bad.ok());
}

// Some bytes of a blob, then a broken connection.
class BrokenBody final : public vt::xhttp::BodyReader {
 public:
  explicit BrokenBody(std::string head) : head_(std::move(head)) {}
  vt::core::Task<Result<size_t>> Read(Context, char* p, size_t len) override {
    // Reports an error rather than a normal end once the bytes are used up, so the reader knows
    // that the body is incomplete.
    if (head_.empty()) co_return Error("connection reset");
    // A small buffer takes several reads: "0123" read with len 3 gives "012", then "3", and the
    // call after that fails.
    size_t n = std::min(len, head_.size());
    std::memcpy(p, head_.data(), n);
    head_.erase(0, n);
    co_return n;
  }
  void Close() override {}

 private:
  std::string head_;
};

// A download that breaks mid-body is resumed from where it broke; an answer to the resumption
// that is not the rest of the blob (a server that ignored the range and sent it whole) is never
// joined to the bytes already read.
TEST_F(BlobTest, ResumedDownloadJoinsOnlyTheRestOfTheBlob) {
  const std::string blob = "0123456789";
  struct Case {
    std::string name;
    int status;        // of the answer to the resumption
    std::string want;  // the message read; empty: the read fails
  };
  const Case cases[] = {{"rest of the blob", 206, blob}, {"range ignored", 200, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    std::vector<std::string> ranges;
    vt::xhttp::testing::TestServer fake;
    fake.mux().Handle(
        "/",
        [&](const Context&, const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          vt::xhttp::Response r;
          // The listing request is recognised by its comp parameter. Everything else counts as a
          // download and has its range recorded.
          if (req.Query("comp")) {
            r.status = 200;
            r.body =
                "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>b.txt</Name>"
                "<Properties/></Blob></Blobs><NextMarker/></EnumerationResults>";
            co_return r;
          }
          std::string range = req.header.Get("X-Ms-Range");
          ranges.push_back(range);
          // The same ETag on every answer presents the blob as unchanged between the first
          // download and the resumption.
          r.header.Set("Etag", "\"1\"");
          if (range.empty()) {
            r.status = 200;
            // Bytes 0 to 3 arrive before the break, so the next offset needed is 4.
            r.body_stream = std::make_shared<BrokenBody>(blob.substr(0, 4));
          } else if (c.status == 206) {
            r.status = 206;
            // The remaining "456789" completes "0123" to the full ten bytes.
            r.body = blob.substr(4);
          } else {
            r.status = 200;
            // Appending this whole body to the four bytes already read would give
            // "01230123456789", so the read has to fail instead.
            r.body = blob;
          }
          co_return r;
        });
    fake.Start();
    std::string cs = vt::core::Sprintf(
        "DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;BlobEndpoint=%s/%s;",
        kDevStoreAccount, kDevStoreKey, fake.URL(""), kDevStoreAccount);
    auto in = Input(R"({"storage_connection_string":")" + cs + R"(","container":"c"})");
    ASSERT_TRUE(in);
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(Context::Background()));
    // Exactly two downloads: one without a range and one resumption from byte 4. After the ignored
    // range there is no further attempt.
    EXPECT_THAT(ranges, ::testing::ElementsAre("", "bytes=4-"));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when r holds a
      // batch, so r-> is valid there.
      EXPECT_FALSE(r.ok()) << "read " << r->batch[0].AsBytes();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->batch.size(), 1u);
      EXPECT_EQ(r->batch[0].AsBytes(), c.want);
    }
    EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  }
}

}  // namespace
}  // namespace morva::impl::azure::testing
