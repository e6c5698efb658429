// The records the agent exchanges with the product API, with their JSON names.
//
// The API was first served to agents that encode records the Go way, so the encodings follow
// that: fields in declaration order, 64-bit ids as decimal strings where the API expects
// ",string", byte strings as standard Base64, empty "omitempty" fields left out, absent lists
// and maps as null. Invalid UTF-8 in texts (they often come from captured traffic) is replaced
// by U+FFFD instead of failing the whole request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::apiclient {

using Json = nlohmann::ordered_json;

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

struct AgentStatus {
  int Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  static constexpr std::string_view kTypeName = "apiclient.AgentFeature";

  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;

  // The literal form %#v prints in the feature loop's log lines.
  std::string GoString() const;
  friend bool operator==(const AgentFeature&, const AgentFeature&) = default;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // written as a decimal string
  std::string Message;
  std::string Meta;
  std::string Action;   // omitted when empty
  uint32_t Alert = 0;   // omitted when 0
  bool Internal = false;  // omitted when false
  bool Resolved = false;  // omitted when false
};

struct Query {
  uint64_t Id = 0;  // written as a decimal string
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;  // null when absent
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;  // written as a decimal string
  std::string Db;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  std::string Text;    // raw bytes, written as Base64
  bool Truncated = false;
  std::string SampleError;     // omitted when empty
  uint32_t SampleWarnings = 0;  // omitted when 0
  Json Plan;                    // omitted when null
  std::vector<RuleResult> FailedRules;  // null when empty
  std::optional<ExplainError> ExplainErr;  // "explainError", omitted when absent
  std::string ConnectionId;     // omitted when empty
  std::string TextEmptyReason;  // omitted when empty
  // Side data for the agent's own use; never sent.
  std::map<std::string, std::string> Internal;
};

Json ToJson(const AgentTaskStatus& v);
Json ToJson(const AgentStatus& v);
Json ToJson(const AgentFeature& v);
Json ToJson(const std::vector<AgentFeature>& v);
Json ToJson(const ConfigElem& v);
Json ToJson(const ConfigData& v);
Json ToJson(const Event& v);
Json ToJson(const Query& v);
Json ToJson(const std::vector<Query>& v);
Json ToJson(const RuleResult& v);
Json ToJson(const ExplainError& v);
Json ToJson(const QuerySample& v);

// Serialises j compactly; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace qs::apiclient
