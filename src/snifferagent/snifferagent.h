// The agent's run loop: runs the capture source until it ends, then winds down.
//
// So far the only capture source is a capture file ("dump-file"), read once from start to end
// through a connection table. Until the wire decoder takes the streams, the run reports what
// the table saw: frames the filter let through, decoder results, the client connections opened
// and closed, and the wire messages framed in their streams.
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
  std::uint64_t payload_bytes = 0;              // bytes of the whole wire messages framed
  std::map<std::string, std::uint64_t> results;  // decoder result name -> frames ("ok" for segments)
  std::string ports;                             // the bound server ports, "," separated
  std::uint64_t connections = 0;                 // client connections opened to those ports
  std::uint64_t connections_closed = 0;
  std::uint64_t requests = 0;                    // wire messages, client to server
  std::uint64_t replies = 0;

  // A few lines for a person reading the terminal.
  std::string Text() const;
};

// Runs the capture source and then the shutdown sequence. A capture file that cannot be
// opened is fatal: "error creating sniffer: %s" (exit status 1). Returns the summary of the run.
CaptureSummary RunSnifferAgent(const Settings& settings, bool syn_responses = false);

}  // namespace qs::snifferagent
