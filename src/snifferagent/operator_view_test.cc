/*
 * Tests that StartOperatorView returns a server only for a listen address it can use, and that it
 * logs a warning for a non-loopback or unusable address rather than stopping the agent. For each
 * server it does start, the test checks that the health figures include the expected metric names.
 * Each case builds its own options, analytics, queues and log capture, so one case's log lines and
 * queued state never reach the next.
 */
#include "snifferagent/operator_view.h"

#include <gtest/gtest.h>

#include "core/testing/child/child.h"
#include "log/log.h"

namespace qs::snifferagent {
namespace {

// Which addresses start the listener, which warn, and that a wrong one never stops the agent.
TEST(OperatorViewTest, ListenAddressesStartWarnOrDisable) {
  // One free port serves every case that needs a real address. The server is released when `view`
  // leaves scope at the end of each iteration, before the next case binds the same port.
  const std::string port = std::to_string(core::testing::FreePort());
  const struct {
    std::string listen;
    bool serves;
    std::string warning;  // empty: none
  } cases[] = {
      {"", false, ""},
      {"127.0.0.1:" + port, true, ""},
      {"0.0.0.0:" + port, true, "is not a loopback address"},
      {"nohost:" + port, false, "metrics endpoint disabled"},
      {"127.0.0.1:0", false, "metrics endpoint disabled"},
  };
  for (const auto& c : cases) {
    opts::Options o;
    o.prometheus_listen = c.listen;
    Analytics a;
    a.publisher = std::make_shared<dbagent::SnapshotPublisher>(10);
    proto::mongo::EventQueue events(4);
    core::Queue<core::aggregator::Sample> samples(4);
    // The capture starts before StartOperatorView, so only that call's log lines are searched.
    log::ScopedCapture lines;
    const auto view = StartOperatorView(o, a, events, samples, std::make_shared<CaptureBoard>());
    EXPECT_EQ(view != nullptr, c.serves) << c.listen;
    if (c.warning.empty()) {
      EXPECT_EQ(lines.Text().find("[WARN]"), std::string::npos) << c.listen << ": " << lines.Text();
    } else {
      EXPECT_NE(lines.Text().find("[WARN]"), std::string::npos) << c.listen;
      EXPECT_NE(lines.Text().find(c.warning), std::string::npos) << c.listen << ": " << lines.Text();
    }
    if (view) {
      // The health figures read from the run loop's parts, with nothing captured yet.
      std::vector<std::string> names;
      // Only the names are compared; the values are not checked, because nothing has been captured
      // yet.
      for (const auto& p : view->Health()) names.push_back(p.name);
      for (const char* want : {"process_cpu_seconds_total", "qs_durid_odido_decoder_drops_total",
                               "qs_durid_odido_queue_depth", "qs_durid_odido_digests_sent_total",
                               "qs_durid_odido_api_errors_total", "qs_durid_odido_capture_evicted_connections_total"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
      }
    }
  }
}

}  // namespace
}  // namespace qs::snifferagent
