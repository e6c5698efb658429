#include "common/aggregator/aggregator.h"

#include <algorithm>

#include "core/aggregator/client.h"
#include "core/error.h"
#include "log/log.h"

namespace qs::common::aggregator {

namespace agg = core::aggregator;
using core::Error;

void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto, std::string_view name,
                      core::Queue<Sample> samples, std::optional<core::Signal> done, const Options& opts) {
  core::wallclock::Clock& clock = *opts.sender.clock;
  const core::WallTime start = clock.Now();
  // Time spent so far; the pauses taken bound it from below should the wall clock step back.
  core::Duration paused{};
  const auto elapsed = [&] { return std::max<core::Duration>(clock.Now() - start, paused); };
  for (const std::string& uri : uris) {
    for (;;) {
      auto probe = [&]() -> std::expected<void, Error> {
        auto c = agg::NewClient("auto", uri);
        if (!c) return std::unexpected(c.error());
        auto w = (*c)->Write({});
        (*c)->Close();
        if (!w) return std::unexpected(w.error());
        return {};
      }();
      if (probe) {
        log::Printf("Using aggregator URI %s", uri);
        if (bin_proto) {
          agg::SendGobsToAggregator(std::move(samples), std::move(done), uri, name, opts.sender);
        } else {
          agg::SendToAggregator(std::move(samples), std::move(done), uri, name, opts.sender);
        }
        return;
      }
      if (probe.error().kind() == Error::Kind::kUnsupported || elapsed() > opts.budget) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, probe.error());
        break;
      }
      (void)clock.At(clock.Now() + opts.retry_pause).Get();
      paused += opts.retry_pause;
    }
  }
  log::Fatalf("No valid aggregator URIs");
}

}  // namespace qs::common::aggregator
