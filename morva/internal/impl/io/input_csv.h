#pragma once

// The `csv` input: reads a fixed list of local CSV files one after the other, record by record,
// and turns each record into a structured message (an object keyed by the file's header row, or
// an array of the values), in batches of up to `batch_count` records. Files are never held whole
// in memory. With `delete_on_finish` a file is removed once its end has been read and every
// message read from it has been delivered.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/io/input_file.h"
#include "morva/internal/impl/scanner/csv_reader.h"

namespace morva::impl::io {

docs::ComponentSpec CSVInputSpec();

// How far the messages of one file have been delivered: the file is removed (when asked) once its
// end has been read and the last batch taken from it is acknowledged, all with success. A failed
// delivery, or a close before the end, keeps it.
struct csvFileDelivery {
  std::shared_ptr<ifs::FS> fs;
  std::string path;
  bool remove = false;
  log::ModularPtr log;

  std::mutex mu;
  int64_t pending = 0;  // batches handed out (or being built) and not yet acknowledged
  bool ended = false;
  bool failed = false;
  bool settled = false;  // removed, kept for good, or abandoned
};

// The file being read.
struct csvScannerInfo {
  std::unique_ptr<component::scanner::ReadCloser> handle;
  std::shared_ptr<csvFileDelivery> deleteFn;
  std::string currentPath;
  int64_t modTimeUnix = kZeroTimeUnix;
};

class csvReader;
using csvReaderOption = std::function<void(csvReader&)>;
// Opens the next file of the list; ErrTypeClosed when none is left.
using csvHandleCtor =
    std::function<vt::core::Task<vt::core::Result<csvScannerInfo>>(vt::core::Context)>;

class csvReader final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend std::shared_ptr<csvReader> newCSVReader(csvHandleCtor,
                                                 std::function<void(vt::core::Context)>,
                                                 const std::vector<csvReaderOption>&);
  friend csvReaderOption optCSVSetComma(std::string);
  friend csvReaderOption optCSVSetExpectHeader(bool);
  friend csvReaderOption optCSVSetGroupCount(int64_t);
  friend csvReaderOption optCSVSetLazyQuotes(bool);
  friend csvReaderOption optCSVSetDeleteOnFinish(bool);

  // The next record of the open file. At its end the file is closed and ErrNotConnected returned;
  // a failure of the file itself abandons it.
  vt::core::Task<vt::core::Result<std::vector<std::string>>> readNext();
  message::Part toMessage(const std::vector<std::string>& record) const;

  csvHandleCtor handleCtor_;
  std::function<void(vt::core::Context)> onClose_;

  std::mutex mut_;
  std::unique_ptr<component::scanner::ReadCloser> handle_;
  std::unique_ptr<scanner::CSVReader> scanner_;
  csvScannerInfo scannerInfo_;
  std::optional<std::vector<std::string>> header_;
  // The failure of a malformed record that ended a batch holding messages already: the next
  // read reports it.
  vt::core::Error heldErr_;

  bool expectHeader_ = true;
  std::string comma_ = ",";  // one character, as its UTF-8 bytes
  bool strict_ = false;
  int64_t groupCount_ = 1;
  bool lazyQuotes_ = false;
  bool delete_ = false;
};

csvReaderOption optCSVSetComma(std::string comma);
csvReaderOption optCSVSetExpectHeader(bool expect);
csvReaderOption optCSVSetGroupCount(int64_t n);
csvReaderOption optCSVSetLazyQuotes(bool lazy);
csvReaderOption optCSVSetDeleteOnFinish(bool del);

std::shared_ptr<csvReader> newCSVReader(csvHandleCtor handleCtor,
                                        std::function<void(vt::core::Context)> onClose,
                                        const std::vector<csvReaderOption>& opts);

vt::core::Result<std::shared_ptr<csvReader>> csvReaderFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

// The input with the nack replay `auto_replay_nacks` asks for, in the asynchronous reader.
vt::core::Result<component::input::StreamedPtr> NewCSVInput(const docs::ParsedConfig& conf,
                                                            bundle::NewManagementPtr mgr);

}  // namespace morva::impl::io
