// One HTTP exchange (httpx) as the parameter-store client and the credential providers need it:
// no redirects, bounded time and body size, certificates always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qs::config::paramstore {

using core::Error;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string ca_bundle;  // extra trusted roots (a PEM file); empty for the system's
  bool direct = false;    // bypass any configured proxy (metadata endpoints are local)
  size_t max_body = size_t{16} << 20;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Kinds of transport failure the callers tell apart.
enum class HttpFailure { kNone, kConnect, kTimeout, kTruncated, kOther };

struct HttpError {
  HttpFailure kind = HttpFailure::kOther;
  std::string text;
};

std::expected<HttpResponse, HttpError> DoHttp(const HttpRequest& req);

}  // namespace qs::config::paramstore
