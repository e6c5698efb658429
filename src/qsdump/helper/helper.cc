#include "qsdump/helper/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/lastwrite.h"
#include "core/select.h"
#include "core/signal.h"
#include "core/signals/signals.h"
#include "core/task.h"
#include "format/format.h"
#include "log/log.h"
#include "log/raw.h"
#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/devices.h"
#include "qsdump/helper/process.h"

namespace qs::qsdump::helper {

namespace sniffer = proto::tcp::sniffer;
namespace pcap = proto::pcap;

namespace {

constexpr auto kStartWait = std::chrono::seconds(2);
constexpr auto kDrainWait = std::chrono::seconds(2);

// The stream's handle as the table's source, without a filter: the helper already filters, and
// the stream's frames need no second pass.
class UnfilteredStream final : public pcap::TcpPacketGenerator {
 public:
  explicit UnfilteredStream(std::unique_ptr<pcap::Pcap> p) : inner_(std::move(p)) {}
  void BreakLoop() override { inner_.BreakLoop(); }
  void Close() override { inner_.Close(); }
  std::int32_t Datalink() override { return inner_.Datalink(); }
  std::expected<pcap::stat::Stat, core::Error> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallbackAllocless(int count, pcap::LoopCallback callback) override {
    inner_.LoopWithCallbackAllocless(count, std::move(callback));
  }
  std::expected<std::uint32_t, core::Error> Setfilter(std::string_view) override { return 0u; }

 private:
  pcap::LibpcapTcpPacketGenerator inner_;
};

// Waits until the helper has written something or ended, at most kStartWait.
void AwaitFirstOutput(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc >= 0 || errno != EINTR) return;
  }
}

// Passes the helper's standard error to the log output unchanged, whole lines at a time so that
// they never land inside one of the agent's own lines. Owns fd.
void RelayLines(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    if (const std::size_t end = pending.rfind('\n'); end != std::string::npos) {
      log::WriteUnformatted(std::string_view(pending).substr(0, end + 1));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) log::WriteUnformatted(pending + "\n");
  ::close(fd);
}

}  // namespace

std::vector<std::string> HelperArgs(std::int64_t bufferBytes, std::int64_t snaplen, std::string_view filter) {
  return {"-i", "any", "-B", std::to_string(bufferBytes / 1024), "-s", std::to_string(snaplen),
          "-q", "-p", "-n", "-w", "-", "-f", std::string(filter)};
}

std::expected<std::shared_ptr<sniffer::TcpConnectionSniffer>, core::Error> NewTcpDumpHelper(
    std::shared_ptr<const CheckedExe> exe, std::string_view binding, std::int64_t bufferBytes, std::int64_t snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses, unsigned subsampling,
    sniffer::SnifferSettings settings, sniffer::TcpConnectionHandlerFactory factory) {
  const std::string device(sniffer::kAnyDevice);
  sniffer::DeviceBinds binds = sniffer::DenormalizeBindings(binding, supportIPv6, true, device);
  const sniffer::Netdevice dev{device, binds.binds, binds.isLoopback, binds.err};
  // The helper captures on "any": Linux cooked frames.
  auto composed = sniffer::composeBPF(supportIPv6, vlanLevel, vlanId, subsampling, captureResponses,
                                      pcap::pkt::kLinkTypeLinuxSll, dev);
  if (!composed) return std::unexpected(composed.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(core::Error(format::Sprintf("error creating pipe: %s", std::strerror(errno))));
  }
  const int read_fd = fds[0];
  const int write_fd = fds[1];
  int errs[2];
  if (::pipe2(errs, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(core::Error(format::Sprintf("error creating pipe: %s", std::strerror(err))));
  }
  auto proc = Process::Start(*exe, HelperArgs(bufferBytes, snaplen, composed->filter), write_fd, errs[1]);
  // The helper holds its own copies: ours would keep the stream from ever reaching its end.
  ::close(write_fd);
  ::close(errs[1]);
  if (!proc) {
    ::close(read_fd);
    ::close(errs[0]);
    return std::unexpected(
        core::Error(format::Sprintf("Pcap Helper exec %q failed: %s", exe->Path(), proc.error().String())));
  }
  core::Go("helper stderr", [fd = errs[0]] { RelayLines(fd); });
  std::shared_ptr<Process> helper = std::move(*proc);
  log::Printf("started capture helper %s (pid %d)", exe->Path(), helper->Pid());

  // Ways out that do not wait for the tasks (a stop signal, an exit guard) leave no helper behind.
  auto kill_on_exit = std::make_shared<core::LastWrite>("capture helper", [helper] { helper->Kill(); });

  if (!settings.exitedCh) settings.exitedCh = core::Signal();
  const core::Signal exited = *settings.exitedCh;
  const core::Signal helper_done;

  core::Go("helper watch", [exited, helper_done, helper] {
    bool table_ended = false;
    core::Select(core::Recv(exited, [&](std::optional<core::Unit>) { table_ended = true; }),
                 core::Recv(helper_done, [](std::optional<core::Unit>) {}));
    if (table_ended) {
      log::Printf("sniffer exited, killing helper");
      helper->Kill();
    }
  });
  // Set when no table comes of this helper: its end is then the caller's failure to report, not a
  // reason to stop the agent.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  core::Go("helper wait", [helper, helper_done, kill_on_exit, exited, abandoned] {
    const std::string result = helper->Wait();
    kill_on_exit->Release();
    log::Printf("qs-dump finished with exit code: %s", result);
    helper_done.Close();
    // What the helper wrote last is still in the pipe: the table gets a moment to read it to the
    // end before the stop path ends the process.
    (void)exited.WaitFor(kDrainWait);
    if (!abandoned->load()) (void)core::signals::SelfInterrupt();
  });
  auto give_up = [&] {
    abandoned->store(true);
    helper->Kill();
  };

  AwaitFirstOutput(read_fd);
  std::FILE* stream = ::fdopen(read_fd, "r");
  if (stream == nullptr) {
    const int err = errno;
    ::close(read_fd);
    give_up();
    return std::unexpected(core::Error(format::Sprintf("OpenOffline<%q> failed: %s", exe->Path(), std::strerror(err))));
  }
  // From here on the capture handle alone closes the reading end.
  auto handle = pcap::Pcap::OpenOffline(exe->Path(), stream);
  if (!handle) {
    give_up();
    return std::unexpected(
        core::Error(format::Sprintf("OpenOffline<%q> failed: %s", exe->Path(), handle.error().String())));
  }
  auto table = sniffer::TcpConnectionSniffer::New(std::make_unique<UnfilteredStream>(std::move(*handle)),
                                                  std::move(settings));
  if (auto r = table->setup(supportIPv6, vlanLevel, vlanId, std::move(factory), subsampling, captureResponses,
                            std::string(kHelperDevice), std::move(binds.binds), binds.isLoopback, binds.err);
      !r) {
    give_up();
    return std::unexpected(r.error().err);
  }
  return table;
}

}  // namespace qs::qsdump::helper
