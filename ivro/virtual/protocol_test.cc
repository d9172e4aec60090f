/*
 * Pins down the two invoke-direct encodings, the mapping from errors to HTTP statuses and the
 * choice of an invocation timeout. The V2 tests encode a request, compare the bytes or hand the
 * header to protoc, then decode it again; the V1 test does the same round trip over JSON. The
 * malformed-body test links the parts, since each decode error is also run through
 * StatusCodeForError. Expected bytes and messages are written out literally, so a change of wire
 * format or wording shows up here.
 */
#include "ivro/virtual/protocol.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Prints bytes as upper-case pairs with one space between them, the layout the expected strings
// below use and Unhex reads back.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xFF shifts to 15; as a negative char it
  // would index outside the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverses Hex: each byte takes two digits and a separator, hence the step of three. "06 22" gives
// i = 0 and i = 3, so two bytes; the last byte needs no space after it. Text that is not hex makes
// std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(InvokeDirectV2, EncodesTheWorkedExample) {
  auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "n", "m", "a", 1, "h:1");
  auto body = EncodeInvokeDirectV2(1, ref, "op", "xy", types::CreateIfNotExist());
  ASSERT_TRUE(body.ok());
  // 1 byte of length prefix, 49 bytes of header and the 2 payload bytes "xy".
  EXPECT_EQ(body->size(), 52u);
  // 62 is the prefix. The server version follows tag 18 and, being -1, fills ten varint bytes. 4A
  // 04 opens the creation instruction, whose nested messages are written even though they are
  // empty. The payload 78 79 comes last, raw, with no tag or length of its own.
  EXPECT_EQ(Hex(*body),
            "62 08 01 12 0D 44 4E 53 5F 53 45 52 56 45 52 5F 49 44 18 FF FF FF FF FF FF FF FF FF "
            "01 22 01 6E 2A 01 6D 32 01 61 38 01 42 02 6F 70 4A 04 0A 02 1A 00 78 79");

  auto back = DecodeInvokeDirectV2(*body);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->VersionStamp, 1);
  EXPECT_EQ(back->ServerID, "DNS_SERVER_ID");
  EXPECT_EQ(back->ServerVersion, -1);
  EXPECT_EQ(back->ActorID, "a");
  EXPECT_EQ(back->Generation, 1u);
  EXPECT_EQ(back->Operation, "op");
  EXPECT_EQ(back->Payload, "xy");
  EXPECT_EQ(back->Create, types::CreateIfNotExist());
}

// The header of the worked example as the message definition reads it, through protoc.
TEST(InvokeDirectV2, TheHeaderIsTheMessageProtocDecodes) {
  auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "n", "m", "a", 1, "h:1");
  auto body = EncodeInvokeDirectV2(1, ref, "op", "xy", types::CreateIfNotExist());
  ASSERT_TRUE(body.ok());
  // Zigzag doubles a non-negative length: 49 becomes 98, or 0x62. That fits one varint byte, which
  // is why the header starts at offset 1 below.
  ASSERT_EQ(static_cast<unsigned char>((*body)[0]), 0x62);  // 49, zigzag-encoded
  char path[] = "/tmp/vt_rpc_header_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before protoc opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body->substr(1, 49);
  // Standard error is merged into the output so that a protoc failure explains itself in the
  // assertion text.
  const std::string cmd = std::string(VT_PROTOC) +
                          " --decode=rpcpb.InvokeActorDirectRequest -I " VT_RPC_PROTO_DIR
                          " rpc.proto < " +
                          path + " 2>&1";
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // Reads to end of file before pclose, so the child cannot block on a full pipe while the test
  // waits for it to exit.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << text;
  unlink(path);
  // Unset fields are not printed, so the empty actor_options and retry_policy blocks show that
  // both submessages are present on the wire.
  EXPECT_EQ(text,
            "version_stamp: 1\n"
            "server_id: \"DNS_SERVER_ID\"\n"
            "server_version: -1\n"
            "namespace: \"n\"\n"
            "module_id: \"m\"\n"
            "actor_id: \"a\"\n"
            "generation: 1\n"
            "operation: \"op\"\n"
            "create_if_not_exist {\n"
            "  actor_options {\n"
            "    retry_policy {\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(InvokeDirectV2, CreationInstructionsRoundTripInMilliseconds) {
  auto ref = *types::NewActorReference("s", 3, "n", "m", "a", 2, "h:1");
  struct Case {
    core::Duration sent;
    core::Duration received;
  };
  // The wire carries whole milliseconds and drops the remainder: 1,999,999 ns arrives as 1 ms, not
  // 2.
  const Case cases[] = {
      {milliseconds(1500), milliseconds(1500)},
      {std::chrono::nanoseconds(1'999'999), milliseconds(1)},
      {core::Duration(0), core::Duration(0)},
  };
  for (const Case& c : cases) {
    types::CreateIfNotExist create;
    create.SkipActivation = true;
    // The explicit length keeps the leading zero byte; built from the bare literal, the string
    // would be empty.
    create.InstantiatePayload = std::string("\0bin", 4);
    create.Options.ExtraReplicas = 2;
    create.Options.ReplicationStrategy = "broadcast";
    create.Options.Retry.PerAttemptTimeout = c.sent;
    create.Options.Retry.PerAttemptTimeoutGrowthMultiplier = 2.5;
    create.Options.Retry.MaxNumRetries = 4;
    auto back = DecodeInvokeDirectV2(*EncodeInvokeDirectV2(7, ref, "read", "", create));
    ASSERT_TRUE(back.ok());
    types::CreateIfNotExist want = create;
    // Only the timeout may differ after the trip, so the other fields are compared with exactly
    // what was sent.
    want.Options.Retry.PerAttemptTimeout = c.received;
    EXPECT_EQ(back->Create, want) << c.sent.count();
    EXPECT_EQ(back->Payload, "");
  }
}

TEST(InvokeDirectV2, MalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The prefix is a zigzag varint: 01 decodes to -1, and 08 to 4 with just one byte left after it.
  // In the last case 04 announces a two-byte header, 08 80, whose varint never ends. Framing
  // errors answer 400, whereas a header of the right length that does not parse answers 500.
  const Case cases[] = {
      {"empty", "", 400, "varint prefixing missing from invokeDirectV2"},
      {"cut-off varint", "\x80", 400, "varint prefixing missing from invokeDirectV2"},
      {"varint over 10 bytes", std::string(11, '\x80'), 400,
       "varint prefixing missing from invokeDirectV2"},
      {"negative length", "\x01", 400, "invalid header length in invokeDirectV2: -1"},
      {"length beyond the body", "\x08\x08", 400, "invalid header length in invokeDirectV2: 4"},
      {"bad header", "\x04\x08\x80", 500, "proto: cannot parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    auto got = DecodeInvokeDirectV2(c.body);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // Checks that the decoder's error carries its status with it, not just its text.
    EXPECT_EQ(StatusCodeForError(got.error()), c.status) << c.name;
  }
  // Only the prefix: an empty header with all-zero values, which the reference check refuses.
  auto empty = DecodeInvokeDirectV2(std::string(1, '\0'));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(types::NewVirtualActorReference(empty->Namespace, empty->ModuleID, empty->ActorID,
                                            empty->Generation)
                .error()
                .message(),
            "namespace cannot be empty");
  // A header without the creation instruction reads as all zero.
  auto bare = DecodeInvokeDirectV2(Unhex("06 22 01 6E 38 01"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Create, types::CreateIfNotExist());
}

TEST(StatusCodeForError, FirstStatusAlongTheChain) {
  core::Error base("peer said no");
  core::Error busy = NewTooManyRequestsError(base);
  core::Error gone = NewBlacklistedActivationError(base, {"s1", "s2"});
  EXPECT_EQ(busy.message(), "TooManyRequestsErr: peer said no");
  EXPECT_EQ(gone.message(), "BlacklistedActivationError(ServerID:[s1 s2]): peer said no");
  // The wrapped error lives on in the message alone, so a search down the chain stops at the
  // status error.
  EXPECT_TRUE(core::Unwrap(busy).ok()) << "does not unwrap to what it wraps";
  struct Case {
    const char* name;
    core::Error err;
    int want;
  };
  // An error without a status maps to 500. Wrapping and joining are both searched, and in a join
  // the earlier member wins: {gone, busy} gives 410, not 429.
  const Case cases[] = {
      {"plain", base, 500},
      {"429 wrapped", core::Error::Wrap("invoke failed: x", busy), 429},
      {"410 in a join", core::Error::Join({base, gone}), 410},
      {"first of two", core::Error::Wrap("outer", core::Error::Join({gone, busy})), 410},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusCodeForError(c.err), c.want) << c.name;
  EXPECT_TRUE(IsTooManyRequestsError(core::Error::Wrap("w", busy)));
  EXPECT_FALSE(IsBlacklistedActivationError(busy));
}

TEST(InvocationTimeout, FromTheRequestDeadlineOrTheHeader) {
  // Both deadlines and the `now` passed below come from this one fake clock, so the remaining
  // times are exactly 30 s and 120 s.
  core::FakeClock clock;
  auto near = core::WithTimeout(core::Context::Background(), seconds(30), clock);
  auto far = core::WithTimeout(core::Context::Background(), seconds(120), clock);
  struct Case {
    const char* name;
    core::Context ctx;
    std::optional<std::string_view> header;
    std::optional<core::Duration> want;
  };
  // The header is capped at 60 s, and a missing or unparsable one counts as 15 s; a negative value
  // passes through unchanged. With 30 s left on the request no timeout is returned, because that
  // deadline is already the tighter one. With 120 s left the header applies again, so "4.5s" gives
  // 4500 ms.
  const Case cases[] = {
      {"no deadline, no header", core::Context::Background(), std::nullopt, seconds(15)},
      {"90s, capped", core::Context::Background(), "90s", seconds(60)},
      {"1000h, capped", core::Context::Background(), "1000h", seconds(60)},
      {"59s", core::Context::Background(), "59s", seconds(59)},
      {"unparsable", core::Context::Background(), "soon", seconds(15)},
      {"negative", core::Context::Background(), "-1s", -seconds(1)},
      {"a request deadline within 60 s", near.first, "90s", std::nullopt},
      {"a request deadline beyond 60 s", far.first, "4.5s", milliseconds(4500)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvocationTimeout(c.ctx, c.header, clock.Now()), c.want) << c.name;
  }
  near.second();
  far.second();
}

TEST(ProtocolV1, CreationInstructionsRoundTrip) {
  types::ActorReference ref =
      *types::NewActorReference("DNS_SERVER_ID", -1, "n", "m", "a", 7, "10.0.0.1:8080");
  types::CreateIfNotExist create;
  create.Options.ExtraReplicas = 2;
  create.Options.ReplicationStrategy = types::kReplicaSelectionStrategySorted;
  create.Options.Retry.PerAttemptTimeout = std::chrono::milliseconds(1500);
  create.Options.Retry.PerAttemptTimeoutGrowthMultiplier = 2.5;
  create.Options.Retry.MaxNumRetries = 3;
  create.SkipActivation = true;
  // A zero byte and 0xFF are not valid JSON text as they stand, so this payload shows that it
  // travels as base64: 00 FF 7B 7D becomes "AP97fQ==".
  create.InstantiatePayload = std::string("\0\xff{}", 4);
  const std::string body = EncodeInvokeDirectV1(9, ref, "op", "", create);
  // V1 writes durations in nanoseconds, so 1500 ms appears as 1500000000, where V2 sends
  // milliseconds.
  EXPECT_NE(body.find(R"("per_attempt_timeout":1500000000)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("InstantiatePayload":"AP97fQ==")"), std::string::npos) << body;
  // An empty payload is written as null and reads back as an empty string further down.
  EXPECT_NE(body.find(R"("payload":null)"), std::string::npos) << body;
  auto got = DecodeInvokeDirectV1(body);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->VersionStamp, 9);
  EXPECT_EQ(got->ServerID, "DNS_SERVER_ID");
  EXPECT_EQ(got->ServerVersion, -1);
  EXPECT_EQ(got->ActorID, "a");
  EXPECT_EQ(got->Generation, 7u);
  EXPECT_EQ(got->Operation, "op");
  EXPECT_EQ(got->Payload, "");
  EXPECT_EQ(got->Create, create);
  // Absent keys read as zero values.
  auto empty = DecodeInvokeDirectV1("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Create, types::CreateIfNotExist());
  // Wrong JSON types are refused, not coerced: a fractional generation, a number for a string, an
  // array at the top level.
  EXPECT_FALSE(DecodeInvokeDirectV1(R"({"generation":1.5})").ok());
  EXPECT_FALSE(DecodeInvokeDirectV1(R"({"operation":3})").ok());
  EXPECT_FALSE(DecodeInvokeDirectV1("[]").ok());
}

}  // namespace
}  // namespace vt::ivro::virtual_
