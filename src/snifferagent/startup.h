// Start-up validation: right after the options are parsed, the checks that end the process with
// a fixed status and message, logging pointed at its file, the API client, the configuration
// kept for this agent by the API, and the settings the run loop reads. Runs on the start-up
// task before any task of the run loop is started.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// What the run loop needs from start-up beyond the option table.
struct StartupResult {
  std::string binding_as_written;  // with the "binding-add-interfaces" additions
};

// Parses the options from argv and validates them in order; every failure ends the process
// with its status. Afterwards "binding" holds the parsed bind strings joined with ",".
StartupResult ConfigInit(int argc, char** argv);

// Options the API may not set: they name a program, a file or directory, a transport address
// or a secret, so a compromised or mistaken API answer could otherwise redirect what the agent
// runs, writes or talks to.
const std::set<std::string, std::less<>>& RemoteConfigDenied();

// The fetched name/value pairs without the denied ones; each one dropped is warned about by
// name ("remote configuration cannot set %q: ignored").
std::map<std::string, std::string> FilterRemoteConfig(const std::map<std::string, std::string>& values);

// The log file's path: log_dir joined with "<Name>_<host id>.log".
std::string LogFilePath(std::string_view log_dir, std::uint64_t host_id);

// Lets the process's threads run on at most n of the processors it may use now (n < 1: no
// limit); returns the processors applied, in the order the kernel numbers them.
std::string LimitProcessors(std::int64_t n);

}  // namespace qs::snifferagent
