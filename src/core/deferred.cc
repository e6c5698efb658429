#include "core/deferred.h"

#include "core/panic.h"

namespace qs::core {
namespace internal {

DeferState& ThisThreadDefer() {
  thread_local DeferState state;
  return state;
}

void RegisterOutbox(OutboxBase* o) {
  DeferState& d = ThisThreadDefer();
  // One outbox per item type: a handful at most on any thread.
  if (d.count == std::size(d.outboxes)) throw Panic("too many kinds of deferred items on one thread");
  d.outboxes[d.count++] = o;
}

}  // namespace internal

void FlushDeferred() {
  internal::DeferState& d = internal::ThisThreadDefer();
  if (d.held == 0) return;
  for (std::size_t i = 0; i < d.count; ++i) d.outboxes[i]->Flush();
}

void FlushDeferredIfOlder(Duration max_wait) {
  internal::DeferState& d = internal::ThisThreadDefer();
  if (d.held > 0 && Clock::now() - d.oldest >= max_wait) FlushDeferred();
}

std::size_t DeferredCount() { return internal::ThisThreadDefer().held; }

DeferScope::~DeferScope() {
  internal::DeferState& d = internal::ThisThreadDefer();
  if (--d.depth > 0) return;
  for (std::size_t i = 0; i < d.count; ++i) d.outboxes[i]->Release();
}

}  // namespace qs::core
