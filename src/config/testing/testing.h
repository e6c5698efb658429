// Helpers for tests that drive a configuration: its output captured in memory and its process
// end turned into an exception the test can catch.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qs::config::testing {

// An in-memory FILE* for Config::SetOutput; Text() is what was written so far.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// Thrown by the exit function tests install with SetExit([](int c) { throw ExitCalled{c}; }).
struct ExitCalled {
  int code;
};

}  // namespace qs::config::testing
