/*
 * Runs HTTP exchanges over libcurl easy handles. Perform merges a Request and Transport with a
 * snapshot of the process-wide Defaults, turns them into libcurl options, runs the transfer and
 * maps the result to an Outcome. During the transfer, libcurl's callbacks get a per-exchange State
 * pointing at the request, the response being filled, and the chosen Route and Target. Through it,
 * header lines go to ParseHeaderLine, body pieces go to the request's sink, and a route's own
 * connect function replaces libcurl's socket. Session reuses up to eight reset handles from a
 * mutex-guarded pool, while Exchange makes and destroys one handle per call; both run libcurl's
 * global initialisation first.
 */
#include "httpx/httpx.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace qs::httpx {
namespace {

// call_once runs curl_global_init a single time, however many Sessions and Exchange calls start at
// once, and before any handle is created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces and tabs from the front, but also CR and LF from the back, because header lines
// arrive ending in "\r\n"; " a \r\n" becomes "a".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Guards g_defaults; GetDefaults hands out a copy, so an exchange keeps one consistent set even if
// SetDefaults runs meanwhile.
std::mutex g_defaults_mu;
Defaults g_defaults;

// The URL parts routing needs; an all-empty Target with port 0 stands for a URL that could not be
// parsed.
struct Target {
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
  bool literal = false;  // an address, not a name
};

Target TargetOf(std::string_view url) {
  Target t;
  const size_t sep = url.find("://");
  // Without "://" nothing is filled in, so the caller sees an empty scheme and host.
  if (sep == std::string_view::npos) return t;
  t.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so userinfo that itself holds an '@' is dropped whole.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // An unclosed bracket returns with only the scheme set.
    if (close == std::string_view::npos) return t;
    t.host = std::string(rest.substr(1, close - 1));
    t.literal = true;
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    // The last colon splits off the port; with no colon, substr(0, npos) keeps the whole host.
    const size_t colon = rest.rfind(':');
    t.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // Only a host made of digits and dots counts as an address; a bracketed host is always one.
    t.literal = !t.host.empty() && t.host.find_first_not_of("0123456789.") == std::string::npos;
  }
  t.host = Lower(t.host);
  // The scheme's default port: 443 for https, 80 for any other scheme, used when the URL gives
  // none or ends in a bare ':'.
  t.port = t.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) return Target{};
      p = p * 10 + (c - '0');
    }
    t.port = p;
  }
  return t;
}

// Per-exchange state shared with libcurl's callbacks.
struct State {
  // Pointers into Perform's locals; they remain valid because libcurl calls these callbacks only
  // inside curl_easy_perform.
  const Request* req;
  Response* resp;
  const Route* route = nullptr;
  const Target* target = nullptr;
  // When set, Perform reports kConnect with this text in place of libcurl's own code and message.
  std::string connect_error;  // why the route's own connection failed
};

// Only the main connection of an exchange whose route has a connect function goes through the
// route. It dials the target's host and port, not the address libcurl passes in; every other
// socket is opened normally.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* s = static_cast<State*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || s->route == nullptr || !s->route->connect) {
    return ::socket(address->family, address->socktype, address->protocol);
  }
  auto fd = s->route->connect(s->target->host, s->target->port);
  if (!fd) {
    s->connect_error = std::move(fd.error());
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// CURL_SOCKOPT_ALREADY_CONNECTED stops libcurl from calling connect() on the descriptor the route
// already connected; the test matches OnOpenSocket's.
int OnSockopt(void* user, curl_socket_t, curlsocktype purpose) {
  auto* s = static_cast<State*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && s->route != nullptr && s->route->connect) return CURL_SOCKOPT_ALREADY_CONNECTED;
  return CURL_SOCKOPT_OK;
}

// libcurl passes one header line per call, status lines included; returning the full size keeps
// the transfer going.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  ParseHeaderLine(std::string_view(data, size * n), *s->resp);
  return size * n;
}

// Returning fewer bytes than given makes libcurl fail the transfer, which FailureOf reports as
// kOther.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const size_t len = size * n;
  if (s->req->sink && !s->req->sink(std::string_view(data, len))) return 0;  // aborts the transfer
  return len;
}

// The source's count goes straight back to libcurl: 0 ends the body, nullopt aborts the upload.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const auto got = s->req->source(std::span<char>(buf, size * n));
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

// A failed name lookup counts as a connect failure, and partial or empty responses count as
// truncated; every other code, a sink's abort included, is kOther.
Failure FailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Failure::kTruncated;
    default:
      return Failure::kOther;
  }
}

// An unset variable yields an empty string, which Perform treats as not configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Runs one exchange on h, which comes fresh or reset.
Outcome Perform(CURL* h, const Request& req, const Transport& t) {
  Outcome out;
  // One snapshot of the defaults, so every option of this exchange comes from the same settings.
  const Defaults d = GetDefaults();
  const Target target = TargetOf(req.url);
  // The transport's explicit proxy wins, even "" for direct; next comes the process route
  // function; with neither, the Route stays empty and CURLOPT_PROXY is left alone.
  Route route;
  if (t.proxy) {
    route.proxy = *t.proxy;
  } else if (d.route) {
    route = d.route(target.scheme, target.host);
  }
  // Lives on this frame until curl_easy_perform returns, because every callback receives its
  // address.
  State state{&req, &out.response, &route, &target, {}};
  // libcurl writes its detailed message here; when it stays empty, curl_easy_strerror supplies the
  // text.
  char errbuf[CURL_ERROR_SIZE] = {};
  // req.method is a string_view, so it is copied to give CURLOPT_CUSTOMREQUEST a NUL-terminated
  // string.
  const std::string method(req.method);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which a process running exchanges on several threads cannot
  // share.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Zero means unset, so transport 0 ms with default 5000 ms gives 5000; when both are 0, the
  // option is not set at all.
  const auto connect_timeout = t.connect_timeout.count() > 0 ? t.connect_timeout : d.connect_timeout;
  if (connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  }
  const auto timeout = t.timeout.count() > 0 ? t.timeout : d.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The one keep-alive period serves both as the idle time before the first probe and as the
  // interval between probes.
  if (d.keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(d.keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(d.keepalive.count()));
  }
  if (d.max_idle.count() > 0) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(d.max_idle.count()));
  // Once the process has decided its routes, libcurl must not pick a proxy from the environment
  // by rules of its own. Before that (reading the configuration at start-up) it may.
  if (t.proxy || d.route) curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  // Freed after the perform, once the option no longer points at it.
  curl_slist* resolve = nullptr;
  if (route.connect) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &state);
    // The route reaches the host by name (the proxy resolves it): libcurl must not look the
    // name up here, where it may not resolve at all. The address given is never dialled.
    if (!target.literal && !target.host.empty()) {
      resolve = curl_slist_append(resolve, (target.host + ":" + std::to_string(target.port) + ":127.0.0.1").c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
  }
  // Either side can turn the checks off; a transport cannot turn them back on when the default
  // skips them.
  const bool skip_certs = t.skip_certs || d.skip_certs;
  // Declared outside the branch so it outlives the perform; with CURL_BLOB_NOCOPY libcurl reads
  // d.roots' memory, which the snapshot's shared_ptr keeps alive.
  curl_blob roots_blob{};
  if (skip_certs) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The transport's own paths win; only when both are empty do the built-in roots or the
    // SSL_CERT_* variables apply.
    std::string ca_file = t.ca_file;
    std::string ca_dir = t.ca_dir;
    if (ca_file.empty() && ca_dir.empty()) {
      if (d.roots) {
        roots_blob.data = const_cast<char*>(d.roots->data());
        roots_blob.len = d.roots->size();
        roots_blob.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots_blob);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots_blob);
      } else {
        // As other OpenSSL-based programs do; libcurl itself only knows its built-in path.
        ca_file = Env("SSL_CERT_FILE");
        ca_dir = Env("SSL_CERT_DIR");
      }
    }
    // The same roots also check a https proxy's certificate.
    if (!ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file.c_str());
    }
    if (!ca_dir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
    }
  }
  // libcurl decodes the gzip body before OnBody sees it.
  if (t.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  // HEAD sets no-body. Any body or source, or any verb but GET, goes out as POST, renamed
  // afterwards: a PUT with body "hello" sends 5 bytes under the verb PUT.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.source || req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.source) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &state);
      // A size of -1 with a read function makes libcurl send the body chunked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      // A zero-length body still needs a valid pointer, or libcurl reads the body from stdin.
      const std::string_view body = req.body.value_or(std::string_view(""));
      // libcurl keeps this pointer rather than copying, so the caller's body must stay valid until
      // Do or Exchange returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // CURLOPT_POST already names POST; any other verb, such as DELETE without a body, is set
    // explicitly.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  curl_slist* list = nullptr;
  // An empty value becomes "Name:", which removes that header instead of sending it empty.
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (v.empty() ? k + ":" : k + ": " + v).c_str());
  // The body is sent at once; waiting for "100 Continue" only adds a round trip.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  // Read even after a failure, so an exchange the sink aborted still reports the status that had
  // arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.response.code);
  // Both lists are detached from the handle before they are freed, so the handle never points at
  // freed lists.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
  out.failure = FailureOf(rc);
  if (rc != CURLE_OK) out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A failed route connection overrides whatever code and message libcurl gave.
  if (!state.connect_error.empty()) {
    out.failure = Failure::kConnect;
    out.error = state.connect_error;
  }
  // Reports how far past its deadline the exchange stopped: a 300 ms timeout with perform
  // returning 320 ms after the start gives 20 ms, and 0 when no timeout was set or it returned in
  // time.
  if (rc == CURLE_OPERATION_TIMEDOUT && d.on_cancel) {
    const auto deadline = started + timeout;
    const auto now = std::chrono::steady_clock::now();
    d.on_cancel(req.url, timeout.count() > 0 && now > deadline ? now - deadline : std::chrono::nanoseconds(0));
  }
  return out;
}

// Used when curl_easy_init returns null; nothing was sent and the response stays empty.
Outcome NoHandle() {
  Outcome out;
  out.failure = Failure::kNoHandle;
  out.error = "cannot create an HTTP handle";
  return out;
}

}  // namespace

// Replaces the whole struct; exchanges already in Perform keep the copy they took.
void SetDefaults(Defaults d) {
  std::lock_guard lk(g_defaults_mu);
  g_defaults = std::move(d);
}

Defaults GetDefaults() {
  std::lock_guard lk(g_defaults_mu);
  return g_defaults;
}

// Both strings are empty for a URL TargetOf cannot parse; the host comes lower-cased.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  Target t = TargetOf(url);
  return {std::move(t.scheme), std::move(t.host)};
}

// Only up to three leading digits form the code. "HTTP/1.1 503\r\n" has no reason and gets "503
// Service Unavailable"; "HTTP/2 299" has no standard phrase and stays "299".
void ParseHeaderLine(std::string_view line, Response& r) {
  if (line.starts_with("HTTP/")) {
    r.saw_status = true;
    r.headers.clear();
    const size_t space = line.find(' ');
    std::string_view rest = Trim(line.substr(space == std::string_view::npos ? line.size() : space + 1));
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    // Whatever follows the three code digits, trimmed of spaces and the line end, is the server's
    // reason.
    const std::string_view reason = rest.size() > 3 ? Trim(rest.substr(3)) : std::string_view();
    if (reason.empty()) {
      const std::string_view phrase = ReasonPhrase(code);
      r.status = phrase.empty() ? std::to_string(code) : std::to_string(code) + " " + std::string(phrase);
    } else {
      r.status = std::string(rest.substr(0, 3)) + " " + std::string(reason);
    }
    return;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, like the blank line ending the head, change nothing; a repeated name
  // overwrites the earlier value.
  if (colon != std::string_view::npos) r.headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
}

// Any code not listed, such as 299 or 418, gives an empty view, and callers fall back to the bare
// number.
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Idle handles guarded by mu; Take pops the most recently returned one, or creates a new handle
// outside the lock.
struct Session::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    // The reset happens outside the lock; it clears every option Perform set but keeps the
    // handle's live connections, so the next exchange starts clean yet can reuse them.
    curl_easy_reset(h);
    std::lock_guard lk(mu);
    // At most eight idle handles are kept; any further one returned after a burst of concurrent
    // calls is cleaned up.
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

// Global initialisation runs before the pool can create its first handle.
Session::Session() : pool_(std::make_unique<Pool>()) { GlobalInit(); }
Session::~Session() = default;

Outcome Session::Do(const Request& req, const Transport& transport) {
  CURL* h = pool_->Take();
  if (h == nullptr) return NoHandle();
  Outcome out = Perform(h, req, transport);
  pool_->Give(h);
  return out;
}

// A fresh handle per call: its connections close with it, so nothing carries over between calls.
Outcome Exchange(const Request& req, const Transport& transport) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return NoHandle();
  Outcome out = Perform(h, req, transport);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace qs::httpx
