// Decodes and validates arbitrary bytes; a module that passes is instantiated and each of its
// exported functions without parameters runs on a small fuel, so validated code that the
// interpreter mishandles shows up too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "morva/internal/impl/wasm/instance.h"
#include "morva/internal/impl/wasm/module.h"

using namespace morva::impl::wasm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vt::core::Result<Module> m = DecodeModule(bytes);
  if (!m.ok()) return 0;
  auto module = std::make_shared<const Module>(std::move(*m));
  ImportResolver stub = [](const Import&, const FuncType& t) -> vt::core::Result<HostFunc> {
    size_t results = t.results.size();
    return HostFunc([results](Instance&, uint64_t* slots) {
      for (size_t i = 0; i < results; i++) slots[i] = 0;
      return vt::core::Error();
    });
  };
  RuntimeLimits limits;
  limits.fuel = 20000;
  limits.max_memory_pages = 16;
  vt::core::Result<std::unique_ptr<Instance>> inst = Instance::Instantiate(module, stub, limits);
  if (!inst.ok()) return 0;
  for (const Export& e : module->exports) {
    if (e.kind != ExternKind::kFunc || !module->TypeOfFunc(e.index).params.empty()) continue;
    (*inst)->SetFuel(limits.fuel);
    vt::core::Result<std::vector<uint64_t>> r = (*inst)->Call(e.index, {});
  }
  return 0;
}
