// The standard AWS client configuration: region, service endpoint, trusted roots and the default
// credential chain (environment variables, the shared credentials and config files, container
// credentials, instance metadata v2), each with the usual environment overrides.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "config/paramstore/sigv4.h"

namespace qs::config::paramstore {

using core::Error;

// One INI file as the shared files are written: section → key → value. Keys are lower-cased;
// comment lines start with "#" or ";"; indented lines continue a nested setting and are skipped.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

struct TimedCredentials {
  Credentials creds;
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // which link of the chain supplied them, for messages
};

// The profile named by AWS_PROFILE, or "default".
std::string ProfileName();
// Paths of the shared files (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, or under ~/.aws).
std::string SharedCredentialsPath();
std::string SharedConfigPath();

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region" in the shared config file.
std::optional<std::string> ResolveRegion();
// AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL (unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true),
// else the regional endpoint.
std::string ResolveEndpoint(std::string_view service_env_suffix, std::string_view service, std::string_view region);
// AWS_CA_BUNDLE, else the profile's "ca_bundle"; empty for the system's roots.
std::string ResolveCaBundle();

// Walks the chain; the first link that is configured decides. A link that is configured but
// fails (an unreadable token file, a metadata endpoint that refuses) is an error, as is a chain
// with no link configured.
std::expected<TimedCredentials, Error> ResolveCredentials();

// The individual links, each nullopt when it is not configured.
std::optional<std::expected<TimedCredentials, Error>> EnvironmentCredentials();
std::optional<std::expected<TimedCredentials, Error>> SharedFileCredentials();
std::optional<std::expected<TimedCredentials, Error>> ContainerCredentials();
std::optional<std::expected<TimedCredentials, Error>> InstanceMetadataCredentials();

// Reads the credential document container and metadata endpoints answer with.
std::expected<TimedCredentials, Error> ParseCredentialDocument(std::string_view body, std::string_view source);

}  // namespace qs::config::paramstore
