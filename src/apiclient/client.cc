#include "apiclient/client.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "format/format.h"
#include "httpx/httpx.h"

namespace qs::apiclient {

namespace {

// A response body decoded into a record is held in memory; anything larger than this is not a
// reply the agent asked for.
constexpr size_t kMaxDecodedBody = 32 << 20;
constexpr size_t kPayloadPreview = 50;

std::shared_mutex g_settings_mu;
std::string g_base_uri(kDefaultBaseURI);
TransportOptions g_transport;

// Every client's counters, for the process-wide totals. A destroyed client's counters move into
// retired so the totals the traffic metrics difference never go down.
struct Registry {
  std::mutex mu;
  std::vector<const Client*> clients;
  ClientStats retired;
};
Registry& Clients() {
  static Registry* r = new Registry;  // outlives every client, also at process exit
  return *r;
}

void AddStats(ClientStats& into, const ClientStats& s) {
  into.requests += s.requests;
  into.bytes_sent += s.bytes_sent;
  for (const auto& [k, v] : s.bytes_by_segment) into.bytes_by_segment[k] += v;
}

// Method as it appears in transport errors: "Post", "Get".
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The URL as it may appear in errors: a password in the user information is masked.
std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the exchange's callbacks collect on the way.
struct Exchange {
  // Request body, when streamed.
  Stream* stream = nullptr;
  uint64_t streamed = 0;
  std::optional<Error> stream_error;

  // Response body.
  StreamWriter* writer = nullptr;
  std::optional<Error> writer_error;
  bool keep_body = false;
  std::string body;  // kept when decoding; else only the first bytes
  size_t body_len = 0;
  bool body_too_large = false;

  bool OnBody(std::string_view chunk) {
    body_len += chunk.size();
    if (writer != nullptr) {
      if (auto r = writer->write(chunk); !r) {
        writer_error = r.error();
        return false;
      }
      return true;
    }
    if (keep_body) {
      if (body.size() + chunk.size() > kMaxDecodedBody) {
        body_too_large = true;
        return false;
      }
      body.append(chunk);
    } else if (body.size() < kPayloadPreview) {
      body.append(chunk.substr(0, kPayloadPreview - body.size()));
    }
    return true;
  }

  std::optional<size_t> OnRead(std::span<char> buf) {
    auto r = stream->read(buf);
    if (!r) {
      stream_error = r.error();
      return std::nullopt;
    }
    streamed += *r;
    return *r;
  }
};

// Closes a stream at most once, whichever way the request ends.
class OnceCloser {
 public:
  explicit OnceCloser(Stream* s) : s_(s) {}
  ~OnceCloser() { Close(); }
  OnceCloser(const OnceCloser&) = delete;
  OnceCloser& operator=(const OnceCloser&) = delete;
  void Close() {
    if (s_ != nullptr && s_->close) s_->close();
    s_ = nullptr;
  }

 private:
  Stream* s_;
};

std::expected<std::string, Error> ReadAll(Stream& s) {
  std::string out;
  char buf[16384];
  while (true) {
    auto r = s.read(std::span<char>(buf, sizeof buf));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

}  // namespace

void SetBaseURI(std::string uri) {
  std::unique_lock lk(g_settings_mu);
  g_base_uri = std::move(uri);
}

std::string BaseURI() {
  std::shared_lock lk(g_settings_mu);
  return g_base_uri;
}

void SetTransportOptions(TransportOptions opts) {
  std::unique_lock lk(g_settings_mu);
  g_transport = opts;
}

TransportOptions GetTransportOptions() {
  std::shared_lock lk(g_settings_mu);
  return g_transport;
}

std::string UnprotectedTokenWarning(std::string_view base_uri, bool skip_certs) {
  if (Lower(base_uri.substr(0, 7)) == "http://") {
    return format::Sprintf("api-uri %q is not https: the API token travels unprotected", RedactedURL(base_uri));
  }
  if (skip_certs) {
    return "skip-certs is on: the API token travels to a server whose certificate is not checked";
  }
  return "";
}

Stream Stream::FromBytes(std::string bytes, std::string content_type, std::string content_encoding, bool gzip_it) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  Stream s;
  s.read = [data, pos](std::span<char> buf) -> std::expected<size_t, Error> {
    size_t n = std::min(buf.size(), data->size() - *pos);
    std::memcpy(buf.data(), data->data() + *pos, n);
    *pos += n;
    return n;
  };
  s.content_type = std::move(content_type);
  s.content_encoding = std::move(content_encoding);
  s.gzip_it = gzip_it;
  return s;
}

std::string BuildQueryString(const Client::Params& params) {
  if (params.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += '&';
    first = false;
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string FirstPathSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t end = path.find_first_of("/?");
  std::string_view seg = path.substr(0, end);
  return seg.empty() ? std::string("_") : std::string(seg);
}

std::expected<std::string, Error> Gzip(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(Error("gzip: cannot initialise the compressor"));
  }
  std::string out;
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(Error("gzip: compression failed"));
  out.resize(produced);
  return out;
}

Client::Client(std::string token) : session_(std::make_unique<httpx::Session>()) {
  headers_ = {
      {"Accept", "application/json"},
      {"Authorization", "Bearer " + token},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"User-Agent", std::string(kClientProduct) + "/" + std::string(kClientVersion)},
  };
  auto& reg = Clients();
  std::lock_guard lk(reg.mu);
  reg.clients.push_back(this);
}

Client::~Client() {
  auto& reg = Clients();
  std::lock_guard lk(reg.mu);
  AddStats(reg.retired, GetStats());
  std::erase(reg.clients, this);
}

std::shared_ptr<Client> NewClient(std::string token) { return std::make_shared<Client>(std::move(token)); }

ClientStats Client::GetStats() const {
  std::lock_guard lk(stats_mu_);
  ClientStats s;
  s.requests = request_count_;
  for (const auto& [k, v] : bytes_sent_) s.bytes_sent += v;
  s.bytes_by_segment = bytes_sent_;
  return s;
}

ClientStats GetStats() {
  auto& reg = Clients();
  std::lock_guard lk(reg.mu);
  ClientStats total = reg.retired;
  for (const Client* c : reg.clients) AddStats(total, c->GetStats());
  return total;
}

std::expected<ApiResponse, Error> Client::MakeRequest(std::string_view method, std::string_view path,
                                                      const Params& params, Body body, const Result& result) {
  // Dry-run: writes are muted and look successful to their callers.
  if (read_only_ && method != "GET" && method != "HEAD") {
    return ApiResponse{.StatusCode = 200, .Status = "200 OK", .Header = {}};
  }

  std::string content_type;
  std::string content_encoding;
  std::string payload;
  bool has_payload = false;
  Stream* streamed = nullptr;
  std::optional<int64_t> bytes_sent;  // unknown until known

  if (std::holds_alternative<Json>(body)) {
    std::string text = Dump(std::get<Json>(body)) + "\n";
    if (gzip_enabled_) {
      body = Stream::FromBytes(std::move(text), "application/json", "", true);
    } else {
      payload = std::move(text);
      has_payload = true;
      content_type = "application/json";
    }
  }
  OnceCloser closer(std::holds_alternative<Stream>(body) ? &std::get<Stream>(body) : nullptr);
  if (std::holds_alternative<std::monostate>(body)) {
    content_type = "application/json";
  } else if (auto* s = std::get_if<Stream>(&body)) {
    content_type = s->content_type;
    content_encoding = s->content_encoding;
    if (gzip_enabled_ && s->gzip_it) {
      auto raw = ReadAll(*s);
      if (!raw) return std::unexpected(raw.error());
      auto packed = Gzip(*raw, compression_level_);
      if (!packed) return std::unexpected(packed.error());
      payload = std::move(*packed);
      has_payload = true;
      content_encoding = "gzip";
      bytes_sent = static_cast<int64_t>(payload.size());
    } else {
      streamed = s;
    }
  }

  const std::string url = BaseURI() + "/" + std::string(kApiVersion) + std::string(path) + BuildQueryString(params);

  // Headers replace one another by name, as a header map does.
  std::vector<std::pair<std::string, std::string>> headers(headers_.begin(), headers_.end());
  auto set_header = [&headers](const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers) {
      if (Lower(k) == Lower(name)) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  set_header("Content-Type", content_type);
  if (!content_encoding.empty()) set_header("Content-Encoding", content_encoding);
  StreamWriter* writer = nullptr;
  if (const auto* w = std::get_if<StreamWriter*>(&result.target())) writer = *w;
  bool explicit_accept_encoding = false;
  if (writer != nullptr) {
    if (!writer->content_type.empty()) set_header("Accept", writer->content_type);
    if (!writer->content_encoding.empty()) {
      set_header("Accept-Encoding", writer->content_encoding);
      explicit_accept_encoding = true;
    }
  }

  Exchange x;
  x.writer = writer;
  x.keep_body = std::holds_alternative<Result::Decoder>(result.target());
  x.stream = streamed;

  httpx::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  if (streamed != nullptr) {
    req.source = [&x](std::span<char> buf) { return x.OnRead(buf); };
  } else if (has_payload) {
    req.body = payload;
  }
  req.sink = [&x](std::string_view chunk) { return x.OnBody(chunk); };

  const TransportOptions options = GetTransportOptions();
  httpx::Transport transport;
  transport.timeout = timeout_;
  // The route (proxies) and the trusted roots come from the process's networking set-up.
  transport.skip_certs = options.skip_certs;
  transport.accept_gzip = !explicit_accept_encoding;

  const httpx::Outcome out = session_->Do(req, transport);
  closer.Close();
  if (out.failure == httpx::Failure::kNoHandle) {
    return std::unexpected(Error(ErrorOp(method) + " " + format::Quote(RedactedURL(url)) + ": cannot create a transfer"));
  }
  const long code = out.response.code;

  auto transport_error = [&](const std::string& why) {
    return Error(ErrorOp(method) + " " + format::Quote(RedactedURL(url)) + ": " + why);
  };

  std::optional<Error> err;
  std::optional<ApiResponse> resp;
  if (out.failure != httpx::Failure::kNone) {
    if (x.stream_error) {
      err = transport_error(x.stream_error->String());
    } else if (x.writer_error) {
      err = x.writer_error;
    } else if (x.body_too_large) {
      err = transport_error("response body too large");
    } else {
      err = transport_error(out.error);
    }
  }
  if (out.response.saw_status && code > 0) {
    resp = ApiResponse{.StatusCode = static_cast<int>(code), .Status = out.response.status, .Header = out.response.headers};
  }
  if (!err && !resp) err = Error("HTTP nil response");

  if (!err && resp) {
    const int c = resp->StatusCode;
    if ((c == 301 || c == 302 || c == 303 || c == 307 || c == 308) && resp->Header.contains("location")) {
      err = transport_error(std::string(kNoRedirects));
    }
  }

  if (!bytes_sent) {
    if (streamed != nullptr) {
      bytes_sent = static_cast<int64_t>(x.streamed);
    } else if (has_payload && !payload.empty()) {
      bytes_sent = static_cast<int64_t>(payload.size());
    }
  }
  if (!err && resp && resp->StatusCode > 299) {
    err = Error(format::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp->Status, bytes_sent.value_or(0)));
  }

  bool decoded = false;
  if (resp && method != "HEAD" && x.body_len > 0) {
    if (writer != nullptr) {
      decoded = true;
    } else if (const auto* dec = std::get_if<Result::Decoder>(&result.target()); dec != nullptr && !x.body_too_large) {
      decoded = true;
      auto parsed = nlohmann::json::parse(x.body, nullptr, false);
      std::expected<void, Error> r;
      if (parsed.is_discarded()) {
        r = std::unexpected(Error("invalid JSON in response body"));
      } else {
        r = (*dec)(parsed);
      }
      if (!r && !err) err = r.error();
    }
  }

  {
    std::lock_guard lk(stats_mu_);
    ++request_count_;
    if (bytes_sent && *bytes_sent > 0) bytes_sent_[FirstPathSegment(path)] += static_cast<uint64_t>(*bytes_sent);
  }

  if (!err && !decoded && log_ && x.body_len > 0) {
    std::string preview = x.body.substr(0, kPayloadPreview);
    for (char& ch : preview) {
      if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '.';
    }
    log_(format::Sprintf("%s %s unexpected payload[%d] %q", method, path, x.body_len, preview));
  }

  if (err) return std::unexpected(*err);
  return *resp;
}

std::expected<ApiResponse, Error> AgentsService::CheckIn(uint64_t host_id, std::string_view agent,
                                                         const AgentStatus& status) const {
  return client_->MakeRequest("POST", format::Sprintf("/hosts/%d/agents/%s/checkin", host_id, PathEscape(agent)), {},
                              ToJson(status), Result());
}

std::expected<ApiResponse, Error> AgentsService::PublishFeatures(uint64_t host_id, std::string_view agent,
                                                                 const std::vector<AgentFeature>& features) const {
  return client_->MakeRequest("POST", format::Sprintf("/hosts/%d/agents/%s/features", host_id, PathEscape(agent)), {},
                              ToJson(features), Result());
}

std::expected<AgentsService::Config, Error> AgentsService::GetConfig(uint64_t host_id, std::string_view agent) const {
  nlohmann::json raw;
  auto r = client_->MakeRequest("GET", format::Sprintf("/hosts/%d/agents/%s/config", host_id, PathEscape(agent)), {},
                                Json::object(), Result::Into(&raw));
  if (!r) return std::unexpected(r.error());
  Config cfg;
  cfg.response = *r;
  if (raw.is_null()) return cfg;
  if (!raw.is_object()) return std::unexpected(Error("json: the configuration is not an object"));
  for (const auto& [k, v] : raw.items()) {
    if (v.is_string()) {
      cfg.values[k] = v.get<std::string>();
    } else if (v.is_null()) {
      cfg.values[k] = "";
    } else {
      return std::unexpected(Error(format::Sprintf("json: the configuration value of %q is not a text", k)));
    }
  }
  return cfg;
}

std::expected<ApiResponse, Error> AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                                              const std::map<std::string, ConfigElem>& config) const {
  ConfigData data;
  for (const auto& [name, elem] : config) {
    ConfigElem e = elem;
    if (name.size() >= 7 && name.starts_with("secret-") && e.Value && !e.Value->empty()) e.Value = "secret";
    data.Elems[name] = std::move(e);
  }
  nlohmann::json ignored;
  return client_->MakeRequest("PUT",
                              format::Sprintf("/hosts/%d/agents/%s/config/current?version=1", host_id, PathEscape(agent)),
                              {}, ToJson(data), Result::Into(&ignored));
}

std::expected<ApiResponse, Error> AgentsService::SendProfile(uint64_t host_id, std::string_view agent,
                                                             std::string_view profile, std::string_view bytes) const {
  return client_->MakeRequest(
      "POST", format::Sprintf("/hosts/%d/agents/%s/profiles/%s", host_id, PathEscape(agent), PathEscape(profile)), {},
      Json(Base64(bytes)), Result());
}

std::expected<ApiResponse, Error> EventsService::Create(Event event) const {
  if (event.Group.empty()) event.Group = "system";
  return client_->MakeRequest("POST", "/events", {}, ToJson(event), Result());
}

std::expected<ApiResponse, Error> QueriesService::BulkCreate(const std::vector<Query>& queries) const {
  return client_->MakeRequest("PUT", "/queries", {}, ToJson(queries), Result());
}

}  // namespace qs::apiclient
