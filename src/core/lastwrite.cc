#include "core/lastwrite.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qs::core {
namespace {

struct Entry {
  std::string name;
  std::function<void()> flush;
  bool started = false;
  bool done = false;
};

// Never destroyed: a way out may run while static destructors do.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
};

Registry& Global() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

LastWrite::LastWrite(std::string name, std::function<void()> flush) {
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  id_ = r.next++;
  r.entries.emplace(id_, std::make_shared<Entry>(Entry{std::move(name), std::move(flush)}));
}

LastWrite& LastWrite::operator=(LastWrite&& o) noexcept {
  if (this != &o) {
    Release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void LastWrite::Release() {
  if (id_ == 0) return;
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  r.entries.erase(id_);
  id_ = 0;
}

std::vector<std::string> RunLastWrites(Duration bound) {
  const TimePoint deadline = DeadlineAfter(bound);
  Registry& r = Global();
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lk(r.mu);
    for (auto& [id, e] : r.entries) {
      if (e->started) {
        if (!e->done) running.push_back(e);
        continue;
      }
      e->started = true;
      running.push_back(e);
      try {
        // Detached: a flush blocked on its output must not hold the way out.
        std::thread([e] {
          try {
            e->flush();
          } catch (...) {
            // The process is on its way out; a failed flush has nothing left to tell.
          }
          Registry& reg = Global();
          std::lock_guard done_lk(reg.mu);
          e->done = true;
          reg.cv.notify_all();
        }).detach();
      } catch (...) {
        e->done = true;  // no thread to be had: go on without this flush
      }
    }
  }
  std::unique_lock lk(r.mu);
  r.cv.wait_until(lk, deadline, [&] {
    for (const auto& e : running) {
      if (!e->done) return false;
    }
    return true;
  });
  std::vector<std::string> left;
  for (const auto& e : running) {
    if (!e->done) left.push_back(e->name);
  }
  return left;
}

void ExitAfter(int status, Duration d) {
  try {
    std::thread([status, d] {
      std::this_thread::sleep_for(d);
      std::_Exit(status);
    }).detach();
  } catch (...) {
    // No thread to be had: the caller's own exit still happens unless its writes block.
  }
}

}  // namespace qs::core
