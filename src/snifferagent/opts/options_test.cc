/*
 * Tests the option table on a fresh Config for each case. Agent wraps one Config and Options,
 * clears the machine's QS_ variables, captures both outputs, turns a process exit into an
 * ExitCalled exception, and registers the table. Agent::Parse feeds a command line through it. The
 * tests compare help, JSON help, version and secret listings with golden files. They check that
 * each option lands in its own field from the command line, that the deny list's two names share a
 * value and sensitive options are masked, and that environment values are read only under the QS_
 * prefix. They also check that refused values keep their defaults and that command-line refusals
 * produce exact error texts.
 */
#include "snifferagent/opts/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/paramstore/testing/standin.h"
#include "config/testing/testing.h"

namespace qs::snifferagent::opts {
namespace {

using config::paramstore::testing::ScopedEnv;
using config::testing::Capture;
using config::testing::ExitCalled;

// Reads the whole file in binary mode so line endings are compared byte for byte; a file that
// cannot be opened yields an empty string, which then fails the comparison.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_DIR) + "/src/snifferagent/opts/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One process's worth of configuration: the option table on a fresh configuration, outputs
// captured, the process end turned into an exception, and no QS_ setting of the machine.
class Agent {
 public:
  Agent() {
    std::vector<std::string> names;
    // The names are collected first and unset afterwards, because unsetting while walking environ
    // would change the array being walked.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("QS_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env.Unset(n);
    // Keeps the parameter-store source from probing the cloud instance-metadata service during a
    // test.
    env.Set("AWS_EC2_METADATA_DISABLED", "true");
    cfg.SetOutput(out.file(), err.file());
    // Throwing lets --help and similar flags return control to Agent::Parse instead of ending the
    // test process.
    cfg.SetExit([](int code) { throw ExitCalled{code}; });
    Register(cfg, o);
  }

  // Parses args as the process's command line; the exit status when Parse ended the process.
  std::optional<int> Parse(std::vector<std::string> args) {
    // The c_str pointers stay valid for this call because args, taken by value, lives until Parse
    // returns.
    std::vector<const char*> argv = {"qs-durid-odido"};
    for (const auto& a : args) argv.push_back(a.c_str());
    cfg.SetCommandLine(static_cast<int>(argv.size()), argv.data());
    try {
      // A normal return with an error fails the test but still yields nullopt; nullopt always
      // means the process would have kept running.
      auto r = cfg.Parse();
      EXPECT_TRUE(r.has_value()) << r.error().String();
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return std::nullopt;
  }

  ScopedEnv env;
  Capture out, err;
  Options o;
  config::Config cfg;
};

// The expected outputs were written from the option table by hand, not taken from this program.
TEST(OptionsTest, HelpMatchesGolden) {
  Agent a;
  // Each spelling gets its own Agent, so each captured output holds exactly one listing.
  EXPECT_EQ(a.Parse({"--help"}), 0);
  EXPECT_EQ(a.out.Text(), Golden("help.golden"));
  Agent b;
  EXPECT_EQ(b.Parse({"-h"}), 0);
  EXPECT_EQ(b.out.Text(), Golden("help.golden"));
}

TEST(OptionsTest, HelpJsonMatchesGolden) {
  Agent a;
  EXPECT_EQ(a.Parse({"--help-json"}), 0);
  EXPECT_EQ(a.out.Text(), Golden("help_json.golden"));
  // The JSON listing must not carry a "scope" key anywhere.
  EXPECT_EQ(a.out.Text().find("\"scope\""), std::string::npos);
}

TEST(OptionsTest, VersionMatchesGolden) {
  Agent a;
  // With both flags given, only the version text is expected, so --version is acted on and the
  // process exits before the help is printed.
  EXPECT_EQ(a.Parse({"--version", "--help"}), 0);
  EXPECT_EQ(a.out.Text(), Golden("version.golden"));
}

// "help-secret" is acted on by the start-up checks, which print the listing with hidden options.
TEST(OptionsTest, HelpSecretListingMatchesGolden) {
  Agent a;
  // --help-secret does not end the process during parsing; it only sets the field, and the test
  // then prints the full listing the way the start-up checks would.
  EXPECT_EQ(a.Parse({"--help-secret"}), std::nullopt);
  EXPECT_TRUE(a.o.help_secret);
  a.cfg.Usage(true);
  EXPECT_EQ(a.out.Text(), Golden("help_secret.golden"));
  const std::string text = a.out.Text();
  // Defaults are shown quoted in their option kind's text form, with durations as "5s" and "1s".
  EXPECT_NE(text.find("  -max-conn=\"4000\"  "), std::string::npos);
  EXPECT_NE(text.find("  -robust-timeout=\"5s\"  "), std::string::npos);
  EXPECT_NE(text.find("  -slow-query-time=\"1s\"  "), std::string::npos);
}

// Every option reaches its own variable in its own kind: a wrong binding or kind shows here.
TEST(OptionsTest, EachOptionSetsItsVariable) {
  // Each value differs from its default so that a wrong binding shows. For example, "0x100" for
  // capture-buflen must read back as 256, which shows that integers accept hexadecimal.
  Agent a;
  ASSERT_EQ(a.Parse({"--binding=127.0.0.1:27017",
                     "--binding-add-interfaces=eth.*:27017",
                     "--capture-device=lo",
                     "--capture-mode=ASYNC",
                     "--capture-buflen=0x100",
                     "--capture-snaplen=1500",
                     "--capture-timeout=7",
                     "--capture-subsampling=3",
                     "--subsample-scaling=false",
                     "--support-ipv6=true",
                     "--vlan-level=2",
                     "--vlan-id=42",
                     "--max-conn=100",
                     "--stream-length-limit=9", "--stream-buffer-budget=1048576",
                     "--tag-with-conn-id-level=1",
                     "--dump-file=/tmp/x.pcap",
                     "--events-file=/tmp/events.jsonl",
                     "--pcap-helper=/usr/bin/helper",
                     "--num-procs=2",
                     "--digest-sort=polite",
                     "--digest-strip=none",
                     "--digest-tags=value",
                     "--digest-pfx-collapse=a_,b-",
                     "--digest-stopwords=x",
                     "--digest-metrics=false",
                     "--digest-hex-in-object-names=false",
                     "--max-digest-length=-1",
                     "--max-query-slots=11",
                     "--max-sample-slots=12",
                     "--sample-interval=2.5",
                     "--sample-min-family-time=0.25",
                     "--sample-rate-limit=13",
                     "--max-sample-length=14",
                     "--max-important-sample-length=15",
                     "--disable-sampling",
                     "--dyn-sample-text",
                     "--query-whitelist-pattern=^find",
                     "--query-blacklist-pattern=^insert",
                     "--query-audit-pattern=drop",
                     "--enable-audit-first-filter",
                     "--debug-queries=123 00000000000000ff",
                     "--digest-queue-size=16",
                     "--max-avg-digest-rate=0.5",
                     "--autolimit-digest-rate=false",
                     "--block-fanout",
                     "--rtime-warn=2m",
                     "--slow-query-time=250ms",
                     "--query-log=/tmp/q.csv",
                     "--query-log-buffer-size=17",
                     "--query-obfuscation=2",
                     "--prometheus-listen=127.0.0.1:9216",
                     "--prometheus-max-families=7",
                     "--disable-db-metrics",
                     "--disable-user-metrics",
                     "--disable-caller-metrics",
                     "--disable-tagging",
                     "--enable-query-tags=false",
                     "--tag-delimiters=:",
                     "--tag-denylist=uuid,db",
                     "--tag-allowlist=app",
                     "--max-tag-slots=18",
                     "--host-id=18446744073709551615",
                     "--api-token=tok",
                     "--api-uri=https://api.example/api",
                     "--proxy-uri=socks5://p:1080",
                     "--override-os-certs",
                     "--skip-certs",
                     "--fetch-config=false",
                     "--dry-run",
                     "--aggr-uri=127.0.0.1:1",
                     "--aggr-bin-proto=false",
                     "--metrics-agent-name=m",
                     "--run-dir=/run",
                     "--lock-dir=/lock",
                     "--pid-dir=/pid",
                     "--robust-rate=3",
                     "--robust-timeout=1m",
                     "--profiling=cpu/30s",
                     "--log-dir=/logs",
                     "--log-type=stderr",
                     "--log-max-size=19",
                     "--log-max-backups=20",
                     "--log-level=6",
                     "--license",
                     "--sample-batch-size=1",
                     "--query-comment-pattern=x",
                     "--enable-cardinality-metrics",
                     "--max-cardinality-slots=2",
                     "--mysql-metrics-uri=u"}),
            std::nullopt);
  const Options& o = a.o;
  EXPECT_EQ(o.binding, "127.0.0.1:27017");
  EXPECT_EQ(o.binding_add_interfaces, "eth.*:27017");
  EXPECT_EQ(o.capture_device, "lo");
  // A plain string option keeps the case of the text it was given; "ASYNC" is not folded.
  EXPECT_EQ(o.capture_mode, "ASYNC");
  EXPECT_EQ(o.capture_buflen, 256);
  EXPECT_EQ(o.capture_snaplen, 1500);
  EXPECT_EQ(o.capture_timeout, 7);
  EXPECT_EQ(o.capture_subsampling, 3u);
  EXPECT_FALSE(o.subsample_scaling);
  EXPECT_EQ(o.support_ipv6.Int(), 2);
  EXPECT_EQ(o.vlan_level, 2);
  EXPECT_EQ(o.vlan_id, 42);
  EXPECT_EQ(o.max_conn, 100);
  EXPECT_EQ(o.stream_length_limit, 9);
  EXPECT_EQ(o.stream_buffer_budget, 1048576);
  EXPECT_EQ(o.tag_with_conn_id_level, 1u);
  EXPECT_EQ(o.dump_file, "/tmp/x.pcap");
  EXPECT_EQ(o.events_file, "/tmp/events.jsonl");
  EXPECT_EQ(o.pcap_helper, "/usr/bin/helper");
  EXPECT_EQ(o.num_procs, 2);
  EXPECT_EQ(o.digest_sort.Int(), 1);
  EXPECT_EQ(o.digest_strip.Int(), 0);
  EXPECT_TRUE(o.digest_tags.Is("value"));
  EXPECT_EQ(o.digest_pfx_collapse.Items(), (std::vector<std::string>{"a_", "b-"}));
  EXPECT_EQ(o.digest_stopwords.Items(), std::vector<std::string>{"x"});
  EXPECT_FALSE(o.digest_metrics);
  EXPECT_FALSE(o.digest_hex_in_object_names);
  EXPECT_EQ(o.max_digest_length, -1);
  EXPECT_EQ(o.max_query_slots, 11);
  EXPECT_EQ(o.max_sample_slots, 12);
  EXPECT_EQ(o.sample_interval, 2.5);
  EXPECT_EQ(o.sample_min_family_time, 0.25);
  EXPECT_EQ(o.sample_rate_limit, 13);
  EXPECT_EQ(o.max_sample_length, 14);
  EXPECT_EQ(o.max_important_sample_length, 15);
  EXPECT_TRUE(o.disable_sampling);
  EXPECT_TRUE(o.dyn_sample_text);
  EXPECT_EQ(o.query_whitelist_pattern, "^find");
  EXPECT_EQ(o.query_blacklist_pattern, "^insert");
  EXPECT_EQ(o.query_audit_pattern, "drop");
  EXPECT_TRUE(o.enable_audit_first_filter);
  EXPECT_EQ(o.debug_queries, "123 00000000000000ff");
  EXPECT_EQ(o.digest_queue_size, 16);
  EXPECT_EQ(o.max_avg_digest_rate, 0.5);
  EXPECT_FALSE(o.autolimit_digest_rate);
  EXPECT_TRUE(o.block_fanout);
  EXPECT_EQ(o.rtime_warn, std::chrono::minutes(2));
  EXPECT_EQ(o.slow_query_time, std::chrono::milliseconds(250));
  EXPECT_EQ(o.query_log, "/tmp/q.csv");
  EXPECT_EQ(o.query_log_buffer_size, 17);
  EXPECT_EQ(o.query_obfuscation, 2);
  EXPECT_EQ(o.prometheus_listen, "127.0.0.1:9216");
  EXPECT_EQ(o.prometheus_max_families, 7);
  EXPECT_TRUE(o.disable_db_metrics);
  EXPECT_TRUE(o.disable_user_metrics);
  EXPECT_TRUE(o.disable_caller_metrics);
  EXPECT_TRUE(o.disable_tagging);
  EXPECT_FALSE(o.enable_query_tags);
  // A single character sets only the first delimiter; the second keeps its default space, giving
  // ": ".
  EXPECT_EQ(o.tag_delimiters.String(), ": ");
  EXPECT_EQ(o.tag_denylist.Items(), (std::vector<std::string>{"uuid", "db"}));
  EXPECT_EQ(o.tag_allowlist.Items(), std::vector<std::string>{"app"});
  EXPECT_EQ(o.max_tag_slots, 18);
  // The largest uint64 is accepted; the rejection test shows that "-1" is refused.
  EXPECT_EQ(o.host_id, 18446744073709551615u);
  EXPECT_EQ(o.api_token, "tok");
  EXPECT_EQ(o.api_uri, "https://api.example/api");
  EXPECT_EQ(o.proxy_uri, "socks5://p:1080");
  EXPECT_TRUE(o.override_os_certs);
  EXPECT_TRUE(o.skip_certs);
  EXPECT_FALSE(o.fetch_config);
  EXPECT_TRUE(o.dry_run);
  // A list value given on the command line replaces both default entries instead of adding to
  // them.
  EXPECT_EQ(o.aggr_uri.Items(), std::vector<std::string>{"127.0.0.1:1"});
  EXPECT_FALSE(o.aggr_bin_proto);
  EXPECT_EQ(o.metrics_agent_name, "m");
  EXPECT_EQ(o.run_dir, "/run");
  EXPECT_EQ(o.lock_dir, "/lock");
  EXPECT_EQ(o.pid_dir, "/pid");
  EXPECT_EQ(o.robust_rate, 3);
  EXPECT_EQ(o.robust_timeout, std::chrono::minutes(1));
  EXPECT_EQ(o.profiling, "cpu/30s");
  EXPECT_EQ(o.log_dir, "/logs");
  EXPECT_EQ(o.log_type, "stderr");
  EXPECT_EQ(o.log_max_size, 19);
  EXPECT_EQ(o.log_max_backups, 20);
  EXPECT_EQ(o.log_level, 6);
  EXPECT_TRUE(o.license);
  EXPECT_EQ(o.sample_batch_size, 1);
  EXPECT_EQ(o.query_comment_pattern, "x");
  EXPECT_TRUE(o.enable_cardinality_metrics);
  EXPECT_EQ(o.max_cardinality_slots, 2);
  EXPECT_EQ(o.mysql_metrics_uri, "u");
  // Every option on that command line is recorded as set there.
  for (const auto& [name, cur] : a.cfg.CurrentConfig()) {
    if (name == "help" || name == "h" || name == "help-json" || name == "version" || name == "build-version" ||
        name == "help-secret" || name.starts_with("config-file") || name == "parameter-store-prefix") {
      continue;
    }
    EXPECT_EQ(cur.source, "cmdline") << name;
  }
}

TEST(OptionsTest, TwoNamesOfTheDenyListAndSensitiveOptions) {
  Agent a;
  ASSERT_EQ(a.Parse({"--tag-blacklist=db,user", "--api-token=secret", "--proxy-uri=http://user:pw@proxy"}),
            std::nullopt);
  auto cur = a.cfg.CurrentConfig();
  // Both names of the one field report the value that was set through the older name.
  EXPECT_EQ(cur["tag-denylist"].value, "db,user");
  EXPECT_EQ(cur["tag-blacklist"].value, "db,user");
  // The fields are value, source and the sensitive flag: the value is masked while its source is
  // still shown.
  EXPECT_EQ(cur["api-token"], (config::CurrentOption{"<sensitive>", "cmdline", true}));
  EXPECT_EQ(cur["proxy-uri"], (config::CurrentOption{"<sensitive>", "cmdline", true}));
  EXPECT_FALSE(cur["api-uri"].sensitive);
  // Counts every option registered on the Config, those Register adds and any it did not add
  // itself; adding or removing an option changes this count.
  EXPECT_EQ(cur.size(), 100u);
}

TEST(OptionsTest, EnvironmentAndRejectedValues) {
  Agent a;
  a.env.Set("QS_MAX_CONN", "100");
  // "QSX_" does not match the "QS" prefix followed by an underscore, so vlan_id keeps its default
  // of 0.
  a.env.Set("QSX_VLAN_ID", "3");
  a.env.Set("QS_TAG_DELIMITERS", "abc");  // refused: three characters
  a.env.Set("QS_SUPPORT_IPV6", "maybe");  // refused: not a choice
  a.env.Set("QS_SAMPLES_PER_INTERVAL", "9");  // not an option of this agent
  // Refused environment values do not fail Parse, unlike the command line: each refused field
  // keeps its default, and its source stays empty.
  ASSERT_EQ(a.Parse({}), std::nullopt);
  EXPECT_EQ(a.o.max_conn, 100);
  EXPECT_EQ(a.cfg.Source("max-conn"), "environ");
  EXPECT_EQ(a.o.vlan_id, 0);
  EXPECT_EQ(a.o.tag_delimiters.String(), "= ");
  EXPECT_EQ(a.cfg.Source("tag-delimiters"), "");
  EXPECT_TRUE(a.o.support_ipv6.Is("auto"));
}

TEST(OptionsTest, CommandLineRejections) {
  struct Case {
    std::string arg, error;
  };
  // Each case uses its own Agent, and the exact error text is compared. A duration without a unit
  // ("5") and a name that is only hidden, never registered, are both refused.
  for (const auto& c : std::vector<Case>{
           {"--tag-delimiters=abc", "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters"},
           {"--support-ipv6=yes", "invalid value \"yes\" for flag -support-ipv6: value not allowed"},
           {"--tag-denylist=,", "invalid value \",\" for flag -tag-denylist: empty list"},
           {"--host-id=-1", "invalid value \"-1\" for flag -host-id: parse error"},
           {"--robust-timeout=5", "invalid value \"5\" for flag -robust-timeout: parse error"},
           {"--samples-per-interval=1", "flag provided but not defined: -samples-per-interval"},
       }) {
    SCOPED_TRACE(c.arg);
    Agent a;
    // The command line is built here instead of through Agent::Parse, because that helper treats
    // any error as a test failure, while these cases need the error value itself.
    std::vector<const char*> argv = {"qs-durid-odido", c.arg.c_str()};
    a.cfg.SetCommandLine(2, argv.data());
    auto r = a.cfg.Parse();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), c.error);
  }
}

}  // namespace
}  // namespace qs::snifferagent::opts
