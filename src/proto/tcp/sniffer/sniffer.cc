#include "proto/tcp/sniffer/sniffer.h"

#include <algorithm>
#include <map>
#include <thread>

#include "core/deferred.h"
#include "core/panic.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> sawRequestPayload{0};
std::atomic<std::uint64_t> sawResponsePayload{0};

namespace internal {
std::mutex& SniffersLock() {
  static std::mutex m;
  return m;
}
}  // namespace internal

namespace {

// One lock for all tables of the process: the registry and every table's connection index and
// usage list (a table without workers reads its own without it, see onPacket).
std::mutex& sniffersLock = internal::SniffersLock();
std::map<std::string, TcpConnectionSniffer*>* sniffersByDevice = nullptr;  // guarded by sniffersLock
std::map<std::string, std::shared_ptr<pcap::TcpPacketGenerator>> registeredHandles;  // guarded by sniffersLock
// Every table in existence, whose byte counters GetGlobalStats adds up, and what tables
// destroyed meanwhile had counted (guarded by sniffersLock). Never freed, like the registry: a
// table may outlive the end of main.
auto* countedTables = new std::vector<const TcpConnectionSniffer*>();
std::uint64_t goneRequestBytes = 0;
std::uint64_t goneResponseBytes = 0;
std::atomic<bool> invalidLatencyLogged{false};

constexpr std::uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr std::size_t kPktChanCapacity = 100;

}  // namespace

std::string_view CapSyncModeName(CapSyncMode m) {
  switch (m) {
    case CapSyncModeSync:
      return "sync";
    case CapSyncModeAsync:
      return "async";
    case CapSyncModeAuto:
      return "auto";
  }
  return "";
}

std::expected<std::uint32_t, Error> CheckMaxConn(std::int64_t max_conn) {
  if (max_conn <= 0 || max_conn > kMaxConnLimit) {
    return std::unexpected(Error(format::Sprintf("invalid max-conn %d: must be between 1 and %d", max_conn, kMaxConnLimit)));
  }
  return static_cast<std::uint32_t>(max_conn);
}

std::pair<std::uint64_t, std::uint64_t> GetGlobalStats() {
  std::lock_guard lk(sniffersLock);
  std::pair<std::uint64_t, std::uint64_t> sum{goneRequestBytes, goneResponseBytes};
  for (const TcpConnectionSniffer* t : *countedTables) {
    sum.first += t->requestBytes_.load(std::memory_order_relaxed);
    sum.second += t->responseBytes_.load(std::memory_order_relaxed);
  }
  return sum;
}

void nukeAllSniffers() {
  std::vector<std::shared_ptr<pcap::TcpPacketGenerator>> handles;
  try {
    std::lock_guard lk(sniffersLock);
    for (auto& [name, h] : registeredHandles) handles.push_back(h);
  } catch (...) {
    return;
  }
  // Outside the lock: the handles stay alive through these references, and BreakLoop on a
  // handle closed meanwhile does nothing.
  for (auto& h : handles) {
    try {
      h->BreakLoop();
    } catch (...) {
    }
  }
}

std::shared_ptr<TcpConnectionSniffer> TcpConnectionSniffer::New(std::unique_ptr<pcap::TcpPacketGenerator> handle,
                                                                SnifferSettings settings) {
  std::shared_ptr<TcpConnectionSniffer> t(new TcpConnectionSniffer());
  t->handle_ = std::move(handle);
  t->settings_ = std::move(settings);
  std::lock_guard lk(sniffersLock);
  countedTables->push_back(t.get());
  return t;
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  // The table's bytes stay in the process's totals after it is gone.
  std::lock_guard lk(sniffersLock);
  goneRequestBytes += requestBytes_.load(std::memory_order_relaxed);
  goneResponseBytes += responseBytes_.load(std::memory_order_relaxed);
  std::erase(*countedTables, this);
}

void TcpConnectionSniffer::SetupForTest(std::string device, std::vector<Bind> binds, TcpConnectionHandlerFactory factory) {
  device_ = std::move(device);
  bindings_ = std::move(binds);
  handlerFactory_ = std::move(factory);
  captureResponses_ = true;
  std::lock_guard lk(sniffersLock);
  connections_.Clear();
  for (auto& c : owners_) c.reset();
}

std::optional<pcap::stat::Stat> TcpConnectionSniffer::FinalStats() const {
  std::lock_guard lk(sniffersLock);
  return finalStats_;
}

std::size_t TcpConnectionSniffer::ConnectionCount() const {
  std::lock_guard lk(sniffersLock);
  return connections_.size();
}

bool TcpConnectionSniffer::isBound(std::uint64_t key) const {
  // A handful of server endpoints: a linear scan beats any hashing here.
  for (std::uint64_t k : bindingKeys_) {
    if (k == key) return true;
  }
  return false;
}

std::expected<pcap::stat::Stat, Error> TcpConnectionSniffer::GetPacketStats() {
  std::shared_ptr<pcap::TcpPacketGenerator> h;
  std::uint32_t tracked = 0;
  {
    std::lock_guard lk(sniffersLock);
    const bool registered = sniffersByDevice != nullptr && sniffersByDevice->contains(device_) &&
                            (*sniffersByDevice)[device_] == this;
    if (!registered || handle_ == nullptr) return std::unexpected(Error::Eof());
    h = handle_;
    tracked = static_cast<std::uint32_t>(connections_.size());
  }
  auto st = h->GetStats();
  if (st) st->ConnTracked = tracked;
  return st;
}

// ---------------------------------------------------------------------------------------------
// The worker of one asynchronous connection: packets come through its mailbox, in order; the
// mailbox's timer stands for "the next packet or w, whichever comes first".

class TcpConnectionSniffer::Worker final : public core::workerpool::Mailbox<TcpPacket>::Handler {
 public:
  Worker(std::shared_ptr<tcpConnection> c, std::weak_ptr<TcpConnectionSniffer> table, std::string device,
         core::Queue<ConnectionState> events, ReassemblyConfig cfg, std::chrono::milliseconds first_wait,
         std::shared_ptr<std::atomic<int>> active)
      : conn_(std::move(c)),
        table_(std::move(table)),
        device_(std::move(device)),
        events_(std::move(events)),
        cfg_(cfg),
        first_wait_(first_wait),
        active_(std::move(active)) {}

  void SetMailbox(core::workerpool::Mailbox<TcpPacket>* mb) { mb_ = mb; }
  PacketPool* Pool() { return &pool_; }

  void OnItem(TcpPacket& p) override {
    try {
      if (w_ == 0ms) {
        if (stopped_) return;
        const PushResult r = conn_->pushPacket(p, cfg_, true);
        if (r.stop) {
          onStop();
        } else if (r.incomplete) {
          w_ = first_wait_;
          r_ = p.IsRequest;
          m_ = false;
        }
      } else {
        const bool dir = p.IsRequest;
        const PushResult r = conn_->pushPacket(p, cfg_, true);
        if (r.stop) {
          onStop();
          w_ = 0ms;
        } else if (r.incomplete) {
          if (dir == r_) {
            m_ = true;
          } else {
            w_ = first_wait_;
            r_ = dir;
            m_ = false;
          }
        } else {
          w_ = 0ms;
          r_ = dir;
          m_ = false;
        }
      }
      arm();
    } catch (...) {
      fail();
    }
  }

  void OnTimer() override {
    try {
      const auto force_after = first_wait_ * 25;
      if (!m_ && w_ <= force_after) {
        w_ *= 2;  // 200, 400, ... 6400 ms: 12.6 s in all before a stalled message is forced out
        arm();
        return;
      }
      const PartialResult res = conn_->_sendPartialPayload(r_, w_ > force_after, true);
      switch (res) {
        case kPartialFail:
          w_ *= 2;
          break;
        case kPartialSent:
          w_ = first_wait_;
          break;
        case kPartialNothing:
          w_ = 0ms;
          break;
        default:
          throw core::Panic("sendPartialPayload unknown res");
      }
      m_ = false;
      arm();
    } catch (...) {
      fail();
    }
  }

  void OnClosed() override {
    try {
      if (!stopped_) conn_->pushFIN(true, false);
    } catch (...) {
    }
    try {
      if (conn_->handler != nullptr) conn_->handler->OnClear();
    } catch (...) {
    }
    conn_->processingResponse = false;
    conn_->release();
    conn_->SetPool(nullptr);
    active_->fetch_sub(1);
  }

 private:
  void arm() {
    if (w_ > 0ms) {
      mb_->SetTimer(w_);
    } else {
      mb_->CancelTimer();
    }
  }

  void onStop() {
    stopped_ = true;
    std::uint32_t s = statusSync;
    bool moved = conn_->syncStatus.compare_exchange_strong(s, statusSyncStopped);
    if (!moved) {
      s = statusAsync;
      moved = conn_->syncStatus.compare_exchange_strong(s, statusAsyncStopped);
    }
    if (moved) {
      conn_->request.Clear();
      conn_->response.Clear();
    }
    (void)events_.Put(ConnEncrypted);
  }

  // A failure is contained to this connection: it leaves the table (if it is still the one
  // there) without an event, and its remaining packets are dropped.
  void fail() {
    const core::Failure f = core::CurrentFailure(core::CurrentTaskName());
    log::Warnln("Recovered from panic:", device_, f.what, f.stack);
    if (auto t = table_.lock()) {
      std::lock_guard lk(sniffersLock);
      t->removeIfCurrentLocked(*conn_);
    }
    mb_->Abort();
  }

  std::shared_ptr<tcpConnection> conn_;
  std::weak_ptr<TcpConnectionSniffer> table_;
  std::string device_;
  core::Queue<ConnectionState> events_;
  ReassemblyConfig cfg_;
  std::chrono::milliseconds first_wait_;
  std::shared_ptr<std::atomic<int>> active_;
  core::workerpool::Mailbox<TcpPacket>* mb_ = nullptr;
  PacketPool pool_{8};
  std::chrono::milliseconds w_{0};
  bool r_ = true;
  bool m_ = false;
  bool stopped_ = false;
};

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  // What the connection produced on this task goes ahead of what its worker will produce.
  core::FlushDeferred();
  c->syncStatus.store(statusAsync);
  activeAsyncConns_->fetch_add(1);
  auto worker = std::make_shared<Worker>(c, weak_from_this(), device_, settings_.ConnectionEvent, settings_.reassembly, settings_.asyncFirstWait,
                                         activeAsyncConns_);
  // From here on only the worker touches the connection's buffers, so they recycle into its
  // own spare records.
  c->SetPool(worker->Pool());
  auto mb = core::workerpool::Mailbox<TcpPacket>::Open(*workers_, kPktChanCapacity, worker);
  worker->SetMailbox(mb.get());
  c->pktChan = std::move(mb);
}

std::shared_ptr<tcpConnection> TcpConnectionSniffer::takeLocked(std::uint64_t key) {
  tcpConnection* c = connections_.Take(key);
  if (c == nullptr) return nullptr;
  return std::move(owners_[c->usageListNode]);
}

bool TcpConnectionSniffer::removeIfCurrentLocked(const tcpConnection& c) {
  if (findLocked(c.key) != &c) return false;
  (void)idleConnByUsage_.Remove(c.usageListNode);
  (void)takeLocked(c.key);
  return true;
}

void TcpConnectionSniffer::close(tcpConnection& c) {
  std::uint32_t s = c.syncStatus.load();
  while (s == statusAsync || s == statusAsyncStopped) {
    if (c.syncStatus.compare_exchange_weak(s, statusAsyncClosing)) {
      c.pktChan->Close();  // the worker flushes and releases after the packets already queued
      return;
    }
  }
  if (s == statusSync || s == statusSyncStopped) c.closeInline();
}

void TcpConnectionSniffer::disposeConnection(std::uint64_t key) {
  // Called with sniffersLock held (by the caller's unique_lock, released around the close).
  std::shared_ptr<tcpConnection> c = takeLocked(key);
  if (c == nullptr) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  sniffersLock.unlock();
  const bool reported = c->closeSent;
  try {
    close(*c);
  } catch (...) {
    sniffersLock.lock();
    throw;
  }
  if (!reported) sendEvent(ConnCloseLru);
  sniffersLock.lock();
}

void TcpConnectionSniffer::contain(const std::shared_ptr<tcpConnection>& c) {
  const core::Failure f = core::CurrentFailure(core::CurrentTaskName());
  log::Warnln("Recovered from panic:", device_, f.what, f.stack);
  decoderFailures_.fetch_add(1);
  {
    std::lock_guard lk(sniffersLock);
    removeIfCurrentLocked(*c);
  }
  c->closeInline();
}

void TcpConnectionSniffer::handshake(tcpConnection& c, const TcpPacket& p) {
  const bool has_payload = !p.Payload.empty();
  if (!p.IsRequest) {
    if (c.synTs != 0 && has_payload) {
      const std::int64_t now = UnixNanos(p.Timestamp);
      if (static_cast<bool>(settings_.synResponseChan) && c.synTs < now && c.syncStatus.load() == statusSync &&
          p.AckSeq == c.nextSequenceNumber) {
        const std::chrono::nanoseconds latency(now - c.synTs);
        if (latency < 10s) {
          (void)settings_.synResponseChan.Put(latency);
        } else if (latency > 600s && !invalidLatencyLogged.exchange(true)) {
          log::Printf(
              "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v packet.IsIPv4=%v "
              "conn.lastOpWasARequest=%v  packet.AckSeq=%v  len(packet.Payload)=%v packet.Flags=%v",
              latency, now, c.synTs, c.ackTs, std::chrono::nanoseconds(now - c.ackTs), p.IsIPv4, c.lastOpWasARequest,
              p.AckSeq, p.Payload.size(), p.Flags);
        }
      }
      c.seenAck = true;
    } else if (c.synTs == 0) {
      c.seenAck = true;
    }
    return;
  }
  const bool retransmitted_syn = (p.Flags & kSyn) != 0 && (p.Flags & kAck) == 0 && !has_payload;
  if (!retransmitted_syn) c.seenAck = true;
}

// Inline: it runs for nearly every frame, and a call costs as much as its work.
[[gnu::always_inline]] inline bool TcpConnectionSniffer::touch(tcpConnection& k, const TcpPacket& p) {
  if (p.Payload.empty()) {
    if (!k.seenAck && p.IsRequest && k.ackTs == 0 && (p.Flags & kAck) != 0) k.ackTs = UnixNanos(p.Timestamp);
    if (k.lastOpWasARequest) idleConnByUsage_.MoveToBack(k.usageListNode);
    return false;
  }
  idleConnByUsage_.MoveToBack(k.usageListNode);
  return true;
}

bool TcpConnectionSniffer::onPacket(TcpPacket& p) {
  const std::uint64_t dst = DstKey(p);
  std::uint64_t key;
  if (isBound(dst)) {
    p.IsRequest = true;
    key = SrcKey(p);
  } else {
    p.IsRequest = false;
    key = dst;
  }
  auto& bytes = p.IsRequest ? requestBytes_ : responseBytes_;
  bytes.store(bytes.load(std::memory_order_relaxed) + p.Payload.size() + p.HeaderLen, std::memory_order_relaxed);
  if (settings_.syncMode == CapSyncModeSync && (p.Flags & (kSyn | kFin | kRst)) == 0) {
    // Without workers this task is the only one that changes the index and the usage list
    // (others only read the index's size, under the lock), so it may read them without the
    // lock; it takes the lock to change the index. The usage list is this task's alone then.
    if (tcpConnection* const* f = connections_.Find(key); f != nullptr) {
      tcpConnection& c = **f;
      if (!touch(c, p)) return false;
      if (!c.seenAck) handshake(c, p);
      handOver(c, p);
      return false;
    }
  }
  onPacketLocked(p, key);
  return false;
}

void TcpConnectionSniffer::handOver(tcpConnection& c, TcpPacket& p) {
  if (!p.Payload.empty()) {
    c.lastOpWasARequest = p.IsRequest;
    // Written only when the watchdog has cleared it, so the line is not dirtied on every frame.
    auto& saw = p.IsRequest ? sawRequestPayload : sawResponsePayload;
    if (saw.load(std::memory_order_relaxed) == 0) saw.store(1, std::memory_order_relaxed);
  }
  switch (c.syncStatus.load()) {
    case statusSync: {
      PushResult r;
      try {
        r = c.pushPacket(p, settings_.reassembly);
      } catch (...) {
        contain(c.shared_from_this());
        return;
      }
      if (r.stop) {
        std::uint32_t s = statusSync;
        bool moved = c.syncStatus.compare_exchange_strong(s, statusSyncStopped);
        if (!moved) {
          s = statusAsync;
          moved = c.syncStatus.compare_exchange_strong(s, statusAsyncStopped);
        }
        if (moved) {
          c.request.Clear();
          c.response.Clear();
        }
        sendEvent(ConnEncrypted);
      } else if (r.incomplete && settings_.syncMode == CapSyncModeAuto) {
        setAsyncMode(c.shared_from_this());
      }
      break;
    }
    case statusAsync: {
      TcpPacket copy(p);
      copy.Save();
      (void)c.pktChan->Put(std::move(copy));  // refused quietly once the worker has ended
      break;
    }
    default:
      break;
  }
}

void TcpConnectionSniffer::onPacketLocked(TcpPacket& p, std::uint64_t key) {
  const std::size_t len = p.Payload.size();
  const bool syn = (p.Flags & kSyn) != 0;
  // Inline connections are only ever removed by this task, so a plain pointer is enough for
  // them; one that a worker uses (and may drop) is held by a reference of its own.
  tcpConnection* c = nullptr;
  std::shared_ptr<tcpConnection> keep;
  bool created = false;
  bool send_fin = false;
  {
    std::unique_lock lk(sniffersLock);
    tcpConnection* found = findLocked(key);
    if (found != nullptr && found->finDirs != 0 && syn && (p.Flags & kAck) == 0 && p.IsRequest) {
      // A new connection on the endpoint of a half-closed one: the old one is over.
      keep = takeLocked(key);
      (void)idleConnByUsage_.Remove(keep->usageListNode);
      lk.unlock();
      close(*keep);
      lk.lock();
      keep.reset();
      found = nullptr;
    }
    if ((p.Flags & (kFin | kRst)) != 0) {
      if (found == nullptr) return;
      const std::uint8_t dir = p.IsRequest ? 1 : 2;
      if ((p.Flags & kRst) != 0 || (found->finDirs | dir) == 3) {
        // Where the client's stream stood at the reset: its own RST carries it, the server's
        // acknowledges it.
        if ((p.Flags & kRst) != 0 && (p.IsRequest || (p.Flags & kAck) != 0)) {
          recentResets_[nextResetMark_] = {key, p.IsRequest ? p.Seq : p.AckSeq, p.Timestamp, true};
          nextResetMark_ = (nextResetMark_ + 1) % kResetMarks;
        }
        keep = takeLocked(key);
        (void)idleConnByUsage_.Remove(keep->usageListNode);
        lk.unlock();
        close(*keep);
        if (!keep->closeSent) sendEvent((p.Flags & kFin) != 0 ? ConnCloseFin : ConnCloseRst);
        return;
      }
      // A FIN from one side only: the other side may still answer what it was asked (a reply
      // commonly follows the client's FIN), so the connection stays until both sides are done.
      // The FIN itself still goes to the connection: it takes a sequence number the reply
      // acknowledges.
      found->finDirs |= dir;
      send_fin = !found->closeSent;
      found->closeSent = true;
    }
    if (found != nullptr) {
      c = found;
      if (syn || (p.Flags & kFin) != 0) {
        idleConnByUsage_.MoveToBack(c->usageListNode);
      } else if (!touch(*c, p)) {
        return;
      }
      if (c->syncStatus.load(std::memory_order_relaxed) != statusSync) keep = owners_[c->usageListNode];
    } else {
      // A connection is only created by a SYN (either direction) or a request with payload.
      if (!syn && (len == 0 || !p.IsRequest)) return;
      for (ResetMark& m : recentResets_) {
        if (m.key != key || !m.used) continue;
        if (syn) {
          m = {};
        } else if (SeqLessEq(p.Seq, m.clientSeq) && m.clientSeq - p.Seq < kSeqWindow && p.Timestamp - m.at <= kResetQuiet &&
                   m.at - p.Timestamp <= kResetQuiet) {
          // Sent before the reset (a retransmission, or data that was in flight): the
          // connection it belonged to is over.
          lateAfterReset_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      if (idleConnByUsage_.IsFull()) {
        const std::uint32_t head = idleConnByUsage_.Head();
        const std::uint64_t old = *idleConnByUsage_.Remove(head);
        evictedConnections_.fetch_add(1, std::memory_order_relaxed);
        disposeConnection(old);
      }
      keep = std::make_shared<tcpConnection>(key, handlerFactory_(), &pool_, budget_);
      c = keep.get();
      c->usageListNode = idleConnByUsage_.PushBack(key);
      connections_.Put(key, c);
      owners_[c->usageListNode] = keep;
      created = true;
    }
  }
  if (created) {
    if (settings_.syncMode == CapSyncModeAsync) setAsyncMode(keep);
    if (syn && (p.Flags & kAck) == 0 && p.IsRequest && len == 0) {
      sendEvent(ConnOpenSyn);
      c->synTs = UnixNanos(p.Timestamp);
    } else {
      c->seenAck = true;
      sendEvent(ConnOpenNoSyn);
    }
  } else if (!c->seenAck) {
    handshake(*c, p);
  }

  if (send_fin) sendEvent(ConnCloseFin);
  handOver(*c, p);
}

std::expected<void, Error> TcpConnectionSniffer::start(std::int64_t connLimit) {
  auto limit = CheckMaxConn(connLimit);
  if (!limit) return std::unexpected(limit.error());
  std::lock_guard lk(sniffersLock);
  if (auto r = idleConnByUsage_.Init(*limit); !r) return std::unexpected(r.error());
  connections_.Reserve(*limit);
  owners_.assign(*limit, nullptr);
  bindingKeys_.clear();
  for (const Bind& b : bindings_) bindingKeys_.push_back(BindKey(b));
  if (sniffersByDevice == nullptr) sniffersByDevice = new std::map<std::string, TcpConnectionSniffer*>();
  (*sniffersByDevice)[device_] = this;
  if (handle_) registeredHandles[device_] = handle_;
  running_ = true;
  if (settings_.syncMode != CapSyncModeSync) {
    std::size_t n = settings_.asyncWorkers;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    workers_ = std::make_unique<core::workerpool::WorkerPool>("sniffer." + device_, n);
  }
  return {};
}

void TcpConnectionSniffer::shutdown() {
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    std::lock_guard lk(sniffersLock);
    handlerFactory_ = nullptr;
    open.reserve(connections_.size());
    for (auto& c : owners_) {
      if (c) open.push_back(c);
    }
  }
  // These closes flush what is still buffered to the decoders.
  for (auto& c : open) close(*c);
  open.clear();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (activeAsyncConns_->load() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (const int left = activeAsyncConns_->load(); left > 0) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, left);
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device_);
  }
  {
    std::lock_guard lk(sniffersLock);
    connections_.Drop();
    std::vector<std::shared_ptr<tcpConnection>>().swap(owners_);
    idleConnByUsage_ = utils::u64dllist::List();
    running_ = false;
  }
  if (workers_) {
    workers_->Shutdown(100ms);
    workers_.reset();
  }
}

void TcpConnectionSniffer::exitHandling() {
  {
    std::lock_guard lk(sniffersLock);
    if (sniffersByDevice != nullptr) {
      auto it = sniffersByDevice->find(device_);
      if (it != sniffersByDevice->end() && it->second == this) {
        sniffersByDevice->erase(it);
        registeredHandles.erase(device_);
      }
    }
    if (handle_) {
      if (auto st = handle_->GetStats()) {
        st->ConnTracked = static_cast<std::uint32_t>(connections_.size());
        finalStats_ = std::move(*st);
      }
      handle_->Close();
      handle_.reset();
    }
    if (settings_.exitedCh) {
      settings_.exitedCh->Close();
      settings_.exitedCh.reset();
    }
  }
  nukeAllSniffers();
}

std::expected<void, Error> TcpConnectionSniffer::Run(std::int64_t connLimit) {
  std::expected<void, Error> result;
  {
    // What the decoders produce on this task goes on in batches: the capture loop hands it over
    // whenever it runs out of input at hand, and the end of the scope, after the shutdown has
    // flushed every connection, hands over the rest before the caller closes the queues.
    const core::DeferScope defer;
    try {
      result = start(connLimit);
      if (result) {
        std::shared_ptr<pcap::TcpPacketGenerator> h;
        {
          std::lock_guard lk(sniffersLock);
          h = handle_;
        }
        if (h) h->LoopWithCallbackAllocless(0, [this](TcpPacket& p) { return onPacket(p); });
        shutdown();
      } else {
        log::Warnln("TCP sniffer exiting with panic:", device_, result.error().String(), core::StackTrace());
      }
    } catch (...) {
      const core::Failure f = core::CurrentFailure(core::CurrentTaskName());
      log::Warnln("TCP sniffer exiting with panic:", device_, f.what, f.stack);
      result = std::unexpected(Error(f.what));
      try {
        shutdown();
      } catch (...) {
      }
    }
  }
  exitHandling();
  return result;
}

std::expected<void, Error> TcpConnectionSniffer::StartForTest(std::int64_t connLimit) { return start(connLimit); }

void TcpConnectionSniffer::StopForTest() {
  shutdown();
  exitHandling();
}

}  // namespace qs::proto::tcp::sniffer
