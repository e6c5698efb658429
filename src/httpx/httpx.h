// One HTTP exchange over libcurl, for every component that talks HTTP: the product API client and
// the parameter store with its credential providers. The transport settings (time-outs, proxy,
// trusted roots) are one struct, so whoever decides them sets them in one place; the response's
// status line and headers are read by one parser.
//
// Redirects are never followed and only http and https are spoken: a credential sent with a
// request must not travel on to a host the caller did not name.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::httpx {

struct Transport {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  // nullopt: the proxy the environment names (http_proxy, https_proxy, no_proxy); "": none.
  std::optional<std::string> proxy;
  bool skip_certs = false;  // accept any server certificate and host name
  std::string ca_file;      // trusted roots (PEM) instead of the system's; empty: the system's
  std::string ca_dir;       // a directory of trusted roots; empty: the system's
  bool accept_gzip = false;  // ask for a gzip'd body and hand it on decoded
};

struct Request {
  std::string_view method = "GET";  // HEAD asks for no body
  std::string url;
  // Sent in this order. "Name:" with nothing after the colon drops a header libcurl would add.
  std::vector<std::pair<std::string, std::string>> headers;
  // A body sent whole. A GET without one is a plain GET.
  std::optional<std::string_view> body;
  // Or a body read piece by piece (length unknown, sent chunked): fills the span, returns the bytes
  // written, 0 at the end, nullopt to abort the exchange.
  std::function<std::optional<std::size_t>(std::span<char>)> source;
  // Receives the response body in pieces; false aborts the exchange. Without a sink the body is
  // dropped.
  std::function<bool(std::string_view)> sink;
};

struct Response {
  bool saw_status = false;  // a status line arrived
  long code = 0;
  std::string status;  // "200 OK": the code and the server's reason, or the standard one
  std::map<std::string, std::string> headers;  // names lower-cased; the last value wins
};

// Kinds of transport failure callers tell apart.
enum class Failure { kNone, kNoHandle, kConnect, kTimeout, kTruncated, kOther };

struct Outcome {
  Response response;  // what arrived, also when the exchange then failed
  Failure failure = Failure::kNone;
  std::string error;  // libcurl's description when failure is not kNone
};

// Reads one line of a response head into r: a status line starts a new response (after a
// "100 Continue", say) and clears the headers seen so far; "Name: value" sets a header.
void ParseHeaderLine(std::string_view line, Response& r);

// "OK" for 200 and so on; empty for a code without a standard reason.
std::string_view ReasonPhrase(long code);

// Exchanges over reused handles, which keep their connections and TLS sessions alive between
// requests. Safe to use from several tasks at once.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome Do(const Request& req, const Transport& transport);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// One exchange on a handle of its own, closed afterwards.
Outcome Exchange(const Request& req, const Transport& transport);

}  // namespace qs::httpx
