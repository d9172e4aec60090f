/*
 * Tests the envelope functions against the generated protobuf descriptors and against fixed wire
 * bytes. The first test walks the request type enum and compares the table with independently
 * stated field numbers, with the names and types in the schema and with the rpcs of the service.
 * The others cover categories and breaker names, building requests, the checks on a response in
 * the order they are made, and decoding. Code 27 recurs as a value that lies among the request
 * types but is not one of them.
 */
#include "pkg/stream/pb/envelope.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/stream/pb/stream_error.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

namespace gp = google::protobuf;

// The envelope field numbers follow blocks: codes 1-26, 28, 29 use code+2 / code+3; 30-46 use
// code+3 for both; 47-49 code+4; 50-55 and 12345 are listed one by one.
std::pair<int, int> ExpectedFields(int code) {
  // Code 27 falls into this range although it is no request type; the test loops over the enum's
  // own values, so it is never asked for.
  if (code >= 1 && code <= 29) return {code + 2, code + 3};
  if (code >= 30 && code <= 46) return {code + 3, code + 3};
  if (code >= 47 && code <= 49) return {code + 4, code + 4};
  // From here the response number trails the request number, by one for codes 50 to 52 and by two
  // for 53 to 55.
  switch (code) {
    case 50:
      return {55, 54};
    case 51:
      return {56, 55};
    case 52:
      return {57, 56};
    case 53:
      return {59, 57};
    case 54:
      return {60, 58};
    case 55:
      return {61, 59};
    case 12345:
      return {12345, 12345};
  }
  // Code 0, UNKNOWN_REQUEST_TYPE, ends up here and matches the zeros in its row.
  return {0, 0};
}

TEST(EnvelopeTest, EveryRequestTypeHasItsFieldsAndCategory) {
  const gp::EnumDescriptor* types = streampb::RequestType_descriptor();
  ASSERT_EQ(types->value_count(), 56);
  // Equal sizes matter together with the loop below: once each of the 56 enum values has been
  // found, a table of 56 rows has no room for a duplicate or a stray row.
  ASSERT_EQ(RequestTypes().size(), 56u);
  const gp::Descriptor* req = streampb::Request::descriptor();
  const gp::Descriptor* resp = streampb::Response::descriptor();
  std::set<int> req_fields, resp_fields;
  for (int i = 0; i < types->value_count(); i++) {
    auto t = static_cast<streampb::RequestType>(types->value(i)->number());
    const RequestTypeInfo* info = FindRequestType(t);
    ASSERT_NE(info, nullptr) << types->value(i)->name();
    auto [want_req, want_resp] = ExpectedFields(t);
    EXPECT_EQ(info->request_field, want_req) << EnumText(t);
    EXPECT_EQ(info->response_field, want_resp) << EnumText(t);
    // Its field numbers are 0, which is not a valid protobuf field number, so the descriptor
    // lookups below would fail for it.
    if (t == streampb::UNKNOWN_REQUEST_TYPE) {
      EXPECT_EQ(info->category, streampb::CATEGORY_UNKNOWN);
      continue;
    }
    EXPECT_NE(info->category, streampb::CATEGORY_UNKNOWN) << EnumText(t);
    const gp::FieldDescriptor* rf = req->FindFieldByNumber(info->request_field);
    const gp::FieldDescriptor* sf = resp->FindFieldByNumber(info->response_field);
    ASSERT_NE(rf, nullptr);
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(rf->type(), gp::FieldDescriptor::TYPE_MESSAGE);
    ASSERT_EQ(sf->type(), gp::FieldDescriptor::TYPE_MESSAGE);
    // Both fields carry the same name, and the sub-messages pair up as X...Request/X...Response.
    EXPECT_EQ(rf->name(), sf->name());
    std::string rq = rf->message_type()->name(), rs = sf->message_type()->name();
    // Guards the substr calls: "Request" has 7 letters, and for a shorter name the unsigned
    // subtraction would wrap around.
    ASSERT_GE(rq.size(), 7u);
    EXPECT_EQ(rq.substr(rq.size() - 7), "Request") << rq;
    EXPECT_EQ(rs, rq.substr(0, rq.size() - 7) + "Response") << rs;
    // The operation is the rpc of the same request and response messages.
    if (!info->operation.empty()) {
      const gp::MethodDescriptor* m =
          streampb::Request::descriptor()->file()->FindServiceByName("Stream")->FindMethodByName(
              std::string(info->operation));
      ASSERT_NE(m, nullptr) << info->operation;
      EXPECT_EQ(m->input_type(), rf->message_type());
      EXPECT_EQ(m->output_type(), sf->message_type());
    }
    // insert().second is false when the number is already in the set, so this fails if two types
    // share a field.
    EXPECT_TRUE(req_fields.insert(info->request_field).second);
    EXPECT_TRUE(resp_fields.insert(info->response_field).second);
  }
  // The table covers every sub-message field of both envelopes.
  for (int i = 0; i < req->field_count(); i++) {
    // Scalar fields such as request_type and client_id belong to no single request type and are
    // skipped.
    if (req->field(i)->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_TRUE(req_fields.count(req->field(i)->number())) << req->field(i)->name();
    }
  }
  for (int i = 0; i < resp->field_count(); i++) {
    const gp::FieldDescriptor* f = resp->field(i);
    // The error field is a message too, but it can accompany a response of any type, so no row
    // lists it.
    if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE && f->name() != "error") {
      EXPECT_TRUE(resp_fields.count(f->number())) << f->name();
    }
  }
}

TEST(EnvelopeTest, CategoriesAndBreakerNames) {
  struct Case {
    streampb::RequestType type;
    streampb::RequestCategory category;
  };
  const Case cases[] = {
      {streampb::NEW_FILE_REQUEST, streampb::CATEGORY_PRODUCE},
      {streampb::PUT_FILE_BATCH_REQUEST, streampb::CATEGORY_PRODUCE},
      {streampb::INIT_PRODUCER_ID_REQUEST, streampb::CATEGORY_PRODUCE},
      {streampb::GET_RECORDS_BATCH_REQUEST, streampb::CATEGORY_FETCH},
      {streampb::SEEK_SHARD_REQUEST, streampb::CATEGORY_FETCH},
      {streampb::DESCRIBE_CLUSTER, streampb::CATEGORY_METADATA},
      {streampb::KV_OPERATIONS_REQUEST, streampb::CATEGORY_METADATA},
      {streampb::JOIN_GROUP, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS},
      {streampb::HEARTBEAT_GROUPS_BATCH, streampb::CATEGORY_KAFKA_CONSUMER_GROUPS},
      {streampb::KAFKA_BATCH_REQUEST, streampb::CATEGORY_KAFKA_OTHERS},
      {streampb::SCHEMA_REGISTRY, streampb::CATEGORY_KAFKA_OTHERS},
      {streampb::DEAD_FILES_REQUEST, streampb::CATEGORY_OTHERS},
      {streampb::LANE_CONFIG_REQUEST, streampb::CATEGORY_OTHERS},
      {streampb::SYSTEM_REQUEST, streampb::CATEGORY_OTHERS},
      {static_cast<streampb::RequestType>(27), streampb::CATEGORY_UNKNOWN},
  };
  // The last case, 27, shows that a code without a row gets CATEGORY_UNKNOWN instead of failing.
  for (const Case& c : cases) EXPECT_EQ(CategoryOf(c.type), c.category) << EnumText(c.type);
  EXPECT_EQ(BreakerName(streampb::CATEGORY_PRODUCE), "stream_client_category_produce");
  EXPECT_EQ(BreakerName(streampb::CATEGORY_KAFKA_CONSUMER_GROUPS),
            "stream_client_category_kafka_consumer_groups");
  EXPECT_EQ(FindRequestType(static_cast<streampb::RequestType>(27)), nullptr);
}

TEST(EnvelopeTest, NewRequestSetsTypeAndOneField) {
  auto req = NewRequest(streampb::STATISTICS_REQUEST, streampb::StatisticsRequest());
  ASSERT_TRUE(req.ok());
  req->set_client_id("abc");
  auto bytes = MarshalVT(&*req);
  ASSERT_TRUE(bytes.ok());
  // 08 10 is field 1 (request_type) with value 16. 92 01 00 is field 18 with length 0, so the
  // empty sub-message is still written. 82 02 03 is field 32 (client_id) with 3 bytes. The length
  // 11 is passed because the zero byte would otherwise end the string, and the literal is split
  // because "\x03abc" would be read as one hex escape.
  EXPECT_EQ(*bytes, std::string("\x08\x10\x92\x01\x00\x82\x02\x03"
                                "abc",
                                11));

  streampb::NewFileRequest nf;
  nf.set_count(100);
  // Goes through the overload that takes ownership, while the first request above used the copying
  // one.
  auto r2 = NewRequest(streampb::NEW_FILE_REQUEST, std::make_unique<streampb::NewFileRequest>(nf));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->request_type(), streampb::NEW_FILE_REQUEST);
  ASSERT_TRUE(r2->has_new_file());
  EXPECT_EQ(r2->new_file().count(), 100u);
  const auto* sub = RequestField(*r2, streampb::NEW_FILE_REQUEST);
  ASSERT_NE(sub, nullptr);
  // Equal addresses prove that RequestField returns the envelope's own sub-message and not a copy.
  EXPECT_EQ(sub, &r2->new_file());
  std::vector<const gp::FieldDescriptor*> set;
  r2->GetReflection()->ListFields(*r2, &set);
  EXPECT_EQ(set.size(), 2u);  // request_type and new_file

  // A message of another type, a type without a field and a missing message are each refused. The
  // nullptr converts to unique_ptr and so picks the owning overload.
  EXPECT_FALSE(NewRequest(streampb::NEW_FILE_REQUEST, streampb::StatisticsRequest()).ok());
  EXPECT_FALSE(NewRequest(streampb::UNKNOWN_REQUEST_TYPE, streampb::StatisticsRequest()).ok());
  EXPECT_FALSE(NewRequest(streampb::NEW_FILE_REQUEST, nullptr).ok());
  EXPECT_EQ(std::string(kClientIDNotSet), "VELLUMTIDE_CLIENT_ID_NOT_SET");
}

TEST(EnvelopeTest, RequestTypeMismatchNamesBothValues) {
  streampb::Response resp;  // request_type absent (UNKNOWN_REQUEST_TYPE)
  auto r = CheckResponse(streampb::GET_RECORDS_REQUEST, resp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "sent requestType: GET_RECORDS_REQUEST, but received: UNKNOWN_REQUEST_TYPE");
  EXPECT_TRUE(core::Is(r.error(), ErrRequestTypeMismatch()));

  // The enum field keeps a number it has no name for, and the message below prints it as plain 27.
  resp.set_request_type(static_cast<streampb::RequestType>(27));
  r = CheckResponse(streampb::JOIN_GROUP, resp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sent requestType: JOIN_GROUP, but received: 27");
  // A mismatch carries no VyreError, so the breaker counts it as a failure.
  EXPECT_FALSE(CountsAsBreakerSuccess(r.error()));
}

TEST(EnvelopeTest, ErrorBecomesTheControlPlaneErrorValue) {
  struct Case {
    streampb::Error::Code code;
    bool breaker_success;
  };
  const Case cases[] = {
      {streampb::Error::UNKNOWN_ERROR_CODE, false},
      {streampb::Error::INTERNAL_ERROR, false},
      {streampb::Error::GROUP_REBALANCE_IN_PROGRESS, true},
      {streampb::Error::GROUP_MEMBER_ID_REQUIRED, true},
      {streampb::Error::GROUP_MEMBER_UNKOWN_ERROR, false},
  };
  // Each round sends the same message under a different code, so the code alone decides the
  // breaker result. UNKNOWN_ERROR_CODE is included to show that a set error fails the call
  // whatever its code.
  for (const Case& c : cases) {
    streampb::Response resp;
    resp.set_request_type(streampb::JOIN_GROUP);
    resp.mutable_error()->set_code(c.code);
    resp.mutable_error()->set_message("group is busy");
    // A sub-message next to the error does not make the call succeed.
    resp.mutable_join_group();
    auto r = CheckResponse(streampb::JOIN_GROUP, resp);
    ASSERT_FALSE(r.ok()) << EnumText(c.code);
    // The text appears twice because CheckResponse prints the received message and then the
    // wrapped error, whose own text is that same message.
    EXPECT_EQ(r.error().message(), "error from backend: group is busy, err: group is busy");
    // Code and message must survive the wrapping, since callers read them back from the chain.
    const streampb::Error* got = FindStreamError(r.error());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->code(), c.code);
    EXPECT_EQ(got->message(), "group is busy");
    EXPECT_EQ(CountsAsBreakerSuccess(r.error()), c.breaker_success) << EnumText(c.code);
  }
  EXPECT_TRUE(CountsAsBreakerSuccess(core::Error()));
  // This error is built from a bare number and name, without a protobuf Error, and is still
  // recognised by its code 20.
  EXPECT_TRUE(CountsAsBreakerSuccess(xerrors::NewVyreError(
      std::make_shared<xerrors::PlainStreamError>(20, "GROUP_MEMBER_ID_REQUIRED", "id"))));
  EXPECT_FALSE(CountsAsBreakerSuccess(core::Error("transport failed")));
}

TEST(EnvelopeTest, SuccessReturnsTheTypesFieldOrNothing) {
  streampb::Response resp;
  resp.set_request_type(streampb::NEW_FILE_REQUEST);
  // Other fields are not looked at.
  resp.mutable_describe_stream();
  // A field that the control plane left out is a success holding nullptr, not an error.
  auto absent = CheckResponse(streampb::NEW_FILE_REQUEST, resp);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr);

  resp.mutable_new_file()->set_min(500);
  auto got = CheckResponse(streampb::NEW_FILE_REQUEST, resp);
  ASSERT_TRUE(got.ok());
  ASSERT_NE(*got, nullptr);
  // The result is typed as the base Message; the cast shows that the object behind it is the
  // response type of the request sent.
  const auto* typed = dynamic_cast<const streampb::NewFileResponse*>(*got);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->min(), 500u);
}

TEST(EnvelopeTest, DecodeResponseWrapsDecoderErrors) {
  // 08 02 sets request_type to 2 (NEW_FILE_REQUEST); 2a 02 opens field 5 with two bytes, and 08 07
  // inside it sets min to 7.
  auto ok = DecodeResponse(std::string("\x08\x02\x2a\x02\x08\x07", 6));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->new_file().min(), 7u);
  // The byte ff has its continuation bit set, so the decoder expects more of the varint and runs
  // out of input.
  auto bad = DecodeResponse(std::string("\x08\xff", 2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error unmarshaling streampb.Response message: unexpected EOF");
  EXPECT_TRUE(core::Is(bad.error(), core::ErrUnexpectedEOF()));
  // A response whose strings are not UTF-8 does not decode.
  auto utf = DecodeResponse(std::string("\x12\x01\xff", 3));
  EXPECT_FALSE(utf.ok());
}

}  // namespace
}  // namespace vt::stream::pb
