/*
 * Supplies the splunk_hec output as a YAML template and compiles it with the token field marked
 * secret. HECTemplate returns the document, and CompileHEC reads it, compiles it and adjusts the
 * result. The document's mapping works at two levels: it runs over the user's configuration to
 * produce an http_client block, and inside that result it places a second mapping, built as text,
 * that runs on each message. Batches are then archived to lines and, when asked, compressed before
 * they are posted.
 */
#include "morva/internal/impl/splunk/hec.h"

#include <memory>

namespace morva::impl::splunk {

// Fails if the document can't be read or doesn't compile, and the error goes to the caller as it
// is. Each call reads and compiles anew, and nothing is cached.
vt::core::Result<tmpl::CompiledPtr> CompileHEC() {
  VT_ASSIGN_OR_RETURN(tmpl::ReadConfig read, tmpl::ReadConfigYAML(HECTemplate()));
  VT_ASSIGN_OR_RETURN(tmpl::CompiledPtr t, tmpl::compile(read.Conf));
  // The mark is set on a copy, so the object that compile returned is left as it was; the copy is
  // what callers get.
  auto secret = std::make_shared<tmpl::compiled>(*t);
  for (docs::FieldSpec& f : secret->spec.Config.Children) {
    // Found by its name, which must stay equal to the one in the template's fields. If the two
    // drift apart the loop matches nothing, no error is raised, and the token is no longer marked.
    if (f.Name == "token") f = f.Secret();
  }
  return tmpl::CompiledPtr(std::move(secret));
}

// The configured event fields reach the per-message mapping as quoted string literals, so no
// value can change what that mapping does.
std::string_view HECTemplate() {
  // In the per-message mapping, this.catch({}) turns content that is not JSON into an empty
  // object, which has no "event" and so is wrapped. Wrapping uses the raw text: {"a":1} becomes
  // {"event":"{\"a\":1}"}, a string and not a nested object. An if without an else assigns
  // nothing, so with event_host empty a message keeps its own host, and with gzip off there is no
  // Content-Encoding header. The archive step must come before compress, so that the joined lines
  // form one gzip body. The expected blocks under tests repeat the generated mapping line by line,
  // so a change to event_mapping must be made there too.
  static constexpr std::string_view kTemplate = R"YAML(name: splunk_hec
type: output
status: experimental
categories: [ Services ]
summary: Writes messages to a Splunk HTTP Endpoint Collector.
description: |
  Posts messages to a Splunk HTTP Endpoint Collector (HEC) using token based authentication.
  Each message must be a valid event JSON document as described in the HEC event format
  (https://docs.splunk.com/Documentation/Splunk/latest/Data/FormateventsforHTTPEventCollector);
  a message that is not JSON, or has no top-level "event" key, is sent as the "event" of a new
  document. Raw events are not supported.

fields:
  - name: url
    description: Full HTTP Endpoint Collector (HEC) URL, ie. https://foobar.splunkcloud.com/services/collector/event
    type: string
  - name: token
    description: A bot token used for authentication.
    type: string
  - name: gzip
    description: Enable gzip compression
    type: bool
    default: false
  - name: event_host
    description: Set the host value to assign to the event data. Overrides existing host field if present.
    type: string
    default: ""
  - name: event_source
    description: Set the source value to assign to the event data. Overrides existing source field if present.
    type: string
    default: ""
  - name: event_sourcetype
    description: Set the sourcetype value to assign to the event data. Overrides existing sourcetype field if present.
    type: string
    default: ""
  - name: event_index
    description: Set the index value to assign to the event data. Overrides existing index field if present.
    type: string
    default: ""
  - name: batching_count
    description: A number of messages at which the batch should be flushed. If 0 disables count based batching.
    type: int
    default: 100
  - name: batching_period
    description: A period in which an incomplete batch should be flushed regardless of its size.
    type: string
    default: 30s
  - name: batching_byte_size
    description: An amount of bytes at which the batch should be flushed. If 0 disables size based batching. Splunk Cloud recommends limiting content length of HEC payload to 1 MB.
    type: int
    default: 1000000
  - name: rate_limit
    description: An optional rate limit resource to restrict API requests with.
    type: string
    default: ""
    advanced: true
  - name: max_in_flight
    description: The maximum number of parallel message batches to have in flight at any given time.
    type: int
    default: 64
    advanced: true
  - name: skip_cert_verify
    description: Whether to skip server side certificate verification.
    type: bool
    default: false
    advanced: true

mapping: |
  let event_mapping = [
    "let config_host = " + this.event_host.quote(),
    "let config_source = " + this.event_source.quote(),
    "let config_sourcetype = " + this.event_sourcetype.quote(),
    "let config_index = " + this.event_index.quote(),
    "let doc = this.catch({})",
    "root = if $doc.type() == \"object\" && $doc.exists(\"event\") { $doc } else { {\"event\": content().string()} }",
    "root.host = if $config_host != \"\" { $config_host }",
    "root.source = if $config_source != \"\" { $config_source }",
    "root.sourcetype = if $config_sourcetype != \"\" { $config_sourcetype }",
    "root.index = if $config_index != \"\" { $config_index }",
  ].join("\n")
  let archive = [ { "archive": { "format": "lines" } } ]
  root.http_client.url = this.url
  root.http_client.verb = "POST"
  root.http_client.headers."Content-Type" = "application/json"
  root.http_client.headers.Authorization = "Splunk " + this.token
  root.http_client.headers."Content-Encoding" = if this.gzip { "gzip" }
  root.http_client.rate_limit = this.rate_limit
  root.http_client.max_in_flight = this.max_in_flight
  root.http_client.batch_as_multipart = false
  root.http_client.batching.count = this.batching_count
  root.http_client.batching.period = this.batching_period
  root.http_client.batching.byte_size = this.batching_byte_size
  root.http_client.batching.processors = if this.gzip {
    $archive.append({ "compress": { "algorithm": "gzip" } })
  } else {
    $archive
  }
  root.http_client.tls.enabled = true
  root.http_client.tls.skip_cert_verify = this.skip_cert_verify
  root.processors = [ { "tarquish": $event_mapping } ]

tests:
  - name: Basic fields
    config:
      url: https://foobar.splunkcloud.com/services/collector/event
      token: footoken
      gzip: false
      rate_limit: foolimit
      max_in_flight: 64
    expected:
      http_client:
        url: https://foobar.splunkcloud.com/services/collector/event
        verb: POST
        headers:
          Content-Type: application/json
          Authorization: Splunk footoken
        rate_limit: foolimit
        max_in_flight: 64
        batch_as_multipart: false
        batching:
          count: 100
          period: 30s
          byte_size: 1000000
          processors:
            - archive:
                format: lines
        tls:
          enabled: true
          skip_cert_verify: false
      processors: &event_processors
        - tarquish: |-
            let config_host = ""
            let config_source = ""
            let config_sourcetype = ""
            let config_index = ""
            let doc = this.catch({})
            root = if $doc.type() == "object" && $doc.exists("event") { $doc } else { {"event": content().string()} }
            root.host = if $config_host != "" { $config_host }
            root.source = if $config_source != "" { $config_source }
            root.sourcetype = if $config_sourcetype != "" { $config_sourcetype }
            root.index = if $config_index != "" { $config_index }

  - name: gzip
    config:
      url: https://foobar.splunkcloud.com/services/collector/event
      token: footoken
      gzip: true
      rate_limit: foolimit
      max_in_flight: 64
    expected:
      http_client:
        url: https://foobar.splunkcloud.com/services/collector/event
        verb: POST
        headers:
          Content-Type: application/json
          Authorization: Splunk footoken
          Content-Encoding: gzip
        rate_limit: foolimit
        max_in_flight: 64
        batch_as_multipart: false
        batching:
          count: 100
          period: 30s
          byte_size: 1000000
          processors:
            - archive:
                format: lines
            - compress:
                algorithm: gzip
        tls:
          enabled: true
          skip_cert_verify: false
      processors: *event_processors
)YAML";
  // The view refers to a string literal, so it stays valid for the whole run and callers need not
  // copy it. The text ends with a newline, and it must not contain the raw string's closing
  // delimiter.
  return kTemplate;
}

}  // namespace morva::impl::splunk
