// Tests that start real programs (server stand-ins, drivers, the agent itself) need the same few
// things: a free loopback port, a child whose output lands in a file, and a bounded wait for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qs::core::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t FreePort();

// The whole file, "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// One HTTP/1.0 request (method and path) to 127.0.0.1:port; the whole answer, headers included,
// "" when nothing listens.
std::string HttpExchange(std::uint16_t port, const std::string& method, const std::string& path);

// Polls the file until it contains text; false at the deadline.
bool AwaitText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);

// Polls the file every 200 ms until its line count is non-zero and unchanged since the last look
// (a writer that has gone quiet), at most 50 times; the last count.
std::size_t AwaitSettledLines(const std::filesystem::path& file);

// A child process, killed with SIGKILL and reaped on destruction if it has not been waited for.
class Child {
 public:
  // Runs argv (looked up on PATH) with standard output to out and standard error to err (to out
  // as well when err is empty).
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err = {});
  // Takes over a process started elsewhere whose standard error goes to err.
  Child(pid_t pid, std::filesystem::path err);
  static Child Spawn(const std::vector<std::string>& argv, const std::filesystem::path& out,
                     const std::filesystem::path& err) {
    return Child(argv, out, err);
  }
  Child(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child();

  // The exit status (128+N after signal N); -1 when it has not ended within limit.
  int Wait(std::chrono::milliseconds limit);
  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }

  std::string Output() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return AwaitText(out_, text, limit);
  }
  bool Await(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) const {
    return AwaitText(file, text, limit);
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace qs::core::testing
