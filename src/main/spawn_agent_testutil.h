// Starts the built agent for the program tests: a clean environment (the caller's QS_ options,
// supervisor marker and certificate overrides removed, env added), standard output to out
// (-1: /dev/null) and standard error to the file err.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/child/child.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qs::testing {

inline pid_t SpawnAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::filesystem::path& err, int out = -1) {
  std::vector<std::string> argv = {QS_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("QS_") || v.starts_with("__QS_SUPERVISOR=") || v.starts_with("SSL_CERT_")) continue;
    envs.emplace_back(v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs the agent to its end: its exit status (128+N after signal N), or -1 when it had to be
// killed at the time-out.
inline int RunAgentToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& err, std::chrono::milliseconds timeout) {
  core::testing::Child agent(SpawnAgent(args, env, err), err);
  return agent.Wait(timeout);
}

}  // namespace qs::testing
