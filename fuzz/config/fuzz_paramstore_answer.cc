// Parameter-store answers and the shared AWS files: any bytes give a page, settings or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/paramstore/aws_env.h"
#include "config/paramstore/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qs::config::paramstore::ParseParametersPage(in);
  (void)qs::config::paramstore::ParseIni(in);
  (void)qs::config::paramstore::ParseCredentialDocument(in, "fuzz");
  return 0;
}
