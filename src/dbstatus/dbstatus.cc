#include "dbstatus/dbstatus.h"

#include <mutex>
#include <optional>

namespace qs::dbstatus {
namespace {

constexpr std::chrono::duration<double> kAliveWindow{15.0};

std::mutex mu;
std::optional<std::chrono::steady_clock::time_point> checkpoint;

}  // namespace

void SetCheckPoint() {
  std::lock_guard lk(mu);
  checkpoint = std::chrono::steady_clock::now();
}

bool IsAlive() {
  std::lock_guard lk(mu);
  if (!checkpoint) return false;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *checkpoint) < kAliveWindow;
}

namespace internal {
void Reset() {
  std::lock_guard lk(mu);
  checkpoint.reset();
}
}  // namespace internal

}  // namespace qs::dbstatus
