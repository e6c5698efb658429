// Whether the monitored database is seen alive: the per-query metrics task marks a checkpoint
// each time it has sent a sample, and the packet statistics report the host's byte totals only
// while the last checkpoint is recent.
#pragma once

#include <chrono>

namespace qs::dbstatus {

void SetCheckPoint();
// True when less than 15 s have passed since the last checkpoint.
bool IsAlive();

namespace internal {
// For tests: forgets the checkpoint.
void Reset();
}  // namespace internal

}  // namespace qs::dbstatus
