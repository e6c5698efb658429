#include "config/paramstore/client.h"

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "config/paramstore/http.h"
#include "config/paramstore/sigv4.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::config::paramstore {

using format::Sprintf;

namespace {

constexpr std::string_view kOperation = "operation error SSM: GetParametersByPath, ";

struct Endpoint {
  std::string scheme;
  std::string authority;
  std::string path;
};

std::expected<Endpoint, Error> ParseEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(Error(Sprintf("invalid endpoint URL %q", url)));
  Endpoint e;
  e.scheme = std::string(url.substr(0, sep));
  if (e.scheme != "https" && e.scheme != "http") {
    return std::unexpected(Error(Sprintf("invalid endpoint URL %q", url)));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  e.authority = std::string(rest.substr(0, slash));
  e.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (e.authority.empty()) return std::unexpected(Error(Sprintf("invalid endpoint URL %q", url)));
  return e;
}

bool Retryable(long status, std::string_view code) {
  if (status >= 500 || status == 429) return true;
  return code == "ThrottlingException" || code == "Throttling" || code == "TooManyRequestsException" ||
         code == "RequestLimitExceeded" || code == "ThrottledException" || code == "RequestThrottled";
}

// The error code and message of an error answer: the body's "__type" (after any "#") and
// "message", else the x-amzn-ErrorType header.
std::pair<std::string, std::string> ErrorDetail(const HttpResponse& resp) {
  std::string code, message;
  nlohmann::json doc = nlohmann::json::parse(resp.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto it = doc.find("__type"); it != doc.end() && it->is_string()) code = it->get<std::string>();
    for (const char* key : {"message", "Message"}) {
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  if (code.empty()) {
    if (auto it = resp.headers.find("x-amzn-errortype"); it != resp.headers.end()) code = it->second;
  }
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (code.empty()) code = "UnknownError";
  return {code, message};
}

}  // namespace

std::expected<Page, Error> ParseParametersPage(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(Error("unexpected EOF"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser reports the position after the last byte when the text ends too early.
    if (e.byte > body.size()) {
      return std::unexpected(Error("unexpected EOF"));
    }
    return std::unexpected(Error(Sprintf("invalid GetParametersByPath answer at byte %d", e.byte)));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error("invalid GetParametersByPath answer: a number out of range"));
  }
  if (!doc.is_object()) return std::unexpected(Error("invalid GetParametersByPath answer: not an object"));
  Page page;
  if (auto it = doc.find("Parameters"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      auto name = p.find("Name");
      if (name == p.end() || !name->is_string()) continue;
      Parameter param;
      param.name = name->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) param.value = v->get<std::string>();
      page.parameters.push_back(std::move(param));
    }
  }
  if (auto it = doc.find("NextToken"); it != doc.end() && it->is_string()) page.next_token = it->get<std::string>();
  return page;
}

std::expected<std::unique_ptr<Client>, Error> Client::FromEnvironment() {
  auto region = ResolveRegion();
  if (!region) {
    return std::unexpected(
        Error("failed to create ssm client: no AWS region (AWS_REGION, AWS_DEFAULT_REGION or the shared config file)"));
  }
  Options opts;
  opts.region = *region;
  opts.endpoint = ResolveEndpoint("SSM", "ssm", *region);
  opts.ca_bundle = ResolveCaBundle();
  return std::make_unique<Client>(std::move(opts));
}

std::expected<Credentials, Error> Client::CurrentCredentials() {
  // Refreshed a little before they lapse, so a signed request never arrives with stale keys.
  if (creds_ && (!creds_->expires || opts_.now() + std::chrono::minutes(1) < *creds_->expires)) return creds_->creds;
  auto c = opts_.credentials();
  if (!c) return std::unexpected(c.error());
  creds_ = std::move(*c);
  return creds_->creds;
}

std::expected<Page, Error> Client::GetParametersByPath(std::string_view path, std::string_view next_token) {
  auto endpoint = ParseEndpoint(opts_.endpoint);
  if (!endpoint) return std::unexpected(Error(std::string(kOperation) + endpoint.error().String()));
  nlohmann::json req_body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  if (!next_token.empty()) req_body["NextToken"] = next_token;
  const std::string body = req_body.dump();

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string last_error;
  const int attempts = std::max(1, opts_.max_attempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // Exponential back-off with jitter, so many agents restarted together spread out.
      auto cap = opts_.retry_base * (1 << std::min(attempt - 2, 8));
      std::uniform_int_distribution<int64_t> jitter(cap.count() / 2, cap.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
    }
    auto creds = CurrentCredentials();
    if (!creds) {
      return std::unexpected(Error(Sprintf("%sfailed to retrieve credentials: %v", kOperation, creds.error())));
    }
    SigningRequest sreq;
    sreq.method = "POST";
    sreq.host = endpoint->authority;
    sreq.path = endpoint->path;
    sreq.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    sreq.body = body;
    SignedRequest signed_req = SignV4(sreq, *creds, opts_.region, "ssm", opts_.now());

    HttpRequest hreq;
    hreq.method = "POST";
    hreq.url = endpoint->scheme + "://" + endpoint->authority + endpoint->path;
    hreq.headers = sreq.headers;
    hreq.headers.emplace_back("Host", endpoint->authority);
    for (const auto& h : signed_req.headers) hreq.headers.push_back(h);
    hreq.body = body;
    hreq.ca_bundle = opts_.ca_bundle;

    auto resp = DoHttp(hreq);
    if (!resp) {
      if (resp.error().kind == HttpFailure::kTruncated) return std::unexpected(Error("unexpected EOF"));
      last_error = Sprintf("%shttps request error: %s", kOperation, resp.error().text);
      if (resp.error().kind == HttpFailure::kConnect || resp.error().kind == HttpFailure::kTimeout) {
        log::Debugf("parameter store request failed (attempt %d of %d): %s", attempt, attempts, resp.error().text);
        continue;
      }
      return std::unexpected(Error(last_error));
    }
    if (resp->status == 200) return ParseParametersPage(resp->body);
    auto [code, message] = ErrorDetail(*resp);
    std::string request_id;
    if (auto it = resp->headers.find("x-amzn-requestid"); it != resp->headers.end()) request_id = it->second;
    last_error = Sprintf("%shttps response error StatusCode: %d, RequestID: %s, api error %s: %s", kOperation,
                         resp->status, request_id, code, message);
    if (!Retryable(resp->status, code)) return std::unexpected(Error(last_error));
    log::Debugf("parameter store answered %d %s (attempt %d of %d)", resp->status, code, attempt, attempts);
  }
  return std::unexpected(Error(Sprintf("exceeded maximum number of attempts, %d, %s", attempts, last_error)));
}

}  // namespace qs::config::paramstore
