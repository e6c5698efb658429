// qs-durid-odido: passively measures the queries a MongoDB server runs from its TCP traffic.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"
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

// Reads the options this program acts on so far, in the option syntax of the agent ("-name" or
// "--name", the value after "=" or as the next argument; parsing stops at the first argument
// that is not an option, or after "--"). The full option table replaces this function.
std::expected<CommandLine, std::string> ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg, value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected(format::Sprintf("bad flag syntax: %s", argv[i]));
    std::string* target = nullptr;
    if (name == "dump-file") target = &cl.dump_file;
    if (name == "binding") target = &cl.binding;
    if (name == "log-type") target = &cl.log_type;
    std::string level_text;
    if (name == "log-level") target = &level_text;
    if (target == nullptr) return std::unexpected(format::Sprintf("flag provided but not defined: -%s", name));
    if (!has_value) {
      if (i + 1 >= argc) return std::unexpected(format::Sprintf("flag needs an argument: -%s", name));
      value = argv[++i];
    }
    *target = std::string(value);
    if (name == "log-level") {
      char* end = nullptr;
      const long level = std::strtol(level_text.c_str(), &end, 0);
      if (level_text.empty() || *end != '\0') {
        return std::unexpected(format::Sprintf("invalid value %q for flag -%s: parse error", level_text, name));
      }
      cl.log_level = static_cast<log::LogLevel>(level);
    }
  }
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
  if (cl->binding.empty()) log::Fatalf("binding flag required.");

  // cleanBindings: MongoDB's HTTP status ports are not captured.
  auto binding = sys::ps::CleanBindings(cl->binding);
  if (!binding) log::Fatalf("%s", binding.error());

  const snifferagent::CaptureSummary summary = snifferagent::RunSnifferAgent({cl->dump_file, *binding});
  std::fputs(summary.Text().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qs::common::CatchPanic([&] { Main(argc, argv); });
  return 0;
}
