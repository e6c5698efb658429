#include "proxy_standin.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qs::tools {

ProxyStandin::ProxyStandin(Options opts) {
  char tmpl[] = "/tmp/proxy_standin.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("proxy standin: mkdtemp failed");
  dir_ = tmpl;
  const auto port_file = dir_ / "port";
  std::vector<std::string> argv = {"/usr/bin/python3", QS_PROXY_STANDIN_SCRIPT, "--kind", opts.kind,
                                   "--log", (dir_ / "connections.jsonl").string(), "--port-file", port_file.string()};
  if (!opts.user.empty()) argv.insert(argv.end(), {"--user", opts.user, "--password", opts.password});
  if (opts.refuse) argv.push_back("--refuse");
  child_ = std::make_unique<core::testing::Child>(argv, dir_ / "out.txt");
  for (int i = 0; i < 200; ++i) {
    const std::string p = core::testing::ReadFile(port_file);
    if (!p.empty()) {
      port_ = std::stoi(p);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("proxy standin: did not start: " + child_->Output());
}

ProxyStandin::~ProxyStandin() {
  child_->Signal(SIGTERM);
  (void)child_->Wait(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> ProxyStandin::Connections() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(core::testing::ReadFile(dir_ / "connections.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace qs::tools
