#include "config/paramstore/aws_env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/paramstore/http.h"
#include "format/format.h"

namespace qs::config::paramstore {

using format::Sprintf;

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EnvTrue(const char* name) {
  auto v = Env(name);
  return v && Lower(Trim(*v)) == "true";
}

std::string HomeDir() {
  if (auto h = Env("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<IniFile> LoadIni(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return ParseIni(*text);
}

const std::map<std::string, std::string>* Section(const std::optional<IniFile>& ini, const std::string& name) {
  if (!ini) return nullptr;
  auto it = ini->find(name);
  return it == ini->end() ? nullptr : &it->second;
}

// In the config file the default profile is "[default]" (or "[profile default]"), others are
// "[profile NAME]".
const std::map<std::string, std::string>* ConfigSection(const std::optional<IniFile>& ini, const std::string& profile) {
  if (const auto* s = Section(ini, "profile " + profile)) return s;
  if (profile == "default") return Section(ini, "default");
  return nullptr;
}

std::string Get(const std::map<std::string, std::string>* s, const std::string& key) {
  if (s == nullptr) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  int y, mo, d, h, mi;
  double sec;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &sec) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = static_cast<int>(sec);
  std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Where a container credentials URL may point: https anywhere, plain http only to this host or
// to the container agents' link-local addresses.
bool AllowedContainerUrl(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view host;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile ini;
  std::string section;
  bool in_section = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (raw.empty()) continue;
    if (raw[0] == ' ' || raw[0] == '\t') continue;  // a nested setting's continuation
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        in_section = false;
        continue;
      }
      // "[profile  name]" names the profile "profile name".
      std::string inner = Trim(std::string_view(line).substr(1, close - 1));
      std::string collapsed;
      bool space = false;
      for (char c : inner) {
        if (c == ' ' || c == '\t') {
          space = true;
          continue;
        }
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed += c;
      }
      section = collapsed;
      in_section = true;
      ini[section];
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    ini[section][Lower(Trim(std::string_view(line).substr(0, eq)))] = Trim(std::string_view(line).substr(eq + 1));
  }
  return ini;
}

std::string ProfileName() { return Env("AWS_PROFILE").value_or("default"); }

std::string SharedCredentialsPath() {
  if (auto p = Env("AWS_SHARED_CREDENTIALS_FILE")) return *p;
  return HomeDir() + "/.aws/credentials";
}

std::string SharedConfigPath() {
  if (auto p = Env("AWS_CONFIG_FILE")) return *p;
  return HomeDir() + "/.aws/config";
}

std::optional<std::string> ResolveRegion() {
  if (auto r = Env("AWS_REGION")) return r;
  if (auto r = Env("AWS_DEFAULT_REGION")) return r;
  const std::string profile = ProfileName();
  auto config = LoadIni(SharedConfigPath());
  if (std::string r = Get(ConfigSection(config, profile), "region"); !r.empty()) return r;
  auto creds = LoadIni(SharedCredentialsPath());
  if (std::string r = Get(Section(creds, profile), "region"); !r.empty()) return r;
  return std::nullopt;
}

std::string ResolveEndpoint(std::string_view service_env_suffix, std::string_view service, std::string_view region) {
  if (!EnvTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    std::string var = "AWS_ENDPOINT_URL_" + std::string(service_env_suffix);
    if (auto e = Env(var.c_str())) return *e;
    if (auto e = Env("AWS_ENDPOINT_URL")) return *e;
  }
  std::string suffix = std::string_view(region).starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + std::string(service) + "." + std::string(region) + suffix;
}

std::string ResolveCaBundle() {
  if (auto e = Env("AWS_CA_BUNDLE")) return *e;
  auto config = LoadIni(SharedConfigPath());
  return Get(ConfigSection(config, ProfileName()), "ca_bundle");
}

std::expected<TimedCredentials, Error> ParseCredentialDocument(std::string_view body, std::string_view source) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(Error(Sprintf("%s: credentials response is not a JSON object", source)));
  }
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return std::unexpected(Error(Sprintf("%s: credentials response code %s", source, code)));
  }
  TimedCredentials out;
  out.source = std::string(source);
  out.creds.access_key_id = text("AccessKeyId");
  out.creds.secret_access_key = text("SecretAccessKey");
  out.creds.session_token = text("Token");
  if (out.creds.access_key_id.empty() || out.creds.secret_access_key.empty()) {
    return std::unexpected(Error(Sprintf("%s: credentials response lacks AccessKeyId or SecretAccessKey", source)));
  }
  if (std::string exp = text("Expiration"); !exp.empty()) out.expires = ParseTime(exp);
  return out;
}

std::optional<std::expected<TimedCredentials, Error>> EnvironmentCredentials() {
  auto id = Env("AWS_ACCESS_KEY_ID");
  if (!id) id = Env("AWS_ACCESS_KEY");
  auto secret = Env("AWS_SECRET_ACCESS_KEY");
  if (!secret) secret = Env("AWS_SECRET_KEY");
  if (!id || !secret) return std::nullopt;
  TimedCredentials out;
  out.source = "environment";
  out.creds = {*id, *secret, Env("AWS_SESSION_TOKEN").value_or("")};
  return out;
}

std::optional<std::expected<TimedCredentials, Error>> SharedFileCredentials() {
  const std::string profile = ProfileName();
  const bool named = Env("AWS_PROFILE").has_value();
  auto creds_file = LoadIni(SharedCredentialsPath());
  auto config_file = LoadIni(SharedConfigPath());
  const auto* cs = Section(creds_file, profile);
  const auto* ps = ConfigSection(config_file, profile);
  if (cs == nullptr && ps == nullptr) {
    if (named) {
      return std::expected<TimedCredentials, Error>(
          std::unexpected(Error(Sprintf("failed to get shared config profile, %s", profile))));
    }
    return std::nullopt;
  }
  for (const auto* s : {cs, ps}) {
    std::string id = Get(s, "aws_access_key_id");
    std::string secret = Get(s, "aws_secret_access_key");
    if (id.empty() && secret.empty()) continue;
    if (id.empty() || secret.empty()) {
      return std::expected<TimedCredentials, Error>(std::unexpected(
          Error(Sprintf("shared credentials profile %s: aws_access_key_id and aws_secret_access_key must both be set",
                        profile))));
    }
    TimedCredentials out;
    out.source = "shared credentials profile " + profile;
    out.creds = {id, secret, Get(s, "aws_session_token")};
    return out;
  }
  for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url", "web_identity_token_file"}) {
    if (!Get(cs, key).empty() || !Get(ps, key).empty()) {
      return std::expected<TimedCredentials, Error>(
          std::unexpected(Error(Sprintf("shared config profile %s: %s is not supported", profile, key))));
    }
  }
  return std::nullopt;
}

std::optional<std::expected<TimedCredentials, Error>> ContainerCredentials() {
  std::string url;
  if (auto rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = "http://169.254.170.2" + *rel;
  } else if (auto full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
    if (!AllowedContainerUrl(url)) {
      return std::expected<TimedCredentials, Error>(std::unexpected(
          Error(Sprintf("container credentials: %s is neither https nor a local address", url))));
    }
  } else {
    return std::nullopt;
  }
  HttpRequest req;
  req.url = url;
  req.direct = true;
  req.connect_timeout = std::chrono::seconds(2);
  req.timeout = std::chrono::seconds(5);
  req.max_body = 64 << 10;
  if (auto file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto token = ReadWholeFile(*file);
    if (!token) {
      return std::expected<TimedCredentials, Error>(
          std::unexpected(Error(Sprintf("container credentials: cannot read token file %s", *file))));
    }
    req.headers.emplace_back("Authorization", Trim(*token));
  } else if (auto token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    req.headers.emplace_back("Authorization", *token);
  }
  auto resp = DoHttp(req);
  if (!resp) {
    return std::expected<TimedCredentials, Error>(
        std::unexpected(Error(Sprintf("container credentials: %s", resp.error().text))));
  }
  if (resp->status != 200) {
    return std::expected<TimedCredentials, Error>(
        std::unexpected(Error(Sprintf("container credentials: status %d", resp->status))));
  }
  return ParseCredentialDocument(resp->body, "container credentials");
}

std::optional<std::expected<TimedCredentials, Error>> InstanceMetadataCredentials() {
  if (EnvTrue("AWS_EC2_METADATA_DISABLED")) return std::nullopt;
  std::string base;
  if (auto e = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    base = *e;
  } else if (auto mode = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"); mode && Lower(*mode) == "ipv6") {
    base = "http://[fd00:ec2::254]";
  } else {
    base = "http://169.254.169.254";
  }
  while (base.ends_with('/')) base.pop_back();
  auto fail = [](std::string text) {
    return std::optional<std::expected<TimedCredentials, Error>>(
        std::unexpected(Error("instance metadata: " + std::move(text))));
  };
  auto request = [&](std::string method, std::string path) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.direct = true;
    req.connect_timeout = std::chrono::seconds(1);
    req.timeout = std::chrono::seconds(2);
    req.max_body = 64 << 10;
    return req;
  };

  HttpRequest token_req = request("PUT", "/latest/api/token");
  token_req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = DoHttp(token_req);
  if (!token) return fail(token.error().text);
  if (token->status != 200) return fail(Sprintf("token request: status %d", token->status));
  const std::string session = Trim(token->body);

  HttpRequest role_req = request("GET", "/latest/meta-data/iam/security-credentials/");
  role_req.headers.emplace_back("X-aws-ec2-metadata-token", session);
  auto role = DoHttp(role_req);
  if (!role) return fail(role.error().text);
  if (role->status == 404) return fail("no instance role");
  if (role->status != 200) return fail(Sprintf("role request: status %d", role->status));
  std::string name = Trim(role->body.substr(0, role->body.find('\n')));
  if (name.empty() || name.find('/') != std::string::npos) return fail("no instance role");

  HttpRequest creds_req = request("GET", "/latest/meta-data/iam/security-credentials/" + name);
  creds_req.headers.emplace_back("X-aws-ec2-metadata-token", session);
  auto creds = DoHttp(creds_req);
  if (!creds) return fail(creds.error().text);
  if (creds->status != 200) return fail(Sprintf("credentials request: status %d", creds->status));
  return ParseCredentialDocument(creds->body, "instance metadata");
}

std::expected<TimedCredentials, Error> ResolveCredentials() {
  if (auto c = EnvironmentCredentials()) return *c;
  if (auto c = SharedFileCredentials()) return *c;
  if (auto c = ContainerCredentials()) return *c;
  if (auto c = InstanceMetadataCredentials()) return *c;
  return std::unexpected(Error(
      "no AWS credentials: none in the environment, the shared credentials files or from a container "
      "credentials endpoint, and instance metadata is disabled"));
}

}  // namespace qs::config::paramstore
