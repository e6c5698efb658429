#include "config/paramstore/http.h"

#include <strings.h>

#include "httpx/httpx.h"

namespace qs::config::paramstore {

std::expected<HttpResponse, HttpError> DoHttp(const HttpRequest& req) {
  HttpResponse resp;
  bool too_large = false;

  httpx::Request x;
  x.method = req.method;
  x.url = req.url;
  x.headers = req.headers;
  // Content-Type is only sent when the caller signs it.
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (k.size() == 12 && strncasecmp(k.c_str(), "content-type", 12) == 0) has_content_type = true;
  }
  if (!has_content_type && req.method != "GET") x.headers.emplace_back("Content-Type", "");
  if (req.method != "GET") x.body = req.body;
  x.sink = [&](std::string_view chunk) {
    if (resp.body.size() + chunk.size() > req.max_body) {
      too_large = true;
      return false;
    }
    resp.body.append(chunk);
    return true;
  };

  httpx::Transport t;
  t.connect_timeout = req.connect_timeout;
  t.timeout = req.timeout;
  t.ca_file = req.ca_bundle;
  if (req.direct) t.proxy = "";

  httpx::Outcome out = httpx::Exchange(x, t);
  if (out.failure != httpx::Failure::kNone) {
    HttpError err;
    err.text = too_large ? "response body too large" : std::move(out.error);
    switch (out.failure) {
      case httpx::Failure::kConnect:
        err.kind = HttpFailure::kConnect;
        break;
      case httpx::Failure::kTimeout:
        err.kind = HttpFailure::kTimeout;
        break;
      case httpx::Failure::kTruncated:
        err.kind = HttpFailure::kTruncated;
        break;
      default:
        err.kind = HttpFailure::kOther;
    }
    return std::unexpected(err);
  }
  resp.status = out.response.code;
  resp.headers = std::move(out.response.headers);
  return resp;
}

}  // namespace qs::config::paramstore
