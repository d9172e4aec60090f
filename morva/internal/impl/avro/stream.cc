/*
 * Turns one Avro container into a stream of message batches, each holding a single datum. The
 * datum form is settled at construction into decode options, and every NextBatch call then pulls
 * one datum through the container reader and passes it on either as a structured value or as JSON
 * text.
 */
#include "morva/internal/impl/avro/stream.h"

#include <string>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/avro/container.h"
#include "morva/internal/impl/scanner/streams.h"
#include "morva/internal/value/json.h"

namespace morva::impl::avro {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class containerStream final : public scanner::SimpleBatchScanner {
 public:
  containerStream(component::scanner::ReadCloserPtr source, DatumForm form)
      : source_(std::move(source)), reader_(source_.get()), form_(form) {
    opts_.unions = form == DatumForm::kAvroJSONText || form == DatumForm::kAvroJSONValue
                       ? UnionStyle::kAvroJSON
                       : UnionStyle::kStandard;
    opts_.logical_types = form == DatumForm::kLogicalText;
  }

  Task<Result<message::Batch>> NextBatch(Context) override {
    // A null source reads as an already finished stream, and Close on it succeeds without doing
    // anything.
    if (!source_) co_return component::ErrTypeClosed();
    value::Value datum;
    Result<bool> got = co_await reader_.Next(opts_, &datum);
    if (!got.ok()) co_return got.error();
    // False without an error means the container has no further datum.
    if (!*got) co_return component::ErrTypeClosed();
    if (form_ == DatumForm::kAvroJSONValue) {
      if (datum.is_null()) co_return scanner::OneMessage("null");
      message::Part p;
      p.SetStructuredMut(std::move(datum));
      co_return scanner::OnePart(std::move(p));
    }
    Result<std::string> text = value::EncodeJSON(datum);
    if (!text.ok()) co_return text.error();
    co_return scanner::OneMessage(std::move(*text));
  }

  Task<Error> Close(Context) override {
    if (!source_) co_return Error();
    co_return co_await source_->Close();
  }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // takes a raw pointer from source_ after the constructor's parameter was moved away.
  component::scanner::ReadCloserPtr source_;
  ContainerReader reader_;
  DatumForm form_;
  DecodeOptions opts_;
};

}  // namespace

scanner::SimpleBatchScannerPtr NewContainerStream(component::scanner::ReadCloserPtr source,
                                                  DatumForm form) {
  return std::make_unique<containerStream>(std::move(source), form);
}

}  // namespace morva::impl::avro
