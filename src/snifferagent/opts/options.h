// The agent's option table: every option of qs-durid-odido with its kind, default, help text and
// hidden or sensitive mark, registered in a fixed order on the process's configuration and
// filled from every source (command line, QS_ environment, configuration files, parameter
// store). The values are written on the start-up task only; every other task reads them,
// without locking, after start-up has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/error.h"
#include "config/config.h"
#include "config/value.h"
#include "core/digest/tag.h"

namespace qs::snifferagent::opts {

using config::StringChoose;
using config::StringSlice;
using std::chrono::nanoseconds;

// The fixed names the options refer to.
inline constexpr std::string_view kMetricsAgentName = "qs-vovor-odadevu";
inline constexpr std::string_view kAgentMetricName = "qs_durid_odido";
inline constexpr std::string_view kProtocolName = "mongo";
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/quillstream/qs-durid-odido.conf,/etc/quillstream/global.conf";
inline constexpr std::string_view kEnvPrefix = "QS";

struct Options {
  // Capture and connection tracking.
  std::string binding;
  std::string binding_add_interfaces;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 262144;  // a loopback frame holds up to 65536 bytes of IP plus its link header
  int64_t capture_timeout = 0;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  StringChoose support_ipv6{{{"auto", 0}, {"false", 1}, {"true", 2}}, "auto"};
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  int64_t max_conn = 4000;
  int64_t stream_length_limit = 400;
  int64_t stream_buffer_budget = 67108864;  // bytes, 0 = no bound
  uint64_t tag_with_conn_id_level = 0;
  std::string dump_file;
  std::string events_file;  // every query event as a JSON line ("-": standard output)
  std::string pcap_helper;
  int64_t num_procs = 1;

  // Query digesting and sampling.
  StringChoose digest_sort{{{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive"};
  StringChoose digest_strip{{{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive"};
  StringChoose digest_tags{{{"both", 0}, {"no", 1}, {"name", 2}, {"value", 3}}, "both"};
  StringSlice digest_pfx_collapse;
  StringSlice digest_stopwords;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  int64_t max_digest_length = 2048;
  int64_t max_query_slots = 20000;
  int64_t max_sample_slots = 7500;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::string debug_queries;
  int64_t digest_queue_size = 500;
  double max_avg_digest_rate = 10;
  bool autolimit_digest_rate = true;
  bool block_fanout = false;
  nanoseconds rtime_warn = std::chrono::hours(1);
  nanoseconds slow_query_time = std::chrono::seconds(1);
  std::string query_log;
  int64_t query_log_buffer_size = 4096;
  int64_t query_obfuscation = 0;

  // The operator's metrics endpoint and status page.
  std::string prometheus_listen;  // empty: off
  int64_t prometheus_max_families = 100;

  // Per-dimension metrics and tags.
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool disable_tagging = false;
  bool enable_query_tags = true;
  core::digest::TagDelimiters tag_delimiters;  // "= "
  StringSlice tag_denylist{"uuid"};            // also set through "tag-blacklist"
  StringSlice tag_allowlist;
  int64_t max_tag_slots = 1000000;

  // Agent, transport, API and logging.
  uint64_t host_id = 0;
  std::string api_token;
  std::string api_uri;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  bool dry_run = false;
  StringSlice aggr_uri{"{RUNDIR}/quillstream/qs-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggr_bin_proto = true;
  std::string metrics_agent_name{kMetricsAgentName};
  std::string run_dir = "/var/run/quillstream";
  std::string lock_dir = "/var/lock/quillstream";
  std::string pid_dir = "/var/run";
  double robust_rate = 1;
  nanoseconds robust_timeout = std::chrono::seconds(5);
  std::string profiling;
  std::string log_dir = "/var/log/quillstream/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  int64_t log_level = 4;
  bool license = false;
  bool help_secret = false;

  // Accepted and ignored.
  int64_t sample_batch_size = 0;
  std::string query_comment_pattern;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  std::string mysql_metrics_uri;
};

// Sets cfg's identity and registers every option on it, bound to o, in the agent's order.
void Register(config::Config& cfg, Options& o);

// The process's configuration and option values.
config::Config& Cfg();
Options& Mutable();
inline const Options& Get() { return Mutable(); }

// Registers the option table on the process's configuration and fills it from every source;
// argv supplies the command line (source "cmdline").
std::expected<void, core::Error> RegisterAndParse(int argc, const char* const* argv);

}  // namespace qs::snifferagent::opts
