// AWS Signature Version 4 for header-signed requests. Every header the request carries is
// signed, so the session token and the operation's target header are covered, as the services
// require.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::config::paramstore {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

struct SigningRequest {
  std::string method;
  std::string host;  // the authority as sent in the Host header (with a port when not the default)
  std::string path;  // "/" when empty
  std::string query;  // without "?"; pairs are sorted for signing
  std::vector<std::pair<std::string, std::string>> headers;  // besides host, x-amz-date and the token
  std::string body;
};

struct SignedRequest {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
  // Headers to send besides the request's own: X-Amz-Date, X-Amz-Security-Token (with a session
  // token) and Authorization.
  std::vector<std::pair<std::string, std::string>> headers;
};

SignedRequest SignV4(const SigningRequest& req, const Credentials& creds, std::string_view region,
                     std::string_view service, std::chrono::system_clock::time_point now);

// Building blocks, exposed for tests against published values.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);  // raw bytes
std::string Hex(std::string_view bytes);

}  // namespace qs::config::paramstore
