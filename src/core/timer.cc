#include "core/timer.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/panic.h"

namespace qs::core {
namespace internal {

inline constexpr size_t kNotQueued = static_cast<size_t>(-1);

struct TimerEntry {
  TimePoint when{};
  Duration period{0};  // > 0: a ticker
  Queue<WallTime> ch;
  std::function<void()> fn;
  size_t heap_index = kNotQueued;  // guarded by the service mutex
  std::atomic<uint64_t> dropped{0};
};

namespace {

// One thread serving every timer of the process from a binary min-heap of expiry times.
// Expiries are delivered with a non-blocking put under the service mutex, which is why
// Stop/Reset can promise that no stale expiry survives them. The lock order is service mutex,
// then queue mutex; queues never call back into the service.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: tasks still running while the process exits may touch it. Its thread is
    // stopped and joined by an exit handler instead.
    static TimerService* s = new TimerService();
    return *s;
  }

  void Schedule(const std::shared_ptr<TimerEntry>& e, TimePoint when) {
    std::lock_guard lk(mu_);
    StartLocked();
    if (e->heap_index != kNotQueued) RemoveLocked(e.get());
    e->when = when;
    PushLocked(e);
    if (e->heap_index == 0) cv_.notify_one();
  }

  // True when the entry was pending. Discards an expiry not yet taken.
  bool Cancel(TimerEntry* e) {
    std::lock_guard lk(mu_);
    const bool pending = e->heap_index != kNotQueued;
    if (pending) RemoveLocked(e);
    if (e->ch) (void)e->ch.TryGet();
    return pending;
  }

  // Cancel + Schedule as one step, so no expiry slips in between.
  bool Rearm(const std::shared_ptr<TimerEntry>& e, TimePoint when, Duration period) {
    std::lock_guard lk(mu_);
    StartLocked();
    const bool pending = e->heap_index != kNotQueued;
    if (pending) RemoveLocked(e.get());
    if (e->ch) (void)e->ch.TryGet();
    e->period = period;
    e->when = when;
    PushLocked(e);
    if (e->heap_index == 0) cv_.notify_one();
    return pending;
  }

 private:
  TimerService() = default;

  static void ShutdownAtExit() { Get().Shutdown(); }

  void Shutdown() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // exit() called from a timer callback
    } else {
      t.join();
    }
  }

  void StartLocked() {
    if (started_ || stopping_) return;
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
    std::atexit(&TimerService::ShutdownAtExit);
  }

  void Loop() {
    std::vector<std::function<void()>> calls;
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const TimePoint now = Clock::now();
      // A copy: the entry may be stopped and freed while we wait.
      const TimePoint next = heap_[0]->when;
      if (now < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      const WallTime wall = WallClock::now();
      while (!heap_.empty() && heap_[0]->when <= now) {
        std::shared_ptr<TimerEntry> e = heap_[0];
        RemoveLocked(e.get());
        if (e->ch && e->ch.TryPut(WallTime(wall)) == QueueStatus::kFull) {
          e->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        if (e->fn) calls.push_back(e->fn);
        if (e->period > Duration::zero()) {
          // Keep the phase; periods missed while the thread was late are skipped, not bunched.
          const auto late = now - e->when;
          e->when += e->period * (1 + late / e->period);
          PushLocked(e);
        }
      }
      if (!calls.empty()) {
        lk.unlock();
        for (auto& fn : calls) fn();
        calls.clear();
        lk.lock();
      }
    }
  }

  // Binary heap keyed by `when`, each entry knowing its index so it can be removed in O(log n).
  bool Less(size_t a, size_t b) const { return heap_[a]->when < heap_[b]->when; }
  void Swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heap_index = a;
    heap_[b]->heap_index = b;
  }
  void Up(size_t i) {
    while (i > 0 && Less(i, (i - 1) / 2)) {
      Swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t m = i;
      const size_t l = 2 * i + 1;
      const size_t r = l + 1;
      if (l < heap_.size() && Less(l, m)) m = l;
      if (r < heap_.size() && Less(r, m)) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }
  void PushLocked(const std::shared_ptr<TimerEntry>& e) {
    heap_.push_back(e);
    e->heap_index = heap_.size() - 1;
    Up(e->heap_index);
  }
  void RemoveLocked(TimerEntry* e) {
    const size_t i = e->heap_index;
    const size_t last = heap_.size() - 1;
    if (i != last) Swap(i, last);
    std::shared_ptr<TimerEntry> keep = std::move(heap_.back());  // e may be owned only by the heap
    heap_.pop_back();
    e->heap_index = kNotQueued;
    if (i != last) {
      Down(i);
      Up(i);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TimerEntry>> heap_;
  std::thread thread_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace
}  // namespace internal

using internal::TimerEntry;
using internal::TimerService;

Queue<WallTime> After(Duration d) {
  auto e = std::make_shared<TimerEntry>();
  e->ch = Queue<WallTime>(1);
  Queue<WallTime> ch = e->ch;
  TimerService::Get().Schedule(e, DeadlineAfter(d));
  return ch;
}

Timer::Timer(Duration d) : e_(std::make_shared<TimerEntry>()) {
  e_->ch = Queue<WallTime>(1);
  TimerService::Get().Schedule(e_, DeadlineAfter(d));
}

const Queue<WallTime>& Timer::C() const {
  static const Queue<WallTime> nil;
  return e_ ? e_->ch : nil;
}

bool Timer::Stop() const { return e_ && TimerService::Get().Cancel(e_.get()); }

bool Timer::Reset(Duration d) const {
  if (!e_) throw Panic("Reset of an inactive Timer");
  return TimerService::Get().Rearm(e_, DeadlineAfter(d), Duration::zero());
}

Timer AfterFunc(Duration d, std::function<void()> fn) {
  Timer t;
  t.e_ = std::make_shared<TimerEntry>();
  t.e_->fn = std::move(fn);
  TimerService::Get().Schedule(t.e_, DeadlineAfter(d));
  return t;
}

Ticker::Ticker(Duration period) {
  if (period <= Duration::zero()) throw Panic("non-positive interval for Ticker");
  e_ = std::make_shared<TimerEntry>();
  e_->ch = Queue<WallTime>(1);
  e_->period = period;
  TimerService::Get().Schedule(e_, DeadlineAfter(period));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    e_ = std::move(other.e_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

const Queue<WallTime>& Ticker::C() const {
  static const Queue<WallTime> nil;
  return e_ ? e_->ch : nil;
}

void Ticker::Stop() const {
  if (e_) TimerService::Get().Cancel(e_.get());
}

void Ticker::Reset(Duration period) const {
  if (period <= Duration::zero()) throw Panic("non-positive interval for Ticker.Reset");
  if (!e_) throw Panic("Reset of an inactive Ticker");
  TimerService::Get().Rearm(e_, DeadlineAfter(period), period);
}

uint64_t Ticker::Dropped() const { return e_ ? e_->dropped.load(std::memory_order_relaxed) : 0; }

}  // namespace qs::core
