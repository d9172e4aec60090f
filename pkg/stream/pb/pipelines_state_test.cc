/*
 * Covers the stored pipeline state from both sides: round trips through the encoder and decoder,
 * and hand-made gzip values that the encoder would not write. The local Gzip helper makes the
 * latter, since it compresses any bytes, including partial or malformed encodings. A last test
 * checks which pipelines of a state are selected to run.
 */
#include "pkg/stream/pb/pipelines_state.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

// Compresses raw bytes as one gzip member without looking at them. The buffer is sized from
// deflateBound, so a single finishing call is expected to complete the stream.
std::string Gzip(std::string_view raw) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// A state with one runnable pipeline, whose deployed ID names its only configuration. Each call
// builds an equal message, so RoundTrip can compare against a fresh copy.
pipelinespb::ProcessersState SampleState() {
  pipelinespb::ProcessersState s;
  s.set_version(7);
  auto* p = s.add_pipelines();
  p->set_id("5c0c4a4e-0000-4000-8000-000000000001");
  p->set_name("orders");
  p->set_pipeline_type(pipelinespb::Pipeline::MORVA);
  p->set_desired_state(pipelinespb::Pipeline::RUNNING);
  auto* c = p->add_configuration();
  c->set_id("cfg-1");
  c->set_value("input:\n  generate: {}\n");
  p->set_deployed_configuration_id("cfg-1");
  return s;
}

TEST(PipelinesStateTest, RoundTrip) {
  auto stored = EncodePipelinesState(SampleState());
  ASSERT_TRUE(stored.ok());
  auto back = DecodePipelinesState(*stored);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, SampleState()));

  // An empty state (version 0) encodes to nothing, and its gzip is still a valid value.
  auto empty = EncodePipelinesState(pipelinespb::ProcessersState());
  ASSERT_TRUE(empty.ok());
  auto decoded = DecodePipelinesState(*empty);
  ASSERT_TRUE(decoded.ok());
  // The version reads back as 0 because an absent field takes its default.
  EXPECT_EQ(decoded->version(), 0u);
}

TEST(PipelinesStateTest, ConcatenatedMembersAreOneStream) {
  pipelinespb::ProcessersState sample = SampleState();
  auto raw = MarshalVT(&sample).value();
  // The cut after ten bytes falls inside the message, as the pipeline's ID alone is longer than
  // that. Neither half is complete, so decoding works only if the members' output is joined first.
  std::string two = Gzip(raw.substr(0, 10)) + Gzip(raw.substr(10));
  auto back = DecodePipelinesState(two);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->pipelines(0).name(), "orders");
}

TEST(PipelinesStateTest, DecompressionIsBounded) {
  // A small value that inflates far beyond the writers' limit is refused, not expanded.
  pipelinespb::ProcessersState big;
  // The name alone is one byte over the readers' limit, before any field overhead.
  big.add_pipelines()->set_name(std::string(kMaxDecompressedPipelinesStateBytes + 1, 'a'));
  std::string bomb = Gzip(MarshalVT(&big).value());
  // A run of one repeated letter shrinks about a thousandfold, so some 9 MiB fit well under 64
  // KiB; the size of the stored value says nothing about its expanded size.
  ASSERT_LT(bomb.size(), size_t{64} << 10);
  auto r = DecodePipelinesState(bomb);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves out
  // the byte count.
  EXPECT_EQ(r.error().message().rfind("error decompressing gzip: decompressed state exceeds", 0),
            0u)
      << r.error().message();

  // A state at the writers' limit still decodes.
  pipelinespb::ProcessersState at_limit;
  // The 16 bytes held back make room for the tags and lengths of the pipeline and its name; each
  // of the two lengths needs four varint bytes at this size.
  at_limit.add_pipelines()->set_name(std::string(kMaxPipelinesStateBytes - 16, 'b'));
  auto raw = MarshalVT(&at_limit).value();
  ASSERT_LE(raw.size(), kMaxPipelinesStateBytes);
  EXPECT_TRUE(DecodePipelinesState(Gzip(raw)).ok());

  // The bound is a parameter.
  EXPECT_FALSE(DecodePipelinesState(Gzip(raw), 1024).ok());
}

TEST(PipelinesStateTest, FailureTexts) {
  struct Case {
    const char* name;
    std::string stored;
    const char* text;
  };
  std::string good = EncodePipelinesState(SampleState()).value();
  std::string corrupt = good;
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  // Dropping four bytes removes half of the eight-byte trailer, so the data inflates fully but the
  // member never ends. The trailing junk is 14 bytes long, enough to pass the ten-byte length
  // check, so it fails on its content; a shorter tail would report an unexpected EOF.
  const Case cases[] = {
      {"empty", "", "error creating new gzip reader: EOF"},
      {"short_header", "\x1f\x8b\x08", "error creating new gzip reader: unexpected EOF"},
      {"not_gzip", "plain text, not gzip", "error creating new gzip reader: gzip: invalid header"},
      {"truncated", good.substr(0, good.size() - 4), "error decompressing gzip: unexpected EOF"},
      {"bad_checksum", corrupt, "error decompressing gzip: gzip: incorrect data check"},
      {"trailing_garbage", good + "junk-junk-junk",
       "error decompressing gzip: gzip: invalid header"},
      {"bad_encoding", Gzip(std::string("\x12\x05\x0a", 3)),
       "error unmarshaling pipelines state: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto r = DecodePipelinesState(c.stored);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vt::stream::pb

namespace vt::stream::pb {
namespace {

TEST(PipelinesStateTest, OnlyDeployedRunningMorvaPipelinesRun) {
  pipelinespb::ProcessersState s;
  // Adds a pipeline with configurations c1 and c2, so deployed may name either one, neither, or
  // nothing. Only c1 gets a value.
  auto add = [&](const char* name, pipelinespb::Pipeline::PipelineType type,
                 pipelinespb::Pipeline::DesiredState want, const char* deployed) {
    auto* p = s.add_pipelines();
    p->set_name(name);
    p->set_pipeline_type(type);
    p->set_desired_state(want);
    p->set_deployed_configuration_id(deployed);
    auto* c = p->add_configuration();
    c->set_id("c1");
    c->set_value(std::string("yaml of ") + name);
    p->add_configuration()->set_id("c2");
  };
  // Each of the first four breaks one condition: type, desired state, an empty deployed ID, and an
  // ID, c9, that no configuration has.
  add("kyrel", pipelinespb::Pipeline::KYREL, pipelinespb::Pipeline::RUNNING, "c1");
  add("paused", pipelinespb::Pipeline::MORVA, pipelinespb::Pipeline::PAUSED, "c1");
  add("undeployed", pipelinespb::Pipeline::MORVA, pipelinespb::Pipeline::RUNNING, "");
  add("dangling", pipelinespb::Pipeline::MORVA, pipelinespb::Pipeline::RUNNING, "c9");
  add("runs", pipelinespb::Pipeline::MORVA, pipelinespb::Pipeline::RUNNING, "c1");
  add("runs_second", pipelinespb::Pipeline::MORVA, pipelinespb::Pipeline::RUNNING, "c2");
  auto run = RunnablePipelines(s);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].pipeline->name(), "runs");
  EXPECT_EQ(run[0].configuration->value(), "yaml of runs");
  EXPECT_EQ(run[1].pipeline->name(), "runs_second");
  // c2 is second in the list, so this shows that the configuration is chosen by ID and not by
  // position.
  EXPECT_EQ(run[1].configuration->id(), "c2");
}

}  // namespace
}  // namespace vt::stream::pb
