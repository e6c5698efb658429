// Self-profiles on request ("profiling" = kind/period, e.g. cpu/30s): every period the agent
// profiles itself and uploads the result to the API under the kind's name.
//
// "cpu" is the sampling profiler linked into the agent; "heap" works only in a build whose
// allocator can profile (a full thread-caching allocator, not the minimal one); the other kinds
// have no equivalent here, which the task says once and uploads nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "core/error.h"
#include "core/signal.h"

namespace qs::prof {

using core::Error;

struct Option {
  std::string kind;
  std::chrono::nanoseconds period{0};
};

// "kind/period"; errors carry the option's text as the operator wrote it.
std::expected<Option, Error> ParseOption(std::string_view option);

// Whether this build can take profiles of kind.
bool Available(std::string_view kind);

// Runs until stop fires (never, without one) unless it fails first; the error (or none) is for
// the caller to log as one line.
std::expected<void, Error> Profile(apiclient::Client& client, uint64_t host_id, std::string_view agent,
                                   std::string_view option, const core::Signal* stop = nullptr);

}  // namespace qs::prof
