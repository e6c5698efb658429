#include "qsdump/helper/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format/format.h"

namespace qs::qsdump::helper {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: return format::Sprintf("signal %d", sig);
  }
}

// In the child between fork and exec: only async-signal-safe calls. Reports errno on report_fd
// when the program cannot be started.
[[noreturn]] void Child(int exe_fd, char* const argv[], int stdout_fd, int stderr_fd, int report_fd) {
  int err = 0;
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0) {
    err = errno;
  } else {
    ::syscall(SYS_execveat, exe_fd, "", argv, environ, AT_EMPTY_PATH);
    err = errno;
    if (err == ENOENT) {
      // A script: its interpreter opens it again through /dev/fd, which needs the descriptor to
      // survive the exec (in this child only).
      ::fcntl(exe_fd, F_SETFD, 0);
      ::syscall(SYS_execveat, exe_fd, "", argv, environ, AT_EMPTY_PATH);
      err = errno;
    }
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<std::shared_ptr<Process>, core::Error> Process::Start(const CheckedExe& exe,
                                                                    const std::vector<std::string>& args,
                                                                    int stdout_fd, int stderr_fd) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(exe.Path());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Tells the parent why an exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(core::Error(std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(core::Error(std::strerror(err)));
  }
  if (pid == 0) Child(exe.Fd(), argv.data(), stdout_fd, stderr_fd, report[1]);
  ::close(report[1]);
  // The child is not reaped before Wait, so its id cannot be reused before the pidfd holds it.
  const int pidfd = PidfdOpen(pid);
  std::shared_ptr<Process> p(new Process(pid, pidfd));
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    (void)p->Wait();
    return std::unexpected(core::Error(std::strerror(child_err)));
  }
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);  // not yet reaped: still ours
    (void)p->Wait();
    return std::unexpected(core::Error(format::Sprintf("pidfd_open: %s", std::strerror(err))));
  }
  return p;
}

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::Kill() {
  if (reaped_.load() || pidfd_ < 0) return;
  PidfdSendSignal(pidfd_, SIGKILL);
}

std::string Process::Wait() {
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  reaped_.store(true);
  if (rc != 0) return format::Sprintf("wait: %s", std::strerror(errno));
  if (info.si_code == CLD_EXITED) {
    return info.si_status == 0 ? std::string("<nil>") : format::Sprintf("exit status %d", info.si_status);
  }
  return "signal: " + SignalName(info.si_status);
}

}  // namespace qs::qsdump::helper
