// The records on the channel to the metrics agent, in the gob encoding: query samples go out,
// server variables come in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "apiclient/records.h"
#include "core/error.h"
#include "gob/gob.h"

namespace qs::queryagent::metricsagent {

using MetricAgentDataType = std::uint8_t;
inline constexpr MetricAgentDataType kNoMessage = 0;
inline constexpr MetricAgentDataType kServerVariable = 1;

// One message from the metrics agent.
struct MetricAgentData {
  MetricAgentDataType Type = kNoMessage;
  std::string Name;
  std::string Value;
  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

// Appends one sample to the stream, its type descriptions first when the stream has not had them.
void EncodeQuerySample(gob::Encoder& enc, const apiclient::QuerySample& s);

// The local record of a decoded value, fields matched by name as a Go receiver matches them:
// unknown fields are ignored, a field of an incompatible type or a value out of range is an
// error, and so is a record sharing no field with ours.
std::expected<MetricAgentData, core::Error> ToMetricAgentData(const gob::Value& v, const gob::Decoder& dec);
std::expected<apiclient::QuerySample, core::Error> ToQuerySample(const gob::Value& v, const gob::Decoder& dec);

// For tests and the peer's direction: a server-variable value on a stream.
void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d);

}  // namespace qs::queryagent::metricsagent
