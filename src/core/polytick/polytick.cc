#include "core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "format/format.h"

namespace qs::core::polytick {
namespace {

// Delivery history of the last ticks offered, newest in bit 0.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;

  // Every one of the 32 bits counts, however few ticks were recorded.
  int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
};

// One subscription's state; every field is guarded by the owning ticker's lock.
struct Record {
  explicit Record(std::string n) : name(std::move(n)) {}

  Queue<WallTime> ch{1};
  std::string name;
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int period = 1;
  int ticks_to_skip = 0;
  int min_success_pct = 0;
  MovingAverage success_pct;

  void CloseCh() {
    if (ch_closed) return;
    ch_closed = true;
    ch.Close();
  }
};

class TickerImpl;

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::shared_ptr<Record> rec)
      : owner_(std::move(owner)), rec_(std::move(rec)) {}

  Queue<WallTime> C() override;
  std::string Name() const override { return rec_->name; }
  void Unsubscribe() override;
  void Nuke() override;
  void NukeOnDroppedRate(int min_success_pct) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int period, int skip) override;

 private:
  std::shared_ptr<TickerImpl> owner_;
  std::shared_ptr<Record> rec_;
};

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(Duration interval, Duration offset, wallclock::Clock& clock)
      : interval_(interval), offset_(offset), clock_(clock) {}

  void Start() {
    Go("polytick.ticker", [self = shared_from_this()] { self->Run(); });
  }

  std::shared_ptr<Subscriber> Subscribe(std::string_view name) override { return Add(name, false); }
  std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) override { return Add(name, true); }

  void Stop() override {
    std::lock_guard lk(mu_);
    if (stop_ch_closed_) return;
    stop_ch_closed_ = true;
    stop_ch_.Close();
    MaybeFinishLocked();
  }

  Signal FinishCh() override {
    std::lock_guard lk(mu_);
    return finish_ch_;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard lk(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, rec] : subscribers_) out[name] = rec->dropped;
    out["ticker"] = dropped_;
    return out;
  }

  std::string String() override {
    std::lock_guard lk(mu_);
    std::string subs;
    // The registry is ordered by name already.
    for (const auto& [name, rec] : subscribers_) {
      if (!subs.empty()) subs += ',';
      format::Appendf(subs, "%s(chClosed:%v)", name, rec->ch_closed);
    }
    return format::Sprintf("polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", subs,
                           stop_ch_closed_, finish_ch_closed_, dropped_);
  }

  int64_t Dropped() override {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  bool IsSubscribed(std::string_view name) override {
    std::lock_guard lk(mu_);
    return subscribers_.contains(name);
  }
  Signal StopCh() override { return stop_ch_; }
  Signal Ended() override { return ended_; }
  bool Stopped() override {
    std::lock_guard lk(mu_);
    return stop_ch_closed_;
  }

  // Subscriber operations, under this ticker's lock.
  Queue<WallTime> Started(Record& r) {
    std::lock_guard lk(mu_);
    r.started = true;
    return r.ch;
  }

  void Unsubscribe(const std::shared_ptr<Record>& r) {
    std::lock_guard lk(mu_);
    if (!r->unsubscribed) {
      r->unsubscribed = true;
      // The name may meanwhile belong to a newer subscription, which must keep its ticks.
      if (auto it = subscribers_.find(r->name); it != subscribers_.end() && it->second == r) subscribers_.erase(it);
    }
    r->CloseCh();
    MaybeFinishLocked();
  }

  void Nuke(Record& r) {
    std::lock_guard lk(mu_);
    r.CloseCh();
  }
  void NukeOnDroppedRate(Record& r, int min_success_pct) {
    std::lock_guard lk(mu_);
    r.min_success_pct = std::clamp(min_success_pct, 0, 100);
    r.success_pct = MovingAverage{};
  }
  bool NukedByDroppedRate(const Record& r) {
    std::lock_guard lk(mu_);
    return r.nuked_by_lost_ticks;
  }
  void SetPeriod(Record& r, int period, int skip) {
    std::lock_guard lk(mu_);
    r.period = std::max(period, 1);
    r.ticks_to_skip = std::max(skip, 0);
  }

 private:
  std::shared_ptr<Subscriber> Add(std::string_view name, bool dry) {
    auto rec = std::make_shared<Record>(std::string(name));
    {
      std::lock_guard lk(mu_);
      if (auto it = subscribers_.find(name); it != subscribers_.end()) {
        Record& old = *it->second;
        rec->dropped = old.dropped;
        // The old record no longer owns the name, whether or not its queue was still open.
        old.CloseCh();
        old.unsubscribed = true;
      }
      if (stop_ch_closed_ || dry) rec->CloseCh();
      subscribers_.insert_or_assign(std::string(name), rec);
    }
    return std::make_shared<SubscriberImpl>(shared_from_this(), std::move(rec));
  }

  void MaybeFinishLocked() {
    if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
      finish_ch_closed_ = true;
      finish_ch_.Close();
    }
  }

  // Waits until the clock has reached the deadline; false when stopped first.
  bool WaitUntil(WallTime& deadline) {
    for (;;) {
      if (stop_ch_.IsClosed()) return false;
      const WallTime now = clock_.Now();
      if (now >= deadline) return true;
      // A wall clock stepped back by more than a couple of intervals would otherwise hold every
      // periodic task until it caught up; start again from the current time, in the same phase.
      if (deadline - now > 2 * interval_ + std::max(offset_, Duration::zero())) {
        const Duration ahead = (deadline - now) % interval_;
        deadline = now + (ahead == Duration::zero() ? interval_ : ahead);
      }
      if (Select(Recv(stop_ch_), Recv(clock_.At(deadline))) == 0) return false;
    }
  }

  void Run() {
    const Duration iv = interval_;
    const WallTime start = clock_.Now();
    WallTime deadline;
    if (offset_ >= Duration::zero()) {
      const Duration since_epoch = std::chrono::duration_cast<Duration>(start.time_since_epoch());
      Duration rem = since_epoch % iv;
      if (rem < Duration::zero()) rem += iv;
      Duration sleep = Duration::zero();
      if (rem != offset_) sleep = rem < offset_ ? offset_ - rem : offset_ + iv - rem;
      deadline = start + sleep;
    } else {
      deadline = start + iv;
    }
    // Deadlines are taken from the wall clock, not from a monotonic period: a monotonic timer
    // drifts against wall-clock seconds and, near a boundary, two ticks could fall into the same
    // second and stamp their samples alike.
    while (WaitUntil(deadline)) {
      WallTime now = clock_.Now();
      // After a stall the missed deadlines are passed over; the tick carries the latest one.
      if (now - deadline >= iv) deadline += ((now - deadline) / iv) * iv;
      Dispatch(deadline);
      deadline += iv;
    }
    {
      std::lock_guard lk(mu_);
      for (auto& [name, rec] : subscribers_) rec->CloseCh();
    }
    ended_.Close();
  }

  void Dispatch(WallTime t) {
    std::lock_guard lk(mu_);
    if (stop_ch_closed_) return;
    for (auto& [name, rp] : subscribers_) {
      Record& r = *rp;
      if (!r.started || r.ch_closed) continue;
      if (r.ticks_to_skip > 0) {
        --r.ticks_to_skip;
        continue;
      }
      r.ticks_to_skip = r.period - 1;
      if (r.ch.TryGet().has_value()) {
        ++r.dropped;
        ++dropped_;
        if (r.min_success_pct > 0 && !r.last_tick_lost) {
          r.last_tick_lost = true;
          MovingAverage& m = r.success_pct;
          m.val <<= 1;
          if (m.samples < 31) {
            ++m.samples;
          } else if (m.PercentSuccess() < r.min_success_pct) {
            r.nuked_by_lost_ticks = true;
            r.CloseCh();
            continue;
          }
        }
      } else if (r.min_success_pct > 0) {
        r.last_tick_lost = false;
        MovingAverage& m = r.success_pct;
        m.val = m.val * 2 + 1;
        if (m.samples < 31) ++m.samples;
      }
      (void)r.ch.TryPut(t);
    }
  }

  const Duration interval_;
  const Duration offset_;
  wallclock::Clock& clock_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>, std::less<>> subscribers_;
  Signal stop_ch_;
  Signal finish_ch_;
  Signal ended_;
  bool stop_ch_closed_ = false;
  bool finish_ch_closed_ = false;
  int64_t dropped_ = 0;
};

Queue<WallTime> SubscriberImpl::C() { return owner_->Started(*rec_); }
void SubscriberImpl::Unsubscribe() { owner_->Unsubscribe(rec_); }
void SubscriberImpl::Nuke() { owner_->Nuke(*rec_); }
void SubscriberImpl::NukeOnDroppedRate(int min_success_pct) { owner_->NukeOnDroppedRate(*rec_, min_success_pct); }
bool SubscriberImpl::NukedByDroppedRate() const { return owner_->NukedByDroppedRate(*rec_); }
void SubscriberImpl::SetPeriod(int period, int skip) { owner_->SetPeriod(*rec_, period, skip); }

}  // namespace

std::shared_ptr<Ticker> New(Duration interval, Duration offset, wallclock::Clock& clock) {
  if (interval <= Duration::zero()) throw Panic("polytick: non-positive interval");
  auto t = std::make_shared<TickerImpl>(interval, offset, clock);
  t->Start();
  return t;
}

}  // namespace qs::core::polytick
