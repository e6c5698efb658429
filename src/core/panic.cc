#include "core/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qs::core {
namespace {

std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void AppendModuleOffset(std::string& out, uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "+0x%zx)", static_cast<size_t>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  out += " (";
  out += info.dli_fname;
  out += buf;
}

#ifdef QS_HAVE_LIBBACKTRACE
}  // namespace
}  // namespace qs::core

// The compiler's own libbacktrace reads the debug information, so frames get file and line and
// functions with internal linkage get names. Declared here rather than through its header, which
// lives among the compiler's private headers.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname, uintptr_t symval,
                                            uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback,
                                        void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

namespace qs::core {
namespace {

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Created once and kept: libbacktrace caches the parsed debug information in it.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, &IgnoreError, nullptr);
  return state;
}

struct Collector {
  std::string out;
  int index = 0;
};

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* c = static_cast<Collector*>(data);
  if (pc == static_cast<uintptr_t>(-1)) return 0;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "#%-2d ", c->index++);
  c->out += buf;
  // The symbol table has the qualified name; debug information has only the short one, but
  // also knows the functions inlined at this pc. Take the symbol when it is the same function.
  std::string symbol;
  backtrace_syminfo(
      State(), pc,
      [](void* d, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
        if (sym != nullptr) *static_cast<std::string*>(d) = Demangle(sym);
      },
      &IgnoreError, &symbol);
  if (function != nullptr) {
    std::string name = Demangle(function);
    c->out += !symbol.empty() && symbol.find(name) != std::string::npos ? symbol : name;
  } else {
    c->out += symbol.empty() ? "??" : symbol;
  }
  if (file != nullptr) {
    c->out += " at ";
    c->out += file;
    std::snprintf(buf, sizeof(buf), ":%d", line);
    c->out += buf;
  } else {
    AppendModuleOffset(c->out, pc);
  }
  c->out += '\n';
  return c->index >= 64 ? 1 : 0;
}

#endif  // QS_HAVE_LIBBACKTRACE

}  // namespace

std::string StackTrace(int skip) {
#ifdef QS_HAVE_LIBBACKTRACE
  if (backtrace_state* st = State()) {
    Collector c;
    backtrace_full(st, 1 + skip, &OnFrame, &IgnoreError, &c);
    if (!c.out.empty()) return c.out;
  }
#endif
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::string out;
  char buf[32];
  int index = 0;
  for (int i = 1 + skip; i < n; ++i) {
    // Return addresses point after the call; step back into it so the line is the call's.
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    std::snprintf(buf, sizeof(buf), "#%-2d ", index++);
    out += buf;
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      out += Demangle(info.dli_sname);
    } else {
      out += "??";
    }
    AppendModuleOffset(out, pc);
    out += '\n';
  }
  return out;
}

Panic::Panic(std::string message) : message_(std::move(message)), stack_(StackTrace(1)) {}

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return "<nil>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Failure CurrentFailure(std::string_view task) {
  Failure f;
  f.task = std::string(task);
  f.exception = std::current_exception();
  try {
    throw;
  } catch (const Panic& p) {
    f.what = p.Message();
    f.stack = p.Stack();
  } catch (const std::exception& e) {
    f.what = e.what();
    f.stack = StackTrace(1);
  } catch (...) {
    f.what = "unknown exception";
    f.stack = StackTrace(1);
  }
  return f;
}

}  // namespace qs::core
