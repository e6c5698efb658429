#include "options/options.h"

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace qs::options {

namespace internal {
bool ReadSupervisorVariable() {
  const char* v = std::getenv(std::string(kSupervisorVariable).c_str());
  return v != nullptr && *v != '\0';
}
}  // namespace internal

bool IsSupervisorChild() {
  static const bool answer = [] {
    const bool a = internal::ReadSupervisorVariable();
    log::Debugf("IsSupervisorChild %v", a);
    return a;
  }();
  return answer;
}

}  // namespace qs::options
