/*
 * Exercises Config through its public calls: which source supplies each option, what value and
 * source it then reports, and how file reading, error texts, usage output and JSON decoding
 * behave. Most tests build a Fixture, which gives the configuration an identity, captures both
 * outputs, turns the exit seam into a thrown ExitCalled and registers a small option table after
 * Init. ConfigSourcesTest starts one StandIn per suite from a JSON scenario and points the AWS
 * environment at it, so a parameter-store prefix named in a row reaches that scenario's pages and
 * faults. Each test sets a command line or passes args, calls Parse, then checks CurrentConfig,
 * Source or the bound variables.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/paramstore/testing/standin.h"
#include "config/testing/testing.h"

namespace qs::config {
namespace {

using paramstore::testing::IsolateAws;
using paramstore::testing::ScopedEnv;
using paramstore::testing::StandIn;
using paramstore::testing::TempDir;
using testing::Capture;
using testing::ExitCalled;

// A small option table in the shape of the agent's.
struct Options {
  // Each default below becomes the option's default text when Fixture calls Add, so a row that
  // sets nothing expects exactly these texts with an empty source.
  int64_t max_conn = 4000;
  int64_t log_level = 4;
  int64_t capture_buflen = 8388608;
  std::string api_token;
  bool disable_sampling = false;
  double sample_interval = 360;
  // A Value type, so Add binds it as it is rather than wrapping it; tag-denylist and tag-blacklist
  // both bind this one object.
  StringSlice tag_denylist{"uuid"};
};

// Builds a Config with the option table and the output and exit seams in place, ready for one
// Parse; config_files becomes the default of config-file, so files named here are the default
// list, which may be missing.
class Fixture {
 public:
  // The order matters: Init must run before any Add or Mark call, because Init creates the option
  // set that Register adds to.
  explicit Fixture(const std::string& config_files) {
    cfg.name = "qs-durid-odido";
    cfg.version = "1.9.178";
    cfg.env_prefix = "QS";
    cfg.config_file = config_files;
    cfg.SetOutput(out.file(), err.file());
    // Throwing instead of ending the process lets a test that reaches version or help catch the
    // exit code and go on.
    cfg.SetExit([](int code) { throw ExitCalled{code}; });
    cfg.Init();
    cfg.Add(&o.max_conn, "max-conn", "Track at most this many connections");
    cfg.Add(&o.log_level, "log-level", "Logging level");
    cfg.Add(&o.capture_buflen, "capture-buflen", "Buffer size");
    cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
    // From here on CurrentConfig reports this option's value as "<sensitive>", and error texts
    // leave its value out.
    cfg.MarkSensitive("api-token");
    cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
    cfg.Add(&o.sample_interval, "sample-interval", "Seconds between mandatory sampling");
    cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
    // Bound to the same object as tag-denylist, so the two names form one group: a source that
    // sets either counts as having set both.
    cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
    // Hidden options stay out of Usage(false) and out of the JSON usage, but CurrentConfig still
    // lists them.
    cfg.MarkHidden("tag-blacklist");
  }

  // Declared before cfg, which holds pointers to these fields and to the capture files; members
  // are destroyed in reverse order, so cfg goes first.
  Options o;
  Capture out, err;
  Config cfg;
};

// One parameter entry in the Name/Value shape the scenario's pages use.
nlohmann::json Param(const std::string& name, const std::string& value) { return {{"Name", name}, {"Value", value}}; }

// Shares one StandIn across all tests of the suite; each test gets its own temporary directory and
// environment.
class ConfigSourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each path in the scenario maps to a list of pages, and a page with a NextToken is followed
    // by the next page. Under /agents/x/, max-conn appears on both pages (50, then 51), and one
    // entry's name is the bare prefix. The faults make /eof/ answer 200 with an empty body, and
    // make the second page of /midfail/ fail with 400.
    nlohmann::json scenario = {
        {"region", "us-east-1"},
        {"keys", {{"AKIDCONFIG", "config-secret"}}},
        {"paths",
         {{"/agents/x/",
           {{{"Parameters",
              {Param("/agents/x/api-token", "tok-from-store"), Param("/agents/x/max-conn", "50"),
               Param("/agents/x/log-level", "6"), Param("/agents/x/", "nameless")}},
             {"NextToken", "p2"}},
            {{"Parameters", {Param("/agents/x/sample-interval", "12.5"), Param("/agents/x/max-conn", "51")}}}}},
          {"/agents/y/",
           {{{"Parameters",
              {Param("/agents/y/api-token", "other"), Param("/agents/y/disable-sampling", "true"),
               Param("/agents/y/max-conn", "zz"), Param("/agents/y/unknown-option", "1")}}}}},
          {"/midfail/", {{{"Parameters", {Param("/midfail/api-token", "half")}}, {"NextToken", "p2"}}}}}},
        {"faults",
         {{{"path", "/eof/"}, {"status", 200}, {"body", ""}},
          {{"path", "/midfail/"},
           {"token", "p2"},
           {"status", 400},
           {"body", R"({"__type":"AccessDeniedException","message":"no"})"}}}}};
    // On failure s holds the error text, which the assertion prints.
    auto s = StandIn::Start(scenario);
    ASSERT_TRUE(s.has_value()) << s.error();
    // The owning pointer is released into a raw static pointer because it must outlive every test;
    // TearDownTestSuite deletes it.
    standin_ = s->release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  // The key pair set below matches the one the scenario lists, and the endpoint and CA bundle send
  // the parameter-store requests to standin_.
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    IsolateAws(env_, dir_.path());
    env_.Set("AWS_REGION", "us-east-1");
    env_.Set("AWS_ACCESS_KEY_ID", "AKIDCONFIG");
    env_.Set("AWS_SECRET_ACCESS_KEY", "config-secret");
    env_.Set("AWS_ENDPOINT_URL_SSM", standin_->SsmUrl());
    env_.Set("AWS_CA_BUNDLE", standin_->CaFile());
    // Nothing of the machine's own QS_ settings may leak in.
    std::vector<std::string> names;
    // Names are collected first and unset afterwards, since unsetting while walking environ would
    // change the array being walked.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("QS_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env_.Unset(n);
  }

  static StandIn* standin_;
  TempDir dir_;
  ScopedEnv env_;
};
StandIn* ConfigSourcesTest::standin_ = nullptr;

struct Want {
  std::string option, value, source;
};

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Written into the temporary directory before Parse; an absent one is removed, which tests how
  // missing default files are handled.
  std::optional<std::string> file1, file2;  // absent: the file does not exist
  // Compared as a prefix of the error text, because some errors end with a part that varies, such
  // as a request id.
  std::string error;                       // empty: Parse succeeds
  std::vector<Want> want;
};

// f1 and f2 form the default file list in that order, so for a key both files give, f1's value is
// the one used.
TEST_F(ConfigSourcesTest, PrecedenceAndRecordedSources) {
  const std::string f1 = dir_.path() + "/qs-durid-odido.conf";
  const std::string f2 = dir_.path() + "/global.conf";
  // Reading a row: "environment beats files" puts QS_MAX_CONN=20 and a file with 30 together, and
  // expects 20 from "environ". In the second prefix row, /agents/y/ names max-conn first with
  // "zz", which is rejected, and max-conn keeps 4000 with no source. So x's 50 never applies
  // either, while log-level, which only x gives, comes from the store.
  const std::vector<Row> rows = {
      {"command line beats environment",
       {"--max-conn=10"},
       {{"QS_MAX_CONN", "20"}},
       {},
       {},
       "",
       {{"max-conn", "10", "cmdline"}}},
      {"a command-line value equal to the default still counts as set",
       {"--log-level=4"},
       {{"QS_LOG_LEVEL", "6"}},
       R"({"log-level": 5})",
       {},
       "",
       {{"log-level", "4", "cmdline"}}},
      {"environment beats files", {}, {{"QS_MAX_CONN", "20"}}, R"({"max-conn": 30})", {}, "", {{"max-conn", "20", "environ"}}},
      {"only the QS_ prefix counts",
       {},
       {{"QSX_MAX_CONN", "100"}, {"QS_LOG_LEVEL", "6"}, {"qs_capture_buflen", "1"}},
       {},
       {},
       "",
       {{"max-conn", "4000", ""}, {"log-level", "6", "environ"}, {"capture-buflen", "8388608", ""}}},
      {"a rejected environment value is ignored",
       {},
       {{"QS_MAX_CONN", "many"}, {"QS_NO_SUCH_OPTION", "1"}},
       R"({"max-conn": 30})",
       {},
       "",
       {{"max-conn", "30", "cfgfile"}}},
      {"the first file wins",
       {},
       {},
       R"({"max-conn": 30})",
       R"({"max-conn": 40, "log-level": 5, "api-token": "file-token"})",
       "",
       {{"max-conn", "30", "cfgfile"}, {"log-level", "5", "cfgfile"}, {"api-token", "<sensitive>", "cfgfile"}}},
      {"whole JSON numbers reach their option as decimal text",
       {},
       {},
       R"({"capture-buflen": 8388608, "max-conn": 1e3, "sample-interval": 0.5})",
       {},
       "",
       {{"capture-buflen", "8388608", "cfgfile"}, {"max-conn", "1000", "cfgfile"}, {"sample-interval", "0.5", "cfgfile"}}},
      {"the same value as a JSON string", {}, {}, R"({"capture-buflen": "8388608"})", {}, "", {{"capture-buflen", "8388608", "cfgfile"}}},
      {"JSON true and arrays take the default text forms",
       {},
       {},
       R"({"disable-sampling": true, "tag-denylist": ["a", 1]})",
       {},
       "",
       {{"disable-sampling", "true", "cfgfile"}, {"tag-denylist", "[a 1]", "cfgfile"}}},
      {"unknown keys in a file are allowed", {}, {}, R"({"no-such-option": 1, "max-conn": 7})", {}, "", {{"max-conn", "7", "cfgfile"}}},
      {"a value the option rejects stops Parse",
       {},
       {},
       R"({"max-conn": "abc"})",
       {},
       "config file " + f1 + ": invalid value \"abc\" for flag -max-conn: parse error",
       {{"max-conn", "4000", ""}}},
      {"a fractional number for an integer option is rejected",
       {},
       {},
       R"({"max-conn": 2.5})",
       {},
       "config file " + f1 + ": invalid value \"2.5\" for flag -max-conn: parse error",
       {}},
      {"invalid JSON stops Parse",
       {},
       {},
       R"({"max-conn": )",
       {},
       "config file " + f1 + ": invalid JSON: parse error at line 1, column 14: syntax error while parsing value - "
                             "unexpected end of input; expected '[', '{', or a literal",
       {}},
      {"a JSON document that is not an object stops Parse",
       {},
       {},
       "[1]",
       {},
       "config file " + f1 + ": invalid JSON: array is not an object",
       {}},
      {"missing default files are ignored", {}, {}, {}, {}, "", {{"max-conn", "4000", ""}}},
      {"an explicitly named missing file is an error",
       {"--config-file=" + dir_.path() + "/missing.conf"},
       {},
       {},
       {},
       "open " + dir_.path() + "/missing.conf: no such file or directory",
       {}},
      {"the environment names the file explicitly too",
       {},
       {{"QS_CONFIG_FILE", dir_.path() + "/missing.conf"}},
       {},
       {},
       "open " + dir_.path() + "/missing.conf: no such file or directory",
       {}},
      {"not strict", {"--config-file=" + dir_.path() + "/missing.conf", "--config-file-strict=false"}, {}, {}, {}, "", {}},
      {"the parameter store comes after the files",
       {"--parameter-store-prefix=/agents/x"},
       {{"QS_LOG_LEVEL", "5"}},
       R"({"max-conn": 30})",
       {},
       "",
       {{"max-conn", "30", "cfgfile"},
        {"log-level", "5", "environ"},
        {"api-token", "<sensitive>", "awsps"},
        {"sample-interval", "12.5", "awsps"},
        {"parameter-store-prefix", "/agents/x", "cmdline"}}},
      {"the first prefix wins and rejected values are ignored",
       {"--parameter-store-prefix=/agents/y/,/agents/x"},
       {},
       {},
       {},
       "",
       {{"api-token", "<sensitive>", "awsps"}, {"disable-sampling", "true", "awsps"}, {"max-conn", "4000", ""},
        {"log-level", "6", "awsps"}}},
      {"a prefix set in a configuration file", {}, {}, R"({"parameter-store-prefix": "/agents/y"})", {}, "",
       {{"disable-sampling", "true", "awsps"}, {"parameter-store-prefix", "/agents/y", "cfgfile"}}},
      {"an empty answer is unexpected EOF", {"--parameter-store-prefix=/eof"}, {}, {}, {}, "unexpected EOF", {}},
      {"a valid answer without parameters is no error", {"--parameter-store-prefix=/nothing"}, {}, {}, {}, "", {}},
      {"an error on the second page sets nothing from the store",
       {"--parameter-store-prefix=/midfail"},
       {},
       {},
       {},
       "operation error SSM: GetParametersByPath, https response error StatusCode: 400, RequestID: ",
       {{"api-token", "<sensitive>", ""}}},
      {"two names of one list share the value and the source",
       {"--tag-denylist=a,b"},
       {{"QS_TAG_BLACKLIST", "c"}},
       R"({"tag-blacklist": "d"})",
       {},
       "",
       {{"tag-denylist", "a,b", "cmdline"}, {"tag-blacklist", "a,b", "cmdline"}}},
      {"the deprecated name sets the list", {}, {{"QS_TAG_BLACKLIST", "c"}}, {}, {}, "",
       {{"tag-denylist", "c", "environ"}, {"tag-blacklist", "c", "environ"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are removed before every row so that no file left by an earlier row leaks into
    // this one.
    std::remove(f1.c_str());
    std::remove(f2.c_str());
    if (row.file1) dir_.Write("qs-durid-odido.conf", *row.file1);
    if (row.file2) dir_.Write("global.conf", *row.file2);
    // Declared inside the loop so that each row's variables are tied to that row's own ScopedEnv.
    ScopedEnv env;
    for (const auto& [k, v] : row.env) env.Set(k, v);
    // Built anew for each row, because a Config records which options are set and Parse fills it
    // only once.
    Fixture fx(f1 + "," + f2);
    // A copy that lives through Parse, so the c_str pointers stored in argv stay valid.
    std::vector<std::string> args = row.args;
    std::vector<const char*> argv = {"qs-durid-odido"};
    for (const auto& a : args) argv.push_back(a.c_str());
    // Parse, called with no args, then reads these arguments after the program name and records
    // "cmdline" as their source.
    fx.cfg.SetCommandLine(static_cast<int>(argv.size()), argv.data());
    auto r = fx.cfg.Parse();
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().String();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().String().starts_with(row.error)) << r.error().String();
    }
    CurrentOptions cur = fx.cfg.CurrentConfig();
    for (const auto& w : row.want) {
      SCOPED_TRACE(w.option);
      // Checked first because the operator[] below would insert an empty entry for an unknown
      // option and hide its absence.
      ASSERT_TRUE(cur.contains(w.option));
      EXPECT_EQ(cur[w.option].value, w.value);
      EXPECT_EQ(cur[w.option].source, w.source);
    }
  }
  // The store saw only the requests it should: the continuation token on the second page, a
  // "/" appended to each prefix, and every request signed.
  for (const auto& r : standin_->SsmRequests()) EXPECT_EQ(r["problems"], nlohmann::json::array()) << r.dump();
}

// A configuration file named by the operator is a regular file below 1 MiB. /dev/zero never
// ends, a FIFO without a writer blocks an ordinary open for ever, a directory reads as nothing:
// each ends Parse at once with the file's name and the reason. Left to the default list, the
// same paths are passed over.
TEST_F(ConfigSourcesTest, NamedConfigFilesMustBeSmallRegularFiles) {
  // A FIFO with no writer: an ordinary open would block here, so the timing check below would
  // catch that.
  const std::string fifo = dir_.path() + "/named.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pad alone is kMaxConfigFileSize bytes, so the file is over the limit while still being
  // valid JSON.
  dir_.Write("big.conf", "{\"max-conn\": 7, \"pad\": \"" + std::string(kMaxConfigFileSize, 'x') + "\"}");
  // {"max-conn": 7} is 15 bytes, and the padding adds 1048576 − 16, giving 1048575 bytes: one byte
  // below the limit, so the file is read.
  dir_.Write("edge.conf", "{\"max-conn\": 7}" + std::string(kMaxConfigFileSize - 16, ' '));
  struct Case {
    std::string path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "config file /dev/zero: not a regular file (a character device)"},
      {dir_.path(), "config file " + dir_.path() + ": not a regular file (a directory)"},
      {fifo, "config file " + fifo + ": not a regular file (a FIFO)"},
      {dir_.path() + "/big.conf", "config file " + dir_.path() + "/big.conf: larger than 1048576 bytes"},
      {dir_.path() + "/edge.conf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With the five-second limit, a read that blocks or never ends shows up as a failure rather
    // than a hung test.
    const auto started = std::chrono::steady_clock::now();
    // An empty default list, so the only file read is the one named by --config-file, and naming
    // it makes any problem an error.
    Fixture fx("");
    std::vector<std::string> args = {"--config-file=" + c.path};
    auto r = fx.cfg.Parse(args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ(fx.o.max_conn, 7);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().String(), c.error);
    }
    // The same path as the default list with no arguments: Parse must succeed and skip the path,
    // so max_conn keeps 4000 unless the file is edge.conf.
    Fixture by_default(c.path);
    const char* argv[] = {"qs-durid-odido"};
    by_default.cfg.SetCommandLine(1, argv);
    EXPECT_TRUE(by_default.cfg.Parse().has_value());
    EXPECT_EQ(by_default.o.max_conn, c.error.empty() ? 7 : 4000);
  }
}

TEST_F(ConfigSourcesTest, ArgumentListAndEnvironmentPrefix) {
  Fixture fx("");
  // The single-dash, two-argument form is accepted, and a non-empty args records "args" rather
  // than "cmdline".
  std::vector<std::string> args = {"-max-conn", "12"};
  ASSERT_TRUE(fx.cfg.Parse(args));
  EXPECT_EQ(fx.cfg.Source("max-conn"), "args");
  EXPECT_EQ(fx.o.max_conn, 12);

  Fixture bad("");
  // The prefix is checked when Parse runs, and an '=' in it makes Parse fail with a named
  // character.
  bad.cfg.env_prefix = "Q=S";
  auto r = bad.cfg.Parse(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigSourcesTest, CommandLineErrorIsReturnedAndPrinted) {
  // The error is both returned and written to err, followed by the usage text (options in name
  // order, so api-token comes first), while out stays empty.
  Fixture fx("");
  std::vector<std::string> args = {"--max-conn=lots"};
  auto r = fx.cfg.Parse(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "invalid value \"lots\" for flag -max-conn: parse error");
  EXPECT_TRUE(fx.err.Text().starts_with("invalid value \"lots\" for flag -max-conn: parse error\n"
                                        "Usage of qs-durid-odido:\n  -api-token string\n"));
  EXPECT_EQ(fx.out.Text(), "");
}

TEST_F(ConfigSourcesTest, SetMultipleWithSourceLeavesSetOptionsAlone) {
  Fixture fx("");
  std::vector<std::string> args = {"--api-token=from-cmdline"};
  ASSERT_TRUE(fx.cfg.Parse(args));
  // The map is walked in name order: api-token (skipped, already set by args), bogus (no such
  // flag), log-level (rejected), max-conn (applied). The log-level error came last, so it is the
  // one returned, though bogus failed too.
  auto r = fx.cfg.SetMultipleWithSource(
      "api", {{"api-token", "from-api"}, {"max-conn", "99"}, {"log-level", "loud"}, {"bogus", "1"}});
  ASSERT_FALSE(r.has_value());
  // Every pair is tried; the last error is returned (pairs go in name order).
  EXPECT_EQ(r.error().String(), "invalid value \"loud\" for flag -log-level: parse error");
  EXPECT_EQ(fx.o.api_token, "from-cmdline");
  EXPECT_EQ(fx.o.max_conn, 99);
  CurrentOptions cur = fx.cfg.CurrentConfig();
  // The args value stands, is masked and keeps "args" as its source; the later "api" pair did not
  // overwrite it.
  EXPECT_EQ(cur["api-token"], (CurrentOption{"<sensitive>", "args", true}));
  EXPECT_EQ(cur["max-conn"], (CurrentOption{"99", "api", false}));
  EXPECT_EQ(cur["log-level"], (CurrentOption{"4", "", false}));
  EXPECT_EQ(cur["help"], (CurrentOption{"false", "", false}));
  EXPECT_EQ(cur["h"], (CurrentOption{"false", "", false}));  // hidden options are listed too
  // Alone in the map, the unknown name's error is now the last one, so it is what comes back.
  auto unknown = fx.cfg.SetMultipleWithSource("api", {{"bogus", "1"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().String().find("no such flag"), std::string::npos);
  // A secret never shows up in an error text.
  Fixture fx2("");
  int64_t secret_number = 0;
  fx2.cfg.Add(&secret_number, "secret-number", "x");
  fx2.cfg.MarkSensitive("secret-number");
  // The rejected text never appears in the message, unlike the quoted value in the log-level error
  // above.
  auto hidden = fx2.cfg.SetMultipleWithSource("api", {{"secret-number", "hunter2"}});
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().String(), "invalid value for flag -secret-number: parse error");
}

TEST(ConfigNormalizeTest, EnvironmentEntries) {
  Config cfg;
  cfg.env_prefix = "QS";
  // Only entries that begin with "QS_" and contain '=' count; the name after the prefix is
  // lowercased with '_' turned into '-', and the value is everything after the first '='. So
  // "abc=def" stays whole, QSX_, lower-case, unprefixed and valueless entries are dropped, and
  // "QS_=empty" gives the empty name.
  std::vector<std::string> env = {"QS_API_TOKEN=abc=def", "QS_LOG_LEVEL=6", "QSX_MAX_CONN=100", "QS_NOVALUE",
                                  "qs_lower=1",           "QS_=empty",      "PATH=/bin",        "__QS_SUPERVISOR=1"};
  EXPECT_EQ(cfg.Normalize(env), (std::map<std::string, std::string>{
                                    {"api-token", "abc=def"}, {"log-level", "6"}, {"", "empty"}}));
}

struct Exits {
  std::vector<std::string> args;
  int code;
  std::string out;
};

TEST(ConfigExitTest, VersionAndHelpEndTheProcess) {
  ScopedEnv env;
  // Removed so that a prefix set on the machine cannot make Parse reach a parameter store before
  // it handles the exit options.
  env.Unset("QS_PARAMETER_STORE_PREFIX");
  for (const auto& [args, code, out] : std::vector<Exits>{
           {{"--version"}, 0, "qs-durid-odido version 1.9.178\n"},
           {{"-build-version"}, 0, "b42\n"},
           {{"--help-json"},
            0,
            R"({"name":"qs-durid-odido","version":"1.9.178","buildVersion":"b42","options":[{"name":"config-file","description":"Read configuration from this array of files","default":""},{"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},{"name":"help","description":"Show this usage message","default":"false"},{"name":"help-json","description":"Show this usage message as JSON","default":"false"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},{"name":"rate","description":"Rate \u003c1 \u0026 \u003e0","default":"0.5"},{"name":"version","description":"Show version and exit","default":"false"}]})"
            "\n"},
       }) {
    SCOPED_TRACE(args[0]);
    Capture o, e;
    Config cfg;
    cfg.name = "qs-durid-odido";
    cfg.version = "1.9.178";
    cfg.build_version = "b42";
    cfg.env_prefix = "QS";
    cfg.SetOutput(o.file(), e.file());
    cfg.SetExit([](int c) { throw ExitCalled{c}; });
    cfg.Init();
    double rate = 0.5;
    cfg.Add(&rate, "rate", "Rate <1 & >0");
    // Parse must end through the exit seam; if it returns at all, the test fails.
    try {
      (void)cfg.Parse(args);
      FAIL() << "Parse returned";
    } catch (const ExitCalled& x) {
      EXPECT_EQ(x.code, code);
    }
    EXPECT_EQ(o.Text(), out);
  }
}

// Usage text and JSON usage, byte for byte: padding to 30 columns, the overflow line, quoting,
// hidden and sensitive options, the HTML-safe escapes.
TEST(ConfigUsageTest, TextAndJson) {
  Capture o, e;
  Config cfg;
  cfg.name = "prog";
  cfg.version = "2";
  cfg.synopsis = "a test program";
  cfg.SetOutput(o.file(), e.file());
  cfg.Init();
  std::string token = "t0ken";
  std::string path = "/a/very/long/default/path";
  bool quiet = false;
  std::chrono::nanoseconds wait{std::chrono::seconds(90)};
  // The help text holds quotes, so the JSON below must escape them.
  cfg.Add(&token, "token", "Secret \"token\"");
  cfg.MarkSensitive("token");
  // The default is long enough that its description moves to the next line, indented to the
  // description column.
  cfg.Add(&path, "path", "Where <files> go");
  cfg.Add(&quiet, "quiet", "Say less");
  cfg.MarkHidden("quiet");
  // A 90-second duration is shown as "1m30s" in both the defaults and the current values.
  cfg.Add(&wait, "wait", "How long");
  // Changed after Add: the usage keeps the registered default text, while the current-value table
  // shows "/now".
  path = "/now";

  // Options come in name order, each description starts after padding to the description column,
  // and the table after the dashes masks the sensitive token as "<sensitive>".
  cfg.Usage(false);
  EXPECT_EQ(o.Text(),
            "prog is a test program\n"
            "\n"
            "  -config-file=\"\"              Read configuration from this array of files\n"
            "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be read from\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -path=\"/a/very/long/default/path\"\n                               Where <files> go\n"
            "  -token=\"t0ken\"               Secret \"token\"\n"
            "  -version=\"false\"             Show version and exit\n"
            "  -wait=\"1m30s\"                How long\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -config-file                 \"\"\n"
            "  -config-file-strict          \"true\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -path                        \"/now\"\n"
            "  -token                       \"<sensitive>\"\n"
            "  -version                     \"false\"\n"
            "  -wait                        \"1m30s\"\n");

  Capture o2, e2;
  cfg.SetOutput(o2.file(), e2.file());
  // With show_hidden, the framework's build-version and h appear, and so does the hidden quiet
  // option in the current-value table.
  cfg.Usage(true);
  const std::string all = o2.Text();
  EXPECT_NE(all.find("  -build-version=\"false\"       Show build version and exit\n"), std::string::npos);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  EXPECT_NE(all.find("  -quiet                       \"false\"\n"), std::string::npos);

  Capture o3, e3;
  cfg.SetOutput(o3.file(), e3.file());
  // With scopes and indentation, each option carries "hidden" or "public", so build-version, being
  // hidden, sorts first and is marked.
  cfg.UsageJSON(true, true);
  const std::string json = o3.Text();
  EXPECT_TRUE(json.starts_with("{\n"
                               "  \"name\": \"prog\",\n"
                               "  \"version\": \"2\",\n"
                               "  \"synopsis\": \"a test program\",\n"
                               "  \"buildVersion\": \"\",\n"
                               "  \"options\": [\n"
                               "    {\n"
                               "      \"name\": \"build-version\",\n"
                               "      \"description\": \"Show build version and exit\",\n"
                               "      \"default\": \"false\",\n"
                               "      \"scope\": \"hidden\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"name\": \"config-file\",\n"))
      << json;
  EXPECT_NE(json.find("      \"name\": \"path\",\n"
                      "      \"description\": \"Where \\u003cfiles\\u003e go\",\n"
                      "      \"default\": \"/a/very/long/default/path\",\n"
                      "      \"scope\": \"public\"\n"
                      "    },\n"),
            std::string::npos);
  EXPECT_TRUE(json.ends_with("      \"scope\": \"public\"\n"
                             "    }\n"
                             "  ]\n"
                             "}\n"));
  EXPECT_NE(json.find("\"description\": \"Secret \\\"token\\\"\""), std::string::npos);
}

}  // namespace
}  // namespace qs::config

namespace qs::config {
namespace {

// Keys come back in name order whatever their order in the document. Whole numbers, even 1e6,
// become plain decimal text, and the largest unsigned 64-bit value stays exact. Other numbers use
// exponent forms such as 1e-07, nested objects sort their keys, and null gives "<nil>".
TEST(DecodeConfigFileTest, ValueTexts) {
  auto r = DecodeConfigFile(
      R"({"s": "text", "t": true, "f": false, "i": 8388608, "n": -12, "big": 18446744073709551615,)"
      R"( "e": 1e6, "x": 1.5e300, "h": 0.5, "small": 1e-7, "z": null, "a": ["x", 2, [true]], "o": {"b": 1, "a": "y"}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, std::string>>{{"a", "[x 2 [true]]"},
                                                                  {"big", "18446744073709551615"},
                                                                  {"e", "1000000"},
                                                                  {"f", "false"},
                                                                  {"h", "0.5"},
                                                                  {"i", "8388608"},
                                                                  {"n", "-12"},
                                                                  {"o", "map[a:y b:1]"},
                                                                  {"s", "text"},
                                                                  {"small", "1e-07"},
                                                                  {"t", "true"},
                                                                  {"x", "1.5e+300"},
                                                                  {"z", "<nil>"}}));
  // A null document and an object holding only spaces and no keys both give an empty list rather
  // than an error.
  EXPECT_TRUE(DecodeConfigFile("null")->empty());
  EXPECT_TRUE(DecodeConfigFile(" {} ")->empty());
  EXPECT_EQ(DecodeConfigFile("").error().String(),
            "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
            "expected '[', '{', or a literal");
  EXPECT_EQ(DecodeConfigFile("\"x\"").error().String(), "invalid JSON: string is not an object");
  // An exponent too large to represent is an error that quotes the number's text, and no value is
  // passed to the option.
  EXPECT_EQ(DecodeConfigFile(R"({"capture-buflen": 8E496117})").error().String(),
            "invalid JSON: number overflow parsing '8E496117'");
  // One hundred nested arrays under "k" go past the allowed depth, and the error names the key
  // whose value nests too deeply.
  std::string deep = "{\"k\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(DecodeConfigFile(deep).error().String(), "invalid JSON: the value of \"k\" nests too deeply");
}

}  // namespace
}  // namespace qs::config
