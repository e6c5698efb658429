// The AWS Systems Manager parameter-store client: GetParametersByPath over HTTPS, signed with
// Signature V4. Parameter values can be secrets: they are never logged and never put into error
// texts.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/paramstore/aws_env.h"
#include "config/paramstore/store.h"

namespace qs::config::paramstore {

class Client final : public Store {
 public:
  struct Options {
    std::string region;
    std::string endpoint;   // scheme://host[:port][/path]
    std::string ca_bundle;  // extra trusted roots, empty for the system's
    // Supplies credentials; called again once the previous ones are about to expire.
    std::function<std::expected<TimedCredentials, Error>()> credentials = ResolveCredentials;
    int max_attempts = 3;  // throttling, server errors and failed connections are retried
    std::chrono::milliseconds retry_base{100};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };

  explicit Client(Options opts) : opts_(std::move(opts)) {}

  // The standard client configuration: region, endpoint overrides, AWS_CA_BUNDLE and the default
  // credential chain. Without a region there is no client.
  static std::expected<std::unique_ptr<Client>, Error> FromEnvironment();

  std::expected<Page, Error> GetParametersByPath(std::string_view path, std::string_view next_token) override;

 private:
  std::expected<Credentials, Error> CurrentCredentials();

  Options opts_;
  std::optional<TimedCredentials> creds_;
};

// Reads one GetParametersByPath answer. An empty or cut-off body is "unexpected EOF"; a valid
// answer without parameters is an empty page.
std::expected<Page, Error> ParseParametersPage(std::string_view body);

}  // namespace qs::config::paramstore
