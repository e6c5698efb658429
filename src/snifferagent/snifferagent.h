// The agent's run loop: runs the capture source until it ends, then winds down.
//
// So far the only capture source is a capture file ("dump-file"), read once from start to end
// through a connection table whose connections each get a MongoDB decoder. The summary printed
// at the end comes from the per-query metrics' own families.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "snifferagent/capturefile.h"
#include "dbagent/metrics.h"

namespace qs::snifferagent {

// What the run loop reads besides the option table.
struct Settings {
  std::string dump_file;
  std::string binding;             // bind strings after cleaning, "," separated
  std::string binding_as_written;  // for the start-up line
};

// What the capture-file source saw.
struct CaptureSummary {
  std::string file;
  std::int32_t link_type = -1;
  std::uint32_t frames = 0;
  std::uint64_t segments = 0;
  std::map<std::string, std::uint64_t> results;  // decoder result name -> frames ("ok" for segments)
  std::string ports;                             // the bound server ports, "," separated
  std::uint64_t connections = 0;                 // client connections opened to those ports
  std::uint64_t connections_closed = 0;
  proto::mongo::DecoderDrops decoder_drops;      // what the decoders gave up on
  std::uint64_t evicted_connections = 0;         // closed early to make room in the full table
  std::uint64_t failed_decoders = 0;             // connections dropped because their decoder failed
  std::uint64_t events = 0;                      // query events the per-query metrics counted
  std::uint64_t events_with_errors = 0;
  std::uint64_t slow_events = 0;
  std::uint64_t families = 0;                    // distinct query ids
  std::vector<dbagent::FamilyTotal> top;         // the busiest query families

  // A few lines for a person reading the terminal.
  std::string Text() const;
};

// Runs the capture source and then the shutdown sequence. A capture file that cannot be
// opened is fatal: "error creating sniffer: %s" (exit status 1). Returns the summary of the run.
CaptureSummary RunSnifferAgent(const Settings& settings, bool syn_responses = false);

// The start-up line's text ("%s version %s (%s/%d) on host %d starting, binding to %s ...").
std::string StartupLine(const Settings& settings, const CaptureSettings& capture,
                        const std::vector<std::string>& aggr_uris);

}  // namespace qs::snifferagent
