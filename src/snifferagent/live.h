// Capture source C of the run loop: one connection table per live capture device, the network
// watchdog beside the first, a packet statistics task per device, and capture tasks for every
// device but the last, which runs on the start-up task.
#pragma once

#include <string>
#include <vector>

#include "core/aggregator/sample.h"
#include "core/queue.h"
#include "core/signal.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/handler.h"
#include "snifferagent/capturefile.h"
#include "snifferagent/operator_view.h"
#include "snifferagent/runtime.h"

namespace qs::snifferagent {

struct LiveCapture {
  Runtime* rt = nullptr;
  CaptureSettings* capture = nullptr;  // IPv6 is turned off here when the first device needs it
  proto::tcp::sniffer::TcpConnectionHandlerFactory factory;
  core::Queue<proto::tcp::sniffer::ConnectionState> connection_states;
  core::Queue<core::aggregator::Sample> samples;
  core::Signal watchdog_stop;
  std::string binding;             // parsed and cleaned bind strings
  std::string binding_as_written;  // for the watchdog
  std::shared_ptr<CaptureBoard> board;  // null: the tables are shown nowhere
};

// Logs the devices that "can be" used, keeps those without an error and with at least one bind,
// and says which "will be" used, or that none matched the binding.
std::vector<proto::tcp::sniffer::Netdevice> ChooseCaptureDevices(
    const std::vector<proto::tcp::sniffer::Netdevice>& listed, const std::string& binding);

// Runs the live devices until the last device's capture loop returns (the watchdog, an error,
// or another device's loop ending breaks it). Returns at once when no device is usable, after a
// 60-s pause unless dry-run.
void RunLiveCapture(LiveCapture& live);

}  // namespace qs::snifferagent
