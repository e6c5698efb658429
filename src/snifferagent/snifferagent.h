// The agent's run loop: runs the capture source until it ends, then winds down.
//
// So far the only capture source is a capture file ("dump-file"), read once from start to end
// through the capture binding. Until the connection table takes the packets, the run reports
// what it captured and decoded: frames, TCP segments, decoder results and the client
// connections seen to the bound ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qs::snifferagent {

// What the run loop reads from the configuration.
struct Settings {
  std::string dump_file;
  std::string binding;  // bind strings, "," separated
};

// What the capture-file source saw.
struct CaptureSummary {
  std::string file;
  std::int32_t link_type = -1;
  std::uint32_t frames = 0;
  std::uint64_t segments = 0;
  std::uint64_t payload_bytes = 0;
  std::map<std::string, std::uint64_t> results;  // decoder result name -> frames ("ok" for segments)
  std::string ports;                             // the bound server ports, "," separated
  std::uint64_t connections = 0;                 // distinct client endpoints sending to those ports
  std::uint64_t connections_ipv6 = 0;

  // A few lines for a person reading the terminal.
  std::string Text() const;
};

// Runs the capture source and then the shutdown sequence. A capture file that cannot be
// opened is fatal: "error creating sniffer: %s" (exit status 1). Returns the summary of the run.
CaptureSummary RunSnifferAgent(const Settings& settings, bool syn_responses = false);

}  // namespace qs::snifferagent
