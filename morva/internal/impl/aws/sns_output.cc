/*
 * Publishes each message to an SNS topic as one signed form POST. The registered constructor
 * parses the fields and builds the session once, so bad fields and refused credentials fail the
 * build rather than a write. Write then turns the message into a form of topic, body, numbered
 * attributes and optional IDs, sends it under a timeout, and returns any failure as an error
 * without retrying. Connect has to run first, though it contacts nothing.
 */
#include "morva/internal/impl/aws/sns_output.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/metadata.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/executor.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// The two IDs stay unevaluated here because they are interpolated anew against each message; an
// unset optional leaves its parameter out of the form.
struct SNSOutputConfig {
  std::string topicArn;
  std::optional<svc::InterpolatedString> groupID, dedupeID;
  vt::core::Duration timeout{};
  svc::MetadataExcludeFilter metadata;
  Session session;
};

class SNSWriter final : public svc::Output {
 public:
  SNSWriter(SNSOutputConfig c, svc::Logger log) : c_(std::move(c)), log_(std::move(log)) {}

  // There is no connection to open, as each publish is a separate request. This only raises the
  // flag that Write tests, so an unreachable topic or bad credentials first show up in Write.
  Task<Error> Connect(Context) override {
    connected_ = true;
    co_return Error();
  }

  Task<Error> Write(Context ctx, svc::Message m) override {
    if (!connected_) co_return svc::ErrNotConnected();
    // Ordered by key, so the entry numbers below do not depend on the order of the walk. The order
    // is by byte value, which puts upper case before lower: "My_Key" comes before "ka".
    std::map<std::string, std::string> attrs;
    // Returning an empty error lets the walk go on, so an unusable key costs only that attribute
    // and the message is still published.
    Error walked = c_.metadata.Walk(m, [&](std::string_view k, const std::string& v) -> Error {
      if (!IsValidAttributeName(k)) {
        log_.Debugf("Rejecting metadata key '%v' due to invalid characters\n", std::string(k));
        return Error();
      }
      // The service refuses an attribute without a value, and with it the whole message.
      if (v.empty()) {
        log_.Debugf("Rejecting metadata key '%v' due to an empty value\n", std::string(k));
        return Error();
      }
      attrs[std::string(k)] = v;
      return Error();
    });
    if (walked) co_return walked;
    std::string form = "Action=Publish&Version=2010-03-31";
    AddFormPair(form, "TopicArn", c_.topicArn);
    AddFormPair(form, "Message", std::string(m.AsBytes()));
    // Numbering starts at 1 and has no gaps, because rejected keys never entered the map: with
    // `a`, a rejected `a..b` and `c`, the entries are 1 for `a` and 2 for `c`.
    int n = 0;
    for (const auto& attr : attrs) {
      const auto& k = attr.first;
      const auto& v = attr.second;
      const std::string entry = "MessageAttributes.entry." + std::to_string(++n);
      AddFormPair(form, entry + ".Name", k);
      AddFormPair(form, entry + ".Value.DataType", "String");
      AddFormPair(form, entry + ".Value.StringValue", v);
    }
    if (c_.groupID) {
      // Both IDs are resolved before anything is sent, so a failing interpolation fails the write
      // with nothing published.
      Result<std::string> v = c_.groupID->TryString(m);
      if (!v.ok()) co_return Errorf("group id interpolation: %w", v.error());
      AddFormPair(form, "MessageGroupId", *v);
    }
    if (c_.dedupeID) {
      Result<std::string> v = c_.dedupeID->TryString(m);
      if (!v.ok()) co_return Errorf("dedupe id interpolation: %w", v.error());
      AddFormPair(form, "MessageDeduplicationId", *v);
    }
    std::pair<Context, vt::core::CancelFunc> limited = vt::core::WithTimeout(ctx, c_.timeout);
    vt::xhttp::Header h;
    h.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    Result<vt::xhttp::Response> resp =
        co_await SignedPost(c_.session, limited.first, "sns", std::move(h), std::move(form));
    // Cancelled as soon as the call has ended and before the result is looked at, so that none of
    // the returns below leaves the timeout pending.
    limited.second();
    if (!resp.ok()) co_return resp.error();
    // Any status but 200 is a failure. The body is parsed only to enrich the error: if it is not
    // XML, or lacks these elements, code and message stay empty and the status is still reported.
    if (resp->status != 200) {
      pugi::xml_document doc;
      std::string code, message;
      if (doc.load_buffer(resp->body.data(), resp->body.size())) {
        pugi::xml_node e = doc.child("ErrorResponse").child("Error");
        code = e.child_value("Code");
        message = e.child_value("Message");
      }
      co_return Errorf("sns: Publish: status %d %s: %s", resp->status, code, message);
    }
    co_return Error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  // After construction only connected_ changes. It is atomic so that Connect and overlapping Write
  // calls can use it without a lock.
  const SNSOutputConfig c_;
  const svc::Logger log_;
  std::atomic<bool> connected_{false};
};

}  // namespace

// The names declared here must match those the constructor below reads. SessionFields supplies the
// ones GetSession looks up, such as `region`, `endpoint` and `credentials`.
svc::ConfigSpec snsOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Sends messages to an AWS SNS topic.")
      .Description("One Publish call per message; metadata becomes String message attributes.")
      .Field(svc::NewStringField("topic_arn").Description("The topic to publish to."))
      .Field(svc::NewInterpolatedStringField("message_group_id")
                 .Description("An optional group ID to set for messages.")
                 .Version("1.0.0")
                 .Optional())
      .Field(svc::NewInterpolatedStringField("message_deduplication_id")
                 .Description("An optional deduplication ID to set for messages.")
                 .Version("1.0.0")
                 .Optional())
      .Field(svc::NewOutputMaxInFlightField().Default(int64_t{64}))
      .Field(svc::NewMetadataExcludeFilterField("metadata")
                 .Description("Which metadata values are sent as message attributes.")
                 .Version("1.0.0"))
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum period to wait on an upload before abandoning it and "
                              "reattempting.")
                 .Default("5s")
                 .Advanced())
      .Fields(config::SessionFields());
}

Error RegisterSNSOutput(svc::Environment& env) {
  return env.RegisterOutput(
      "aws_sns", snsOutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        SNSOutputConfig c;
        VT_ASSIGN_OR_RETURN(c.topicArn, conf.FieldString({"topic_arn"}));
        VT_ASSIGN_OR_RETURN(c.groupID, OptionalInterpolated(conf, "message_group_id"));
        VT_ASSIGN_OR_RETURN(c.dedupeID, OptionalInterpolated(conf, "message_deduplication_id"));
        VT_ASSIGN_OR_RETURN(c.metadata, svc::FieldMetadataExcludeFilter(conf, {"metadata"}));
        VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
        // The identity rule is applied in here, so refused credentials stop the output from being
        // built.
        VT_ASSIGN_OR_RETURN(c.session, GetSession(conf));
        svc::OutputWithMaxInFlight o;
        o.output = std::make_shared<SNSWriter>(std::move(c), res.GetLogger());
        o.maxInFlight = static_cast<int>(maxInFlight);
        return o;
      });
}

}  // namespace morva::impl::aws
