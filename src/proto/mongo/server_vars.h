// The server-variable task: MongoDB server variables the metrics agent reports (its data
// queue) adjust the decoder's settings; so far the slow-query threshold ("slowOpThresholdMs").
#pragma once

#include <cstdint>
#include <string_view>

#include "core/queue.h"

namespace qs::proto::mongo {

// Message type of a server variable.
inline constexpr std::uint8_t kMetricAgentServerVariable = 1;

// Applies one message from the metrics agent (its type, name and value).
void ApplyServerVariable(std::uint8_t type, std::string_view name, std::string_view value);

// The task body: applies every message of in until it is closed. Data is the metrics-agent
// message record, with the fields Type, Name and Value.
template <class Data>
void RunServerVariables(const core::Queue<Data>& in) {
  for (Data& d : in) ApplyServerVariable(static_cast<std::uint8_t>(d.Type), d.Name, d.Value);
}

}  // namespace qs::proto::mongo
