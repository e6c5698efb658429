// qs-durid-odido: passively measures the queries a MongoDB server runs from its TCP traffic.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"
#include "snifferagent/analytics_setup.h"
#include "snifferagent/derived.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/privilege.h"
#include "snifferagent/snifferagent.h"
#include "sys/ps/ps.h"

namespace {

using namespace qs;

struct CommandLine {
  std::string dump_file;
  std::string binding;
  std::string log_type = "file";
  log::LogLevel log_level = log::kInfo;
};

// Fills the agent's option table from every source (command line, QS_ environment,
// configuration files, parameter store) and returns what this program acts on so far.
std::expected<CommandLine, std::string> ParseCommandLine(int argc, char** argv) {
  if (auto r = snifferagent::opts::RegisterAndParse(argc, argv); !r) return std::unexpected(r.error().String());
  const snifferagent::opts::Options& o = snifferagent::opts::Get();
  CommandLine cl;
  cl.dump_file = o.dump_file;
  cl.binding = o.binding;
  cl.log_type = o.log_type;
  cl.log_level = static_cast<log::LogLevel>(std::clamp<int64_t>(o.log_level, log::kDisabled, log::kSource));
  return cl;
}

void Main(int argc, char** argv) {
  auto cl = ParseCommandLine(argc, argv);
  if (!cl) {
    std::fprintf(stderr, "%s\nUsage of %s: --dump-file FILE --binding ADDR:PORT [--log-type stderr|file] [--log-level N]\n",
                 cl.error().c_str(), std::string(common::Name).c_str());
    std::exit(2);
  }
  log::SetLevel(cl->log_level);
  if (cl->log_type == "file") {
    const std::string path = format::Sprintf("/var/log/quillstream/%s_%d.log", common::Name, 0);
    if (auto r = log::UseLogfile(path, log::Options{50'000'000, 5}); !r) log::Fatalf("%s", r.error());
  } else if (cl->log_type == "syslog") {
    log::Fatalf("syslog unsupported");
  } else if (cl->log_type != "stderr") {
    log::Fatalf("illegal value for --log-type:%s", cl->log_type);
  }
  log::SetLevel(cl->log_level);
  snifferagent::CheckCapturePrivilege(snifferagent::opts::Mutable());
  if (cl->binding.empty()) log::Fatalf("binding flag required.");

  // cleanBindings: MongoDB's HTTP status ports are not captured.
  auto binding = sys::ps::CleanBindings(cl->binding);
  if (!binding) log::Fatalf("%s", binding.error());

  snifferagent::ApplyDerivedSettings(snifferagent::opts::Mutable());
  snifferagent::ConfigureAnalytics(snifferagent::opts::Get());

  const snifferagent::CaptureSummary summary =
      snifferagent::RunSnifferAgent({.dump_file = cl->dump_file, .binding = *binding, .binding_as_written = cl->binding});
  std::fputs(summary.Text().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must show up as a write error of that output, reported and fatal,
  // not as a silent death of the whole agent by signal.
  std::signal(SIGPIPE, SIG_IGN);
  qs::common::CatchPanic([&] { Main(argc, argv); });
  // Tasks such as the signal handler are still running: leave without running exit handlers
  // under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
