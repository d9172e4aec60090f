#pragma once
// The processor benchmarks' common steps: a processor made from its spec and a JSON config, and
// every input sent through it in batches of 100 messages, as a pipeline hands them over.

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace vt::bench {

// The documents as JSON lines at jsonl_path and their encoded forms at framed_path, each after its
// length (4 bytes, big-endian), for the peers' scripts that read them.
inline void WriteDocuments(const std::string& jsonl_path, const std::string& framed_path,
                           const std::vector<std::string>& docs,
                           const std::vector<std::string>& encoded) {
  std::ofstream j(jsonl_path), b(framed_path, std::ios::binary);
  for (size_t i = 0; i < docs.size(); ++i) {
    j << docs[i] << "\n";
    const uint32_t len = static_cast<uint32_t>(encoded[i].size());
    const char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 8), static_cast<char>(len)};
    b.write(head, 4);
    b << encoded[i];
  }
}

// The processor `make(parsed config, manager)` builds from `conf` read against spec's fields;
// the process exits with the error when the config or the construction fails.
template <class Make>
morva::component::processor::V1Ptr ProcessorFromJSON(const morva::docs::ComponentSpec& spec,
                                                     const std::string& conf, Make make) {
  auto v = morva::value::DecodeJSON(conf);
  auto pc = morva::docs::ParsedConfigFromAny(spec.Config, *v);
  if (pc.second) {
    std::fprintf(stderr, "config %s: %s\n", conf.c_str(), pc.second.message().c_str());
    std::exit(1);
  }
  auto p = make(pc.first, morva::manager::mock::NewManager());
  if (!p.ok()) {
    std::fprintf(stderr, "%s: %s\n", conf.c_str(), p.error().message().c_str());
    std::exit(1);
  }
  return *p;
}

// Every input (bytes, or text copied into bytes) through p in batches of 100, each output's
// bytes handed to use(index, bytes) as its batch comes back, so that timed runs keep nothing.
// The batches run one after another in one task on the executor, as a pipeline's thread runs
// them, rather than each handed over from this thread. The process exits when a batch fails or
// a message is flagged.
template <class In, class Use>
void RunInBatches(const morva::component::processor::V1Ptr& p, const std::vector<In>& in, Use use) {
  auto all = [&]() -> vt::core::Task<std::string> {
    for (size_t i = 0; i < in.size(); i += 100) {
      std::vector<morva::message::Part> parts;
      for (size_t j = i; j < std::min(in.size(), i + 100); ++j) {
        parts.emplace_back(morva::value::Bytes(in[j]));
      }
      auto got =
          co_await p->ProcessBatch(vt::core::Context(), morva::message::Batch(std::move(parts)));
      if (!got.ok() || got->size() != 1) co_return "batch " + std::to_string(i) + " failed";
      for (size_t j = 0; j < (*got)[0].Len(); ++j) {
        const morva::message::Part& m = (*got)[0].At(j);
        if (m.ErrorGet()) {
          co_return "message " + std::to_string(i + j) + ": " + m.ErrorGet().message();
        }
        use(i + j, m.AsBytes());
      }
    }
    co_return std::string();
  };
  const std::string failed = vt::core::RunSync(all());
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    std::exit(1);
  }
}

// The same, with the outputs' bytes kept in order (for comparing them).
template <class In>
std::vector<morva::value::Bytes> RunInBatches(const morva::component::processor::V1Ptr& p,
                                              const std::vector<In>& in) {
  std::vector<morva::value::Bytes> out;
  out.reserve(in.size());
  RunInBatches(p, in, [&](size_t, morva::value::Bytes b) { out.push_back(std::move(b)); });
  return out;
}

// The total size of the outputs of every input through p, keeping none of them (for timing).
template <class In>
size_t OutputBytes(const morva::component::processor::V1Ptr& p, const std::vector<In>& in) {
  size_t total = 0;
  RunInBatches(p, in, [&](size_t, const morva::value::Bytes& b) { total += b.size(); });
  return total;
}

}  // namespace vt::bench
