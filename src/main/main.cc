// qs-durid-odido: passively measures the queries a MongoDB server runs from its TCP traffic.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "common/fatal.h"
#include "log/log.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/snifferagent.h"
#include "snifferagent/startup.h"
#include "sys/ps/ps.h"

namespace {

using namespace qs;

void Main(int argc, char** argv) {
  // configInit: options parsed and validated, logging set up; any failure ends the process.
  const snifferagent::StartupResult startup = snifferagent::ConfigInit(argc, argv);

  // cleanBindings: MongoDB's HTTP status ports are not captured.
  snifferagent::opts::Options& o = snifferagent::opts::Mutable();
  auto binding = sys::ps::CleanBindings(o.binding);
  if (!binding) log::Fatalf("%s", binding.error());
  o.binding = *binding;

  const snifferagent::CaptureSummary summary = snifferagent::RunSnifferAgent(
      {.dump_file = o.dump_file, .binding = o.binding, .binding_as_written = startup.binding_as_written});
  // Only a capture file has a summary worth printing; a live capture ends by restart.
  if (!o.dump_file.empty()) {
    std::fputs(summary.Text().c_str(), stdout);
    std::fflush(stdout);
  }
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
