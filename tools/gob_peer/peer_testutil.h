// Tests that talk to the Go peer (tools/gob_peer) build it offline into the build tree, once per
// test binary, and read what it printed: one JSON object a line.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/child/child.h"

namespace qs::tools::gob_peer {

// The peer's binary, built on first use; "" when the build failed (the failure is reported).
inline std::string Binary() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path out = fs::path(QS_BINARY_DIR) / "tools" / "gob_peer";
    fs::create_directories(out);
    const fs::path bin = out / "gob_peer";
    // A temporary name per process, so that test binaries building side by side never run half a file.
    const fs::path tmp = out / ("gob_peer." + std::to_string(::getpid()));
    const std::string cmd = "cd '" + std::string(QS_SOURCE_DIR) + "/tools/gob_peer' && GOCACHE='" + (out / "gocache").string() +
                            "' GOPATH='" + (out / "gopath").string() + "' GOPROXY=off GOFLAGS= GO111MODULE=on go build -o '" +
                            tmp.string() + "' . && mv -f '" + tmp.string() + "' '" + bin.string() + "'";
    core::testing::Child build({"sh", "-c", cmd}, out / "build.log");
    if (build.Wait(std::chrono::seconds(180)) != 0) {
      ADD_FAILURE() << "building the Go peer failed: " << core::testing::ReadFile(out / "build.log");
      return std::string();
    }
    return bin.string();
  }();
  return path;
}

// Every JSON line the peer printed so far.
inline std::vector<nlohmann::json> Lines(const std::filesystem::path& out) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

}  // namespace qs::tools::gob_peer
