#include "prof/prof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/value.h"
#include "format/format.h"
#include "log/log.h"

// Present only when the program links an allocator that can profile the heap.
extern "C" {
int IsHeapProfilerRunning() __attribute__((weak));
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace qs::prof {
namespace {

// Every kind an operator may ask for; "tasks" is the snapshot of all running tasks.
constexpr std::array<std::string_view, 6> kKinds = {"cpu", "heap", "block", "mutex", "tasks", "threadcreate"};

bool HeapProfiler() {
  return &HeapProfilerStart != nullptr && &HeapProfilerStop != nullptr && &GetHeapProfile != nullptr;
}

// A private directory for the profiler's file: made 0700 so no other user can swap the file.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string tmpl = base + "/qs-prof.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::expected<std::string, Error> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("open " + path + ": " + std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error("read " + path + ": " + std::strerror(err)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sleeps one period; false when stop fired.
bool Sleep(std::chrono::nanoseconds period, const core::Signal* stop) {
  if (stop != nullptr) return !stop->WaitFor(period);
  std::this_thread::sleep_for(period);
  return true;
}

// One CPU profile of one period into bytes.
std::expected<std::string, Error> CpuProfile(const TempDir& dir, std::chrono::nanoseconds period,
                                             const core::Signal* stop, bool& stopped) {
  std::string file = dir.Path() + "/cpu.XXXXXX";
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return std::unexpected(Error(std::string("prof: error starting CPU profile: ") + std::strerror(errno)));
  ::close(fd);
  if (ProfilerStart(file.c_str()) == 0) {
    ::unlink(file.c_str());
    return std::unexpected(Error("prof: error starting CPU profile: the profiler is already running or cannot write"));
  }
  stopped = !Sleep(period, stop);
  ProfilerStop();
  auto bytes = ReadAll(file);
  ::unlink(file.c_str());
  return bytes;
}

std::string HeapSnapshot(const TempDir& dir) {
  char* p = GetHeapProfile();
  std::string out = p == nullptr ? std::string() : std::string(p);
  std::free(p);
  (void)dir;
  return out;
}

}  // namespace

std::expected<Option, Error> ParseOption(std::string_view option) {
  const std::string text(option);
  const size_t slash = option.find('/');
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(Error(format::Sprintf("prof: option '%s' isn't type/duration", text)));
  }
  auto period = config::ParseDuration(option.substr(slash + 1));
  if (!period) {
    return std::unexpected(Error(format::Sprintf("prof: bad duration in option '%s': %s", text, period.error().String())));
  }
  Option o{std::string(option.substr(0, slash)), *period};
  bool known = false;
  for (std::string_view k : kKinds) known = known || k == o.kind;
  if (!known) return std::unexpected(Error(format::Sprintf("prof: bad profile type in option '%s'", text)));
  // A period of nothing would profile in a tight loop.
  if (o.period <= std::chrono::nanoseconds(0)) {
    return std::unexpected(Error(format::Sprintf("prof: bad duration in option '%s': %s", text, "not above 0")));
  }
  return o;
}

bool Available(std::string_view kind) { return kind == "cpu" || (kind == "heap" && HeapProfiler()); }

std::expected<void, Error> Profile(apiclient::Client& client, uint64_t host_id, std::string_view agent,
                                   std::string_view option, const core::Signal* stop) {
  auto o = ParseOption(option);
  if (!o) return std::unexpected(o.error());
  if (!Available(o->kind)) {
    return std::unexpected(
        Error(format::Sprintf("prof: no %s profile in this build: none will be sent", o->kind)));
  }
  TempDir dir;
  if (dir.Path().empty()) {
    return std::unexpected(Error(std::string("prof: error starting CPU profile: ") + std::strerror(errno)));
  }
  const bool heap = o->kind == "heap";
  if (heap) HeapProfilerStart((dir.Path() + "/heap").c_str());
  log::Printf("will send %s profile every %v", o->kind, o->period);
  for (;;) {
    std::string bytes;
    bool stopped = false;
    if (o->kind == "cpu") {
      auto p = CpuProfile(dir, o->period, stop, stopped);
      if (!p) return std::unexpected(p.error());
      bytes = std::move(*p);
    } else {
      stopped = !Sleep(o->period, stop);
      bytes = HeapSnapshot(dir);
    }
    if (auto r = client.Agents.SendProfile(host_id, agent, o->kind, bytes); !r) {
      log::Warnln("error sending", o->kind, "profile:", r.error().String());
    } else {
      log::Println("sent", o->kind, "profile");
    }
    if (stopped) break;
  }
  if (heap) HeapProfilerStop();
  return {};
}

}  // namespace qs::prof
