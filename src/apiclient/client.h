// The agent's only way to talk to the product API: one request function with the agent's
// headers, gzip'd JSON bodies, a fixed URL scheme ("<base>/v2<path>"), a read-only (dry-run)
// mode, status-to-error mapping and per-client traffic counters, and on top of it the service
// operations the agent uses.
//
// Redirects are never followed: the Authorization header must not travel to a host the agent
// was not configured for. The token is sent only in that header; no error, log line or text
// form of the client carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apiclient/records.h"
#include "core/error.h"
#include "httpx/httpx.h"

namespace qs::apiclient {

using core::Error;

inline constexpr std::string_view kApiVersion = "v2";
// User-Agent: product token "/" client version.
inline constexpr std::string_view kClientProduct = "qsapi";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultBaseURI = "https://api.quillstream.com/api";
inline constexpr std::chrono::seconds kDefaultTimeout{60};
inline constexpr std::string_view kNoRedirects = "api-client does not follow HTTP redirects";

// The package-wide API base ("api-uri"), set once at start-up before the first request.
void SetBaseURI(std::string uri);
std::string BaseURI();

// TLS settings of the process-wide transport, set once at start-up before the first request.
// Trusted roots are the system bundle unless SSL_CERT_FILE / SSL_CERT_DIR name others, as with
// other OpenSSL-based programs.
struct TransportOptions {
  bool skip_certs = false;  // accept any server certificate and host name
};
void SetTransportOptions(TransportOptions opts);
TransportOptions GetTransportOptions();

// The warning to log at start-up when the token would travel unprotected: an "http://" base or
// certificate checks turned off. Empty when the token is protected.
std::string UnprotectedTokenWarning(std::string_view base_uri, bool skip_certs);

// A request body read from a source. Without gzip its length is known only once sent.
struct Stream {
  // Fills buf; 0 at the end. An error aborts the request.
  std::function<std::expected<size_t, Error>(std::span<char> buf)> read;
  std::function<void()> close;  // optional; called once when the request ends
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;

  static Stream FromBytes(std::string bytes, std::string content_type, std::string content_encoding = "",
                          bool gzip_it = false);
};

// A sink for a raw response body; its content type and encoding go out as Accept and
// Accept-Encoding.
struct StreamWriter {
  std::function<std::expected<void, Error>(std::string_view chunk)> write;
  std::string content_type;
  std::string content_encoding;
};

// What a request sends: nothing, a stream, or a JSON value.
using Body = std::variant<std::monostate, Stream, Json>;

// Where a response body goes: nowhere, a StreamWriter, or a JSON decoder.
class Result {
 public:
  Result() = default;
  static Result Writer(StreamWriter* w) {
    Result r;
    r.target_ = w;
    return r;
  }
  // Decodes the JSON body into out (anything nlohmann can read into).
  template <class T>
  static Result Into(T* out) {
    Result r;
    r.target_ = Decoder([out](const nlohmann::json& j) -> std::expected<void, Error> {
      try {
        j.get_to(*out);
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(std::string("json: ") + e.what()));
      }
      return {};
    });
    return r;
  }

  using Decoder = std::function<std::expected<void, Error>(const nlohmann::json&)>;
  const std::variant<std::monostate, StreamWriter*, Decoder>& target() const { return target_; }

 private:
  std::variant<std::monostate, StreamWriter*, Decoder> target_;
};

struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::map<std::string, std::string> Header;  // names lower-cased; the last value wins
};

struct ClientStats {
  uint64_t requests = 0;
  uint64_t bytes_sent = 0;
  std::map<std::string, uint64_t> bytes_by_segment;
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  std::expected<ApiResponse, Error> CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) const;
  std::expected<ApiResponse, Error> PublishFeatures(uint64_t host_id, std::string_view agent,
                                                    const std::vector<AgentFeature>& features) const;
  struct Config {
    std::map<std::string, std::string> values;
    ApiResponse response;
  };
  std::expected<Config, Error> GetConfig(uint64_t host_id, std::string_view agent) const;
  std::expected<ApiResponse, Error> ReportConfig(uint64_t host_id, std::string_view agent,
                                                 const std::map<std::string, ConfigElem>& config) const;
  std::expected<ApiResponse, Error> SendProfile(uint64_t host_id, std::string_view agent, std::string_view profile,
                                                std::string_view bytes) const;

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // An event without a group goes out in the group "system".
  std::expected<ApiResponse, Error> Create(Event event) const;

 private:
  Client* client_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client_(c) {}
  std::expected<ApiResponse, Error> BulkCreate(const std::vector<Query>& queries) const;

 private:
  Client* client_;
};

class Client {
 public:
  // A warning sink; the agent hands it the log once the log is set up.
  using WarnFunc = std::function<void(const std::string&)>;

  explicit Client(std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Query parameters: name → value, sent in name order.
  using Params = std::map<std::string, std::string>;
  std::expected<ApiResponse, Error> MakeRequest(std::string_view method, std::string_view path, const Params& params,
                                                Body body, const Result& result);

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool ReadOnly() const { return read_only_; }
  void SetLog(WarnFunc warn) { log_ = std::move(warn); }
  void SetGzip(bool enabled) { gzip_enabled_ = enabled; }
  // The overall time-out of one exchange (60 s unless a test shortens it).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sent with every request, in this order of names.
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  ClientStats GetStats() const;

  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};

 private:
  std::map<std::string, std::string> headers_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  WarnFunc log_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::unique_ptr<httpx::Session> session_;

  mutable std::mutex stats_mu_;
  uint64_t request_count_ = 0;
  std::map<std::string, uint64_t> bytes_sent_;
};

std::shared_ptr<Client> NewClient(std::string token);

// The counters summed over every client the process has created (those already destroyed
// included, so the totals never go down).
ClientStats GetStats();

// "" for no parameters, else "?" and the URL-encoded pairs joined by "&", names in order.
std::string BuildQueryString(const Client::Params& params);

// The first segment of a request path ("/hosts/1/..." → "hosts"); "_" when there is none.
std::string FirstPathSegment(std::string_view path);

// gzip of data at level (-1: the compressor's default).
std::expected<std::string, Error> Gzip(std::string_view data, int level);

}  // namespace qs::apiclient
