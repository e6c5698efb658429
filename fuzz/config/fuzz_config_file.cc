// Configuration-file content: any bytes give settings or a clear error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = qs::config::DecodeConfigFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    for (const auto& [k, v] : *r) (void)k.size(), (void)v.size();
  }
  return 0;
}
