// Proxy URLs and exception lists come from options and the environment: any text parses to a
// URL or an error, and any list to rules that answer for any host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xnet/proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string_view rules = text.substr(0, cut);
  const std::string_view host = cut == std::string_view::npos ? std::string_view("example.com") : text.substr(cut + 1);

  if (auto u = qs::xnet::proxy::ParseURL(text)) {
    (void)u->Redacted();
    (void)qs::xnet::proxy::FromURL(*u, qs::xnet::proxy::DirectDialer());
  }
  (void)qs::xnet::proxy::Redact(text);
  qs::xnet::proxy::PerHost p(nullptr, nullptr);
  p.AddFromString(rules);
  (void)p.Bypasses(host);
  const std::string r(rules);
  const auto env = qs::xnet::proxy::EnvironmentProxies::From([&](const char* name) {
    return std::string_view(name) == "NO_PROXY" ? r : std::string("proxy:3128");
  });
  (void)env.For("https", host);
  (void)qs::xnet::proxy::SplitHostPort(host);
  return 0;
}
