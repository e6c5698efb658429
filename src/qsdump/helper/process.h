// The capture helper as a child process: started from the checked executable's descriptor
// without a shell, stopped and awaited through a pidfd so that a process id the system has
// reused for someone else is never signalled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "qsdump/helper/exe.h"

namespace qs::qsdump::helper {

class Process {
 public:
  // Starts exe with args (argv[1]...; argv[0] is the checked path) with stdout_fd as its standard
  // output, stderr_fd as its standard error, standard input from /dev/null and this process's
  // environment. Every other
  // descriptor stays behind (they are all close-on-exec). The error is the reason the program
  // could not be started (the errno text of the failed step).
  static std::expected<std::shared_ptr<Process>, core::Error> Start(const CheckedExe& exe,
                                                                     const std::vector<std::string>& args,
                                                                     int stdout_fd, int stderr_fd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Kills the process (SIGKILL through the pidfd); does nothing once it has been awaited.
  void Kill();
  // Waits for the end and reaps the process. "<nil>" for exit status 0, else "exit status N" or
  // "signal: <name>". Called once, from one task.
  std::string Wait();

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
  std::atomic<bool> reaped_{false};
};

}  // namespace qs::qsdump::helper
