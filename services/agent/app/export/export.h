#pragma once

// The `export` sub-command: copies one segment file out of object storage with the `aws`
// program and writes its records as the JSON document described in json_writer.h.

#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::app::exporter {

// The sub-command's entry over the arguments after "export". Ends the process with status 1
// (2 for a bad option) on failure; returns 0 when the file was exported. The temporary copy of
// the file is removed on every way out, an interruption by SIGINT or SIGTERM included.
int ExecExport(const std::vector<std::string>& args);

// Reads a whole segment file from its start: checks its header element and returns the
// decoded footer.
core::Result<segmentpb::SegmentFooter> FindFooter(stream::streamtypes::ReadStream& file);

// Writes every record of the record-batch pages the footer of the segment file at
// segment_path lists into a JSON document at json_path.
core::Error ExportToJson(const std::string& segment_path, const std::string& json_path);

// Copies the object at an s3:// path to a local file with `aws s3 cp`. The error carries what
// the program wrote to its standard error when it ended unsuccessfully.
core::Error DownloadWithAWS(const std::string& s3_path, const std::string& local_path);

}  // namespace vt::app::exporter
