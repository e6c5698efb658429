/*
 * Builds the agent's option table. Register sets the configuration's identity, calls Init, then
 * binds each Options field to an option name with its help text, and marks some options hidden or
 * sensitive. Two small config::Value adapters give "tag-delimiters" and "log-level" their own
 * parsing rules. Cfg and Mutable hold the process-wide configuration and values as function-local
 * statics. RegisterAndParse ties them together in the order it needs: register, hand over the
 * command line, then parse, because parsing refuses any name that was not registered.
 */
#include "snifferagent/opts/options.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "apiclient/client.h"
#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::snifferagent::opts {
namespace {

using format::Sprintf;

// "tag-delimiters" as an option value; the tag component owns the rules of the text.
class TagDelimitersValue final : public config::Value {
 public:
  // Holds a non-owning pointer, so the TagDelimiters (a field of the Options passed to Register)
  // must outlive the configuration that owns this Value.
  explicit TagDelimitersValue(core::digest::TagDelimiters* p) : p_(p) {}
  // Parsing and validation are left entirely to TagDelimiters; its error reaches the caller
  // unchanged, e.g. "invalid number of delimiters" for a three-character value.
  std::expected<void, config::Error> Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return p_->String(); }
  const void* Storage() const override { return p_; }

 private:
  core::digest::TagDelimiters* p_;
};

// "log-level": a number, or one of the level names its help lists (any case), as the number.
class LogLevelValue final : public config::Value {
 public:
  // Like the adapter above, the pointer is not owned; it points at Options::log_level.
  explicit LogLevelValue(int64_t* p) : p_(p) {}
  // A level name is tried before a number, so a name wins even if it could also parse as an
  // integer.
  std::expected<void, config::Error> Set(std::string_view text) override {
    // Walks every level from kDisabled through kSource inclusive, relying on LogLevel being
    // ordered and incrementable; the first name that matches is used.
    for (log::LogLevel l = log::kDisabled; l <= log::kSource; ++l) {
      const std::string name = log::LevelName(l);
      // The size check comes first because the three-iterator std::equal would otherwise read past
      // the end of a shorter name.
      if (text.size() == name.size() &&
          std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
            // Only the input is upper-cased, so a name matches only where the level name's own
            // letters are upper-case. The cast to unsigned char keeps std::toupper defined for
            // bytes above 127.
            return std::toupper(static_cast<unsigned char>(a)) == b;
          })) {
        *p_ = l;
        return {};
      }
    }
    // Any integer is stored as given, with no check that it names a level; a text that is neither
    // a name nor a number returns ParseInt's error unchanged.
    auto v = config::ParseInt(text);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  // Reported as an "int" kind with "0" as its zero text, so listings show this option like the
  // plain integer options.
  std::string_view KindName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  const void* Storage() const override { return p_; }

 private:
  int64_t* p_;
};

// Hidden from normal usage output; "samples-per-interval" and "sample-distribution-factor" are
// not options of this agent, and naming them changes nothing.
constexpr std::string_view kHidden[] = {
    "binding-add-interfaces", "capture-mode",          "capture-subsampling",     "subsample-scaling",
    "tag-with-conn-id-level", "dump-file",             "events-file",             "digest-stopwords",        "max-sample-length",
    "query-audit-pattern",    "enable-audit-first-filter", "autolimit-digest-rate", "block-fanout",
    "query-log",              "query-log-buffer-size", "disable-db-metrics",      "disable-user-metrics",
    "disable-caller-metrics", "disable-tagging",       "tag-blacklist",           "override-os-certs",
    "skip-certs",             "fetch-config",          "dry-run",                 "metrics-agent-name",
    "pid-dir",                "robust-rate",           "robust-timeout",          "profiling",
    "license",                "help-secret",           "sample-batch-size",       "query-comment-pattern",
    "enable-cardinality-metrics", "max-cardinality-slots", "mysql-metrics-uri",   "samples-per-interval",
    "sample-distribution-factor",
};

}  // namespace

// The Add calls fix each option's name, kind, default and help text, and the tests compare the
// resulting listings with golden files. Any change here must be matched in those files.
void Register(config::Config& cfg, Options& o) {
  cfg.name = std::string(common::Name);
  cfg.version = std::string(common::Version);
  cfg.synopsis = "";
  cfg.config_file = std::string(kDefaultConfigFiles);
  cfg.env_prefix = std::string(kEnvPrefix);
  cfg.build_version = "";
  // Assigned before Init and the Add below, so max-conn starts out at this value even when the
  // Options object passed in did not.
  o.max_conn = 4000;
  cfg.Init();

  // Like the kHidden loop, these two options are marked hidden before they are added further down.
  cfg.MarkHidden("digest-sort");
  cfg.MarkHidden("digest-strip");
  // Duration options such as this one take a value with a unit ("2m", "250ms"); a bare number such
  // as "5" is refused as a parse error.
  cfg.Add(&o.rtime_warn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&o.slow_query_time, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow. Note that this value will be updated "
          "to MongoDB's slowOpThresholdMs once a connection is established");
  cfg.Add(&o.digest_sort, "digest-sort",
          "What to sort; polite sorts highly variable fields of insert/update, and aggresive all field of "
          "find/insert/update");
  cfg.Add(&o.digest_strip, "digest-strip",
          "What to digest down to '?'; polite strips 2nd level of highly variable fields of insert/update, and "
          "aggressive all levels");
  cfg.Add(&o.digest_tags, "digest-tags", "Whether to digest tag components");

  // Applies the hidden mark to every name in kHidden, including the two names that are never
  // registered.
  for (std::string_view name : kHidden) cfg.MarkHidden(name);

  // Capture and connection tracking.
  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  cfg.Add(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  // Takes the exponent n, not the ratio: a value of 3 means one connection in 8.
  cfg.Add(&o.capture_subsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&o.stream_buffer_budget, "stream-buffer-budget",
          "Max. number of bytes all connections together may hold while waiting for missing packets; a stream beyond it is cut short. (To cap memory)");
  cfg.Add(&o.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.events_file, "events-file",
          "Write every query event as one JSON object a line to this file (\"-\" for standard output)");
  cfg.Add(&o.pcap_helper, "pcap-helper",
          "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&o.num_procs, "num-procs", "Maximum number of processors the agent's tasks run on at once (CPU affinity)");

  // Query digesting and sampling.
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will "
          "be sampled at the first occurrence.");
  cfg.Add(&o.enable_audit_first_filter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.autolimit_digest_rate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
  cfg.Add(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.query_log_buffer_size, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  // The help text has the three codes formatted in, but the option is a plain integer with no
  // range check here, so any integer is accepted.
  cfg.Add(&o.query_obfuscation, "query-obfuscation", Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));

  // Transport and API.
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  // The API client's base URI is assigned before the Add, so the option starts out with it as its
  // default.
  o.api_uri = std::string(apiclient::kDefaultBaseURI);
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Quillstream API");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Quillstream qs-aggregator agent");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to qs-aggregator");
  cfg.Add(&o.metrics_agent_name, "metrics-agent-name",
          "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Quillstream's agents");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.profiling, "profiling",
          "Profile this program with gperftools and send the profiles to the API, as <type>/<interval>, "
          "e.g. cpu/30s");

  // Logging.
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");

  // Accepted for old command lines and configuration files; they do nothing.
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern", "DEPRECATED");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.mysql_metrics_uri, "mysql-metrics-uri", "The URI of the Quillstream qs-mysql-metrics agent (DEPRECATED)");

  // The remaining options.
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  // Registered through AddValue so the name-or-number parsing of LogLevelValue applies. The help
  // text builds its examples from LevelName, so it stays in step with the log component's names.
  cfg.AddValue(std::make_unique<LogLevelValue>(&o.log_level), "log-level",
          Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::kDisabled), log::LevelName(log::kFatal),
                  log::LevelName(log::kDebug)));
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  // Also goes through an adapter, so TagDelimiters decides what text is valid; a refused value is
  // reported as an error naming this flag.
  cfg.AddValue(std::make_unique<TagDelimitersValue>(&o.tag_delimiters), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  // "tag-denylist" and "tag-blacklist" are bound to the same field, so setting either one changes
  // the value both names report.
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  // The text given here is what StartOperatorView receives; an empty value leaves the endpoint
  // off.
  cfg.Add(&o.prometheus_listen, "prometheus-listen",
          "Address (host:port) to serve Prometheus metrics (/metrics) and a status page (/) on; loopback unless "
          "another address is named. Disabled if this parameter is empty.");
  cfg.Add(&o.prometheus_max_families, "prometheus-max-families",
          "Max number of query families listed one by one on the metrics endpoint (the busiest by total time); the "
          "rest are summed as \"other\"");

  // Marked after every Add; the current-configuration listing then shows these values as
  // "<sensitive>" while still recording their source.
  cfg.MarkSensitive("api-token");
  cfg.MarkSensitive("proxy-uri");
}

// A function-local static, built on first use (thread-safely under C++11) and kept until the
// process exits.
config::Config& Cfg() {
  static config::Config cfg;
  return cfg;
}

// The same kind of static; Get returns a const view of this one object, so every reader sees what
// RegisterAndParse filled in.
Options& Mutable() {
  static Options o;
  return o;
}

// Binds the process's Options to the process's Config and parses every source. Parse's error is
// returned unchanged; on success the values are ready for Get.
std::expected<void, core::Error> RegisterAndParse(int argc, const char* const* argv) {
  config::Config& cfg = Cfg();
  Register(cfg, Mutable());
  cfg.SetCommandLine(argc, argv);
  return cfg.Parse();
}

}  // namespace qs::snifferagent::opts
