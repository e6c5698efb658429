#include "core/task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qs::core {
namespace internal {

struct TaskState {
  std::string name;
  uint64_t id = 0;
  Signal done;
  std::mutex join_mu;
  std::thread thread;

  ~TaskState() {
    if (!thread.joinable()) return;
    // The last reference went away on the task's own thread: nobody is left to join it.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();  // the task has already let go of its state, so it is ending
    }
  }
};

}  // namespace internal

namespace {

using internal::TaskState;

// Process-wide task bookkeeping. Never destroyed: a task may still be ending while the process
// runs its exit handlers.
struct Registry {
  std::mutex mu;
  Boundary boundary;                              // guarded by mu
  std::map<uint64_t, const std::string*> live;    // guarded by mu
  uint64_t next_id = 1;                           // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

thread_local const std::string* t_current_name = nullptr;

Boundary ProcessBoundary() {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  return r.boundary;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;  // a profiling signal, say
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs fn until it returns or a failure is contained; crashes on an unrecovered one.
template <typename Fn>
void RunUnderBoundary(std::string_view name, const Boundary& own, Fn& fn) {
  for (;;) {
    Failure failure;
    try {
      fn();
      return;
    } catch (...) {
      failure = CurrentFailure(name);
    }
    // Outside the catch block, so the boundary may take its time (back off, log) without
    // holding the exception in flight.
    const Boundary b = own ? own : ProcessBoundary();
    if (!b) Crash(failure);
    Recovery r = Recovery::kEnd;
    try {
      r = b(failure);
    } catch (...) {
      Crash(CurrentFailure(name));
    }
    if (r == Recovery::kEnd) return;
  }
}

void SetThreadName(const std::string& name) {
  char buf[16];  // the kernel keeps 15 characters
  const size_t n = name.copy(buf, sizeof(buf) - 1);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace

void SetTaskBoundary(Boundary b) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  r.boundary = std::move(b);
}

void Crash(const Failure& f) {
  std::string text = "panic: " + f.what + "\n\ntask " + (f.task.empty() ? std::string("?") : f.task) + ":\n" +
                     f.stack + "\n";
  WriteAll(STDERR_FILENO, text);
  ::_exit(2);
}

const std::string& Task::Name() const {
  static const std::string empty;
  return s_ ? s_->name : empty;
}

uint64_t Task::Id() const { return s_ ? s_->id : 0; }

Signal Task::Done() const {
  if (s_) return s_->done;
  Signal raised;  // an invalid handle refers to no running task
  raised.Close();
  return raised;
}

void Task::Join() const {
  if (!s_) return;
  std::lock_guard lk(s_->join_mu);
  if (!s_->thread.joinable()) return;
  if (s_->thread.get_id() == std::this_thread::get_id()) return;
  s_->thread.join();
}

Task Go(std::string name, std::move_only_function<void()> fn) { return Go(std::move(name), Boundary(), std::move(fn)); }

Task Go(std::string name, Boundary boundary, std::move_only_function<void()> fn) {
  auto s = std::make_shared<TaskState>();
  s->name = std::move(name);
  Registry& reg = Reg();
  {
    std::lock_guard lk(reg.mu);
    s->id = reg.next_id++;
    reg.live.emplace(s->id, &s->name);
  }
  auto body = [s, boundary = std::move(boundary), fn = std::move(fn)]() mutable {
    t_current_name = &s->name;
    SetThreadName(s->name);
    RunUnderBoundary(s->name, boundary, fn);
    // Whatever the task captured goes now, before it is reported done.
    fn = nullptr;
    {
      Registry& r = Reg();
      std::lock_guard lk(r.mu);
      r.live.erase(s->id);
    }
    s->done.Close();
    t_current_name = nullptr;
  };
  try {
    // join_mu orders this assignment before any Join through another handle.
    std::lock_guard lk(s->join_mu);
    s->thread = std::thread(std::move(body));
  } catch (...) {
    std::lock_guard lk(reg.mu);
    reg.live.erase(s->id);
    throw;
  }
  Task t;
  t.s_ = std::move(s);
  return t;
}

void RunContained(std::string_view name, const Boundary& boundary, const std::function<void()>& fn) {
  const std::string* saved = t_current_name;
  const std::string n(name);
  if (saved == nullptr) t_current_name = &n;
  RunUnderBoundary(name, boundary, fn);
  t_current_name = saved;
}

std::string_view CurrentTaskName() { return t_current_name ? std::string_view(*t_current_name) : std::string_view(); }

std::vector<std::string> LiveTasks() {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  std::vector<std::string> out;
  out.reserve(r.live.size());
  for (const auto& [id, name] : r.live) out.push_back(*name);
  return out;
}

size_t LiveTaskCount() {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  return r.live.size();
}

}  // namespace qs::core
