// qs-dump: the capture helper. Captures on a device on behalf of an agent that lacks the
// privilege, and writes a classic capture stream to standard output as the frames arrive:
//
//   qs-dump -i any -B <KiB> -s <snaplen> -q -p -n -w - -f <filter...>
//
// Installed with file capabilities (cap_net_raw,cap_net_admin+ep) it needs no root. It ends with
// status 0 on SIGINT or SIGTERM and when the reader of its output goes away, with status 1 when
// the capture cannot be opened or fails, and with status 2 on a bad command line.
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

pcap_t* g_handle = nullptr;

void Stop(int) {
  // Safe in a signal handler: it sets a flag and wakes the capture's poll.
  if (g_handle != nullptr) pcap_breakloop(g_handle);
}

struct Args {
  std::string device = "any";
  long buffer_kib = 0;  // 0: libpcap's default
  int snaplen = 262144;
  bool promisc = true;
  std::string out = "-";
  std::string filter;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "qs-dump: %s\nusage: qs-dump [-i device] [-B KiB] [-s snaplen] [-q] [-p] [-n] [-w -] [-f] [filter ...]\n", why);
  std::exit(2);
}

long Number(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) Usage(what);
  return v;
}

Args Parse(int argc, char** argv) {
  Args a;
  int i = 1;
  auto value = [&](const char* flag) -> const char* {
    if (i + 1 >= argc) Usage(flag);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string f = argv[i];
    if (f == "-i") {
      a.device = value("-i needs a device");
    } else if (f == "-B") {
      a.buffer_kib = Number(value("-B needs a size"), "-B needs a size in KiB");
    } else if (f == "-s") {
      const long s = Number(value("-s needs a length"), "-s needs a length");
      a.snaplen = s == 0 || s > 262144 ? 262144 : static_cast<int>(s);
    } else if (f == "-q" || f == "-n") {
      // quiet, numeric: nothing is printed or resolved anyway
    } else if (f == "-p") {
      a.promisc = false;
    } else if (f == "-w") {
      a.out = value("-w needs an output");
    } else if (f == "-f") {
      // the filter expression follows
    } else if (f == "--") {
      ++i;
      break;
    } else if (!f.empty() && f[0] == '-') {
      Usage(("unknown option " + f).c_str());
    } else {
      break;
    }
  }
  for (; i < argc; ++i) a.filter += (a.filter.empty() ? "" : " ") + std::string(argv[i]);
  if (a.out != "-") Usage("only -w - (standard output) is supported");
  return a;
}

bool g_write_failed = false;

// A pipe whose reading end was closed reports an error condition on the writing end.
bool ReaderGone() {
  pollfd fd{STDOUT_FILENO, 0, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLERR | POLLHUP)) != 0;
}

void Write(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  pcap_dump(user, h, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = Parse(argc, argv);
  // A reader that went away shows as a failed write, and ends the capture cleanly.
  std::signal(SIGPIPE, SIG_IGN);

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(a.device.c_str(), errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "qs-dump: %s\n", errbuf);
    return 1;
  }
  if (a.buffer_kib > 0) pcap_set_buffer_size(p, static_cast<int>(std::min<long>(a.buffer_kib, (1L << 21) - 1) * 1024));
  pcap_set_snaplen(p, a.snaplen);
  pcap_set_promisc(p, a.promisc ? 1 : 0);
  // Each frame is handed over as it arrives, so the reader never waits on a half-full buffer.
  pcap_set_immediate_mode(p, 1);
  // A quiet capture still wakes up now and then to notice a reader that went away.
  pcap_set_timeout(p, 1000);
  if (const int rc = pcap_activate(p); rc < 0) {
    std::fprintf(stderr, "qs-dump: %s: %s\n", a.device.c_str(), pcap_geterr(p));
    return 1;
  } else if (rc > 0) {
    std::fprintf(stderr, "qs-dump: %s: warning: %s\n", a.device.c_str(), pcap_statustostr(rc));
  }
  if (!a.filter.empty()) {
    bpf_program prog{};
    if (pcap_compile(p, &prog, a.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(p, &prog) != 0) {
      std::fprintf(stderr, "qs-dump: filter %s: %s\n", a.filter.c_str(), pcap_geterr(p));
      return 1;
    }
    pcap_freecode(&prog);
  }
  pcap_dumper_t* out = pcap_dump_fopen(p, stdout);
  if (out == nullptr) {
    std::fprintf(stderr, "qs-dump: %s\n", pcap_geterr(p));
    return 1;
  }
  // The header goes out at once: the reader opens the stream before the first frame arrives.
  if (pcap_dump_flush(out) != 0) return 0;

  std::fprintf(stderr, "qs-dump: listening on %s, link-type %s, snapshot length %d bytes\n", a.device.c_str(),
               pcap_datalink_val_to_name(pcap_datalink(p)), a.snaplen);

  g_handle = p;
  struct sigaction sa{};
  sa.sa_handler = Stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int status = 0;
  for (;;) {
    const int n = pcap_dispatch(p, -1, Write, reinterpret_cast<u_char*>(out));
    if (n == PCAP_ERROR_BREAK) break;
    if (n == PCAP_ERROR) {
      std::fprintf(stderr, "qs-dump: %s\n", pcap_geterr(p));
      status = 1;
      break;
    }
    if (n > 0 && pcap_dump_flush(out) != 0) {
      g_write_failed = true;
      break;
    }
    if (n == 0 && ReaderGone()) break;
  }
  if (!g_write_failed) pcap_dump_flush(out);
  pcap_stat st{};
  if (pcap_stats(p, &st) == 0) {
    std::fprintf(stderr, "qs-dump: %u packets received by filter, %u dropped by kernel\n", st.ps_recv, st.ps_drop);
  }
  g_handle = nullptr;
  pcap_close(p);
  return status;
}
