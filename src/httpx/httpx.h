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
#include <expected>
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

// How one exchange reaches its server. The process's networking set-up decides it per request;
// libcurl never reads proxy settings from the environment itself, so the exceptions we compute
// are the only ones that hold.
struct Route {
  std::string proxy;  // an http:// or https:// proxy; empty: none
  // When set, makes the TCP connection to host:port itself (through a SOCKS5 proxy, say) and
  // returns the connected descriptor, or the error text the exchange then fails with.
  std::function<std::expected<int, std::string>(const std::string& host, int port)> connect;
};

// The process-wide settings every exchange starts from, set once at start-up before the first
// request. A Transport's own non-default values take precedence.
struct Defaults {
  std::chrono::milliseconds connect_timeout{0};  // TCP connect and TLS handshake; 0: libcurl's own
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none
  std::chrono::seconds keepalive{0};             // TCP keep-alive period; 0: off
  std::chrono::seconds max_idle{0};              // an idle connection older than this is not reused
  // Chooses the route by the request's scheme and host. Absent until the networking set-up has
  // run: until then libcurl's own reading of the proxy environment variables applies.
  std::function<Route(std::string_view scheme, std::string_view host)> route;
  bool skip_certs = false;
  // Built-in trusted roots (PEM): when set, the only roots trusted, unless the transport names
  // its own.
  std::shared_ptr<const std::string> roots;
  // Told when an exchange ran out of time: the URL and how long the cancelling took.
  std::function<void(const std::string& url, std::chrono::nanoseconds took)> on_cancel;
};
void SetDefaults(Defaults d);
Defaults GetDefaults();

struct Transport {
  std::chrono::milliseconds connect_timeout{0};  // 0: the process default
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: the process default
  // nullopt: the route the process's networking set-up chooses (see Defaults::route); "":
  // straight to the server; otherwise an http(s) proxy for this exchange.
  std::optional<std::string> proxy;
  bool skip_certs = false;  // accept any server certificate and host name (also when the default says so)
  // Trusted roots (PEM file / directory) instead of the process's; empty: the built-in roots
  // when the process uses them, else SSL_CERT_FILE / SSL_CERT_DIR, else the system's.
  std::string ca_file;
  std::string ca_dir;
  bool accept_gzip = false;  // ask for a gzip'd body and hand it on decoded
};

// The scheme and host (without brackets or port) of a URL; empty when there are none.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url);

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
