#include "apiclient/records.h"

#include <cmath>
#include <string>

#include "format/format.h"

namespace qs::apiclient {

namespace {

Json Null() { return Json(nullptr); }

// Whole numbers print without a fraction ("duration":0, not 0.0), as the API's other clients
// write them.
Json Float(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) return Json(static_cast<int64_t>(d));
  return Json(d);
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json ToJson(const AgentTaskStatus& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
  return j;
}

Json ToJson(const AgentStatus& v) {
  Json j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  Json tasks = Json::array();
  for (const auto& t : v.Tasks) tasks.push_back(ToJson(t));
  j["tasks"] = std::move(tasks);
  return j;
}

Json ToJson(const AgentFeature& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.StateExtra;
  if (!v.Attributes.empty()) {
    Json a = Json::object();
    for (const auto& [k, val] : v.Attributes) a[k] = val;
    j["attributes"] = std::move(a);
  }
  j["ts"] = v.Ts;
  return j;
}

Json ToJson(const std::vector<AgentFeature>& v) {
  Json j = Json::array();
  for (const auto& f : v) j.push_back(ToJson(f));
  return j;
}

std::string AgentFeature::GoString() const {
  std::string attrs;
  if (Attributes.empty()) {
    attrs = "map[string]string(nil)";
  } else {
    attrs = "map[string]string{";
    bool first = true;
    for (const auto& [k, val] : Attributes) {
      if (!first) attrs += ", ";
      first = false;
      attrs += format::Quote(k) + ":" + format::Quote(val);
    }
    attrs += "}";
  }
  return format::Sprintf("apiclient.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, "
                         "Attributes:%s, Ts:%#x}",
                         Name, Description, State, Severity, StateExtra, attrs, Ts);
}

Json ToJson(const ConfigElem& v) {
  Json j = Json::object();
  j["value"] = v.Value ? Json(*v.Value) : Null();
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
  return j;
}

Json ToJson(const ConfigData& v) {
  Json elems = Json::object();
  for (const auto& [k, e] : v.Elems) elems[k] = ToJson(e);
  Json j = Json::object();
  j["Elems"] = std::move(elems);
  return j;
}

Json ToJson(const Event& v) {
  Json j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = Float(v.Duration);
  j["level"] = v.Level;
  j["score"] = Float(v.Score);
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& v) {
  Json j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
  if (v.Tags) {
    Json tags = Json::object();
    for (const auto& [k, list] : *v.Tags) tags[k] = list;
    j["tags"] = std::move(tags);
  } else {
    j["tags"] = Null();
  }
  return j;
}

Json ToJson(const std::vector<Query>& v) {
  Json j = Json::array();
  for (const auto& q : v) j.push_back(ToJson(q));
  return j;
}

Json ToJson(const RuleResult& v) {
  Json j = Json::object();
  j["id"] = v.Id;
  if (!v.Message.empty()) j["message"] = v.Message;
  return j;
}

Json ToJson(const ExplainError& v) {
  Json j = Json::object();
  j["code"] = v.Code;
  j["codeStr"] = v.CodeStr;
  j["message"] = v.Message;
  return j;
}

Json ToJson(const QuerySample& v) {
  Json j = Json::object();
  j["query"] = std::to_string(v.Query);
  j["db"] = v.Db;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = Float(v.Latency);
  j["text"] = Base64(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (!v.Plan.is_null()) j["plan"] = v.Plan;
  if (v.FailedRules.empty()) {
    j["FailedRules"] = Null();
  } else {
    Json rules = Json::array();
    for (const auto& r : v.FailedRules) rules.push_back(ToJson(r));
    j["FailedRules"] = std::move(rules);
  }
  if (v.ExplainErr) j["explainError"] = ToJson(*v.ExplainErr);
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
  return j;
}

}  // namespace qs::apiclient
