#include "snifferagent/startup.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/exitstatus.h"
#include "common/fatal.h"
#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/tcp/sniffer/devices.h"
#include "snifferagent/capturefile.h"
#include "snifferagent/analytics_setup.h"
#include "snifferagent/derived.h"
#include "snifferagent/privilege.h"
#include "snifferagent/runtime.h"
#include "sys/ps/ps.h"
#include "xnet/xnet.h"

namespace qs::snifferagent {

namespace {

constexpr std::string_view kUsageTerms =
    "qs-durid-odido includes software under these terms:\n"
    "  libpcap: BSD 3-clause licence\n"
    "  libcurl: curl licence (MIT/X derivative)\n"
    "  OpenSSL: Apache License 2.0\n"
    "  zlib: zlib licence\n"
    "  libdeflate: MIT licence\n"
    "  snappy: BSD 3-clause licence\n"
    "  zstd: BSD 3-clause licence\n"
    "  xz (liblzma): public domain / BSD Zero Clause\n"
    "  RE2: BSD 3-clause licence\n"
    "  gperftools: BSD 3-clause licence\n"
    "  libcap: BSD 3-clause licence or GPL v2\n"
    "  nlohmann/json: MIT licence\n";

void ApplyRemoteConfig(opts::Options& o) {
  auto client = ApiClient(RuntimeSettingsFrom(o));
  auto fetched = client->Agents.GetConfig(o.host_id, common::Name);
  if (!fetched) {
    common::Fatalf(common::kExitNoConfig, "failed to get config from the API: %s", fetched.error().String());
  }
  const bool dyn_sample_text = o.dyn_sample_text;
  const std::map<std::string, std::string> allowed = FilterRemoteConfig(fetched->values);
  if (auto r = opts::Cfg().SetMultipleWithSource("api", allowed); !r) {
    log::Warnf("remote configuration: %s", r.error().String());
  }
  o.dyn_sample_text = dyn_sample_text;
}

}  // namespace

const std::set<std::string, std::less<>>& RemoteConfigDenied() {
  static const std::set<std::string, std::less<>> denied = {
      "pcap-helper", "dump-file", "events-file", "query-log", "log-dir",    "lock-dir",
      "run-dir",     "aggr-uri",  "api-uri",     "proxy-uri", "api-token",  "config-file",
      "parameter-store-prefix"};
  return denied;
}

std::map<std::string, std::string> FilterRemoteConfig(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) {
    if (RemoteConfigDenied().contains(name)) {
      log::Warnf("remote configuration cannot set %q: ignored", name);
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

std::string LogFilePath(std::string_view log_dir, std::uint64_t host_id) {
  const std::string file = format::Sprintf("%s_%d.log", common::Name, host_id);
  return CleanPath(log_dir.empty() ? file : std::string(log_dir) + "/" + file);
}

std::string LimitProcessors(std::int64_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return "";
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string applied;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (n >= 1 && taken >= n) break;
    CPU_SET(cpu, &chosen);
    applied += (applied.empty() ? "" : ",") + std::to_string(cpu);
    ++taken;
  }
  if (n < 1) return applied;
  // Threads started before this point (those made at program initialisation) are limited too;
  // later ones inherit the mask of the thread that starts them.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      (void)sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof(chosen), &chosen);
    }
    closedir(d);
  }
  (void)sched_setaffinity(0, sizeof(chosen), &chosen);
  return applied;
}

StartupResult ConfigInit(int argc, char** argv) {
  // 1. Option parse errors.
  if (auto r = opts::RegisterAndParse(argc, argv); !r) log::Fatalf("%s", r.error().String());
  opts::Options& o = opts::Mutable();

  // 2. Usage including hidden options, or the usage terms.
  if (o.help_secret) {
    opts::Cfg().Usage(true);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(common::kExitOK);
  }
  if (o.license) {
    std::fputs(std::string(kUsageTerms).c_str(), stdout);
    std::fflush(stdout);
    std::exit(common::kExitOK);
  }

  // 3. Log level.
  const auto level = static_cast<log::LogLevel>(std::clamp<std::int64_t>(o.log_level, log::kDisabled, log::kSource));
  log::SetLevel(level);

  // 4. Host id.
  if (o.host_id == 0) log::Fatalf("host-id flag required.");

  // 6. API token: an empty one no longer means a dry run.
  if (o.api_token.empty()) common::Fatalf(common::kExitNoToken, "api-token flag required.");

  // 7. The API client ("api-uri", token, read-only in dry-run), then the network set-up every
  // exchange starts from: proxy, trusted roots, time-outs.
  (void)ApiClient(RuntimeSettingsFrom(o));
  if (auto r = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !r) {
    common::Fatalf(common::kExitBadProxy, "bad proxy: %s", r.error().String());
  }

  // 8. Configuration kept for this agent by the API.
  if (o.fetch_config) ApplyRemoteConfig(o);

  // 5. Capture privilege, checked after remote configuration so that what is checked is what
  // runs.
  CheckCapturePrivilege(o);

  // 9-12. The "{RUNDIR}" placeholder is substituted by the run loop; sample lengths below. A
  // dry run set by the API's configuration mutes the client as one set on the command line does.
  if (o.dyn_sample_text) o.disable_sampling = false;
  ApiClient(RuntimeSettingsFrom(o))->SetReadOnly(o.dry_run);

  // 14. Log output.
  if (o.log_type == "file") {
    const std::string path = LogFilePath(o.log_dir, o.host_id);
    const std::int64_t max_size = std::max<std::int64_t>(o.log_max_size, 0) * 1'000'000;
    const auto backups = static_cast<int>(std::max<std::int64_t>(o.log_max_backups, 0));
    if (auto r = log::UseLogfile(path, log::Options{max_size, backups}); !r) log::Fatalf("%s", r.error());
  } else if (o.log_type == "syslog") {
    log::Fatalf("syslog unsupported");
  } else if (o.log_type != "stderr") {
    log::Fatalf("illegal value for --log-type:%s", o.log_type);
  }
  log::SetLevel(level);

  // 15-17. Binding.
  if (o.binding.empty()) log::Fatalf("binding flag required.");
  if (!o.binding_add_interfaces.empty()) {
    const bool ipv6 = !o.support_ipv6.Is("false");
    for (const std::string& b : proto::tcp::sniffer::parseIfaceBinding(o.binding_add_interfaces, ipv6)) {
      o.binding += "," + b;
    }
  }
  StartupResult result;
  result.binding_as_written = o.binding;
  const auto parsed = sys::ps::ParseBindings(o.binding, true);
  if (!parsed) log::Fatalln("invalid binding", o.binding);
  if (!parsed->namespace_.empty()) log::Fatalln("invalid binding namespace", o.binding);
  std::string joined;
  for (const std::string& b : parsed->bind) joined += (joined.empty() ? "" : ",") + b;
  o.binding = joined;

  // 18-19. IPv6 and capture mode: fatal on an unknown mode.
  (void)DeriveCaptureSettings(o, o.binding);

  // 10, 20-24, 28-30. Derived settings the decoder, digester and statistics read.
  ApplyDerivedSettings(o);

  // 25-26. Sample filters and the capacities of the analytics: fatal on what cannot be built.
  ConfigureAnalytics(o);

  // 27. Processors.
  if (o.num_procs >= 1) log::Printf("num-procs %d: running on processors %s", o.num_procs, LimitProcessors(o.num_procs));
  return result;
}

}  // namespace qs::snifferagent
