// The process-wide network set-up every HTTPS exchange of the agent starts from (the API client
// and the parameter store alike): dial, TLS and idle time-outs, the proxy by "proxy-uri"
// (explicit, or "auto" from the environment), the trusted roots (the built-in bundle with
// "override-os-certs", else the system's or SSL_CERT_FILE / SSL_CERT_DIR) and, only with
// "skip-certs", relaxed certificate checks. Run once at start-up before the first request.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "xnet/proxy/proxy.h"

namespace qs::xnet {

using core::Error;

inline constexpr std::chrono::seconds kDialTimeout = proxy::kDialTimeout;
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{15};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::seconds kClientTimeout{60};

// Errors never show the proxy's user information.
std::expected<void, Error> NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// As NetSetup, with the environment read through env (tests).
std::expected<void, Error> NetSetupWith(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                                        const proxy::Getenv& env);

// The built-in root certificates (PEM), loaded once.
std::shared_ptr<const std::string> BuiltinRoots();

}  // namespace qs::xnet
