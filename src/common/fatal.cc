#include "common/fatal.h"

#include "core/panic.h"

namespace qs::common {

void CatchPanic(const std::function<void()>& main_body) {
  core::Failure f;
  try {
    main_body();
    return;
  } catch (...) {
    f = core::CurrentFailure("main");
  }
  Fatalln(kExitPanic, "PANIC:", f.what, f.stack);
}

}  // namespace qs::common
