// The gob decoder over arbitrary bytes, read as the metrics-agent channel reads them: values one
// after another until an error, each matched against the records the channel knows. Small reads
// exercise the refills between messages.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "gob/gob.h"
#include "queryagent/metricsagent/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ma = qs::queryagent::metricsagent;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small message limit, so that the limit path runs too; big enough for the seeds.
  constexpr std::size_t kLimit = 4096;
  std::size_t at = 0;
  qs::gob::Decoder dec(
      [&](char* p, std::size_t n) -> std::expected<std::size_t, qs::core::Error> {
        const std::size_t k = std::min({n, bytes.size() - at, static_cast<std::size_t>(7)});
        std::memcpy(p, bytes.data() + at, k);
        at += k;
        return k;
      },
      kLimit);
  volatile std::size_t sink = 0;
  for (int i = 0; i < 1000; ++i) {
    auto v = dec.Next();
    if (!v) break;
    if (auto d = ma::ToMetricAgentData(*v, dec)) sink = sink + d->Name.size() + d->Value.size() + d->Type;
    if (auto s = ma::ToQuerySample(*v, dec)) sink = sink + s->Text.size() + s->Internal.size();
    // Re-encoding what was read must not fail either.
    if (auto s = ma::ToQuerySample(*v, dec)) {
      qs::gob::Encoder enc;
      ma::EncodeQuerySample(enc, *s);
      sink = sink + enc.Take().size();
    }
  }
  return 0;
}
