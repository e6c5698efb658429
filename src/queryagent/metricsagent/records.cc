/*
 * Encodes query samples into the gob stream sent to the metrics agent, and turns decoded gob
 * values back into local records. The first sample on an encoder brings the sample's wire type
 * descriptions. Each value then writes its fields by their position in QuerySampleType, and
 * optional fields that are unset are left out. Decoding matches fields by name. ToMetricAgentData
 * first runs Matcher to refuse records a Go receiver would refuse, then copies the fields present.
 * ToQuerySample copies whichever known fields arrive and skips the rest.
 */
#include "queryagent/metricsagent/records.h"

#include <utility>

#include "format/format.h"

namespace qs::queryagent::metricsagent {

namespace {

using gob::FieldType;
using gob::TypeId;
using gob::Value;
using gob::WireType;

// The ids this encoder gives its types, in the order a Go encoder would give them; the names
// are those a Go program's package main would send (receivers match struct fields by name and
// ignore the names of other types).
constexpr TypeId kQuerySampleId = 65;
constexpr TypeId kRuleResultId = 66;
constexpr TypeId kRuleResultsId = 67;
constexpr TypeId kExplainErrorId = 68;
constexpr TypeId kInternalId = 69;
// Shares the value 65 with kQuerySampleId, because server variables are described on the stream
// coming the other way rather than alongside the samples.
constexpr TypeId kMetricAgentDataId = 65;

// Field numbers of QuerySampleType, in the same order as its fields list; EncodeQuerySample
// addresses fields by these numbers, so reordering one list without the other writes values under
// the wrong fields.
enum SampleField {
  kQuery, kDatabase, kUser, kOrigin, kApplicationName, kHost, kTs, kLatency, kText, kTruncated, kSampleError,
  kSampleWarnings, kPlan, kFailedRules, kExplainError, kConnectionId, kInternal, kTextEmptyReason,
};

// Built once, on first call, as a function-local static and returned by reference; the
// FailedRules, ExplainError and Internal fields refer to ids whose descriptions DefineSampleTypes
// sends right after this one.
const WireType& QuerySampleType() {
  static const WireType t{.kind = WireType::Kind::kStruct,
                          .name = "QuerySample",
                          .id = kQuerySampleId,
                          .fields = {{"Query", gob::kUint},
                                     {"Database", gob::kString},
                                     {"User", gob::kString},
                                     {"Origin", gob::kString},
                                     {"ApplicationName", gob::kString},
                                     {"Host", gob::kUint},
                                     {"Ts", gob::kUint},
                                     {"Latency", gob::kFloat},
                                     {"Text", gob::kBytes},
                                     {"Truncated", gob::kBool},
                                     {"SampleError", gob::kString},
                                     {"SampleWarnings", gob::kUint},
                                     {"Plan", gob::kInterface},
                                     {"FailedRules", kRuleResultsId},
                                     {"ExplainError", kExplainErrorId},
                                     {"ConnectionId", gob::kString},
                                     {"Internal", kInternalId},
                                     {"TextEmptyReason", gob::kString}}};
  return t;
}

void DefineSampleTypes(gob::Encoder& enc) {
  // Defined on the outer id stands for all five descriptions, so they go out once per stream;
  // after Encoder::Reset it is false again and the next sample carries them anew.
  if (enc.Defined(kQuerySampleId)) return;
  // Outer type first, then the inner ones in field order, as Go sends them.
  enc.Define(QuerySampleType());
  enc.Define({.kind = WireType::Kind::kSlice, .name = "[]main.RuleResult", .id = kRuleResultsId, .elem = kRuleResultId, .fields = {}});
  enc.Define({.kind = WireType::Kind::kStruct,
              .name = "RuleResult",
              .id = kRuleResultId,
              .fields = {{"Id", gob::kString}, {"Message", gob::kString}}});
  enc.Define({.kind = WireType::Kind::kStruct,
              .name = "ExplainError",
              .id = kExplainErrorId,
              .fields = {{"Code", gob::kInt}, {"CodeStr", gob::kString}, {"Message", gob::kString}}});
  // Internal travels as a map from string to byte slice, so its values may hold any bytes, zero
  // bytes included.
  enc.Define({.kind = WireType::Kind::kMap, .name = "map[string][]uint8", .id = kInternalId, .elem = gob::kBytes,
              .key = gob::kString, .fields = {}});
}

// The remote type of a value's field, by name; 0 when the remote struct has no such field.
TypeId RemoteFieldType(const gob::Decoder& dec, TypeId type, std::string_view name) {
  // Also 0 when the decoder holds no description for the type at all, so Check then counts no
  // match and reports Mismatch.
  const WireType* t = dec.Type(type);
  if (t == nullptr) return 0;
  for (const FieldType& f : t->fields) {
    if (f.name == name) return f.id;
  }
  return 0;
}

// Holds references to the value and decoder, so it must not outlive either; ToMetricAgentData uses
// it only as a temporary within one call.
class Matcher {
 public:
  Matcher(const Value& v, const gob::Decoder& dec, std::string_view local) : v_(v), dec_(dec), local_(local) {}

  // Checks the remote struct against the local field names and types.
  std::expected<void, core::Error> Check(std::initializer_list<std::pair<std::string_view, TypeId>> local) {
    // A value that is not a struct shares no field and is refused the same way.
    if (v_.kind != Value::Kind::kStruct) return Mismatch();
    int matched = 0;
    for (const auto& [name, want] : local) {
      const TypeId got = RemoteFieldType(dec_, v_.type, name);
      // A local field the remote struct lacks is skipped and later keeps its default.
      if (got == 0) continue;
      ++matched;
      // Ids compare directly because basic types use gob's predefined ids on both sides; e.g. a
      // remote Type sent as kInt against the local kUint is refused here.
      if (got != want) {
        return std::unexpected(core::Error(format::Sprintf("gob: field %s of %s has an incompatible type (%d, want %d)",
                                                           name, local_, got, want)));
      }
    }
    // A struct that shares no field name, such as one holding only Extra, is refused even though
    // it is a struct.
    if (matched == 0) return Mismatch();
    return {};
  }

 private:
  std::expected<void, core::Error> Mismatch() const {
    // Names the remote type when the decoder has its description, otherwise falls back to the
    // numeric id.
    const WireType* t = dec_.Type(v_.type);
    return std::unexpected(core::Error(format::Sprintf("gob: type mismatch: no fields matched compiling decoder for %s (remote %s)",
                                                       local_, t != nullptr ? t->name : std::to_string(v_.type))));
  }
  const Value& v_;
  const gob::Decoder& dec_;
  std::string_view local_;
};

}  // namespace

void EncodeQuerySample(gob::Encoder& enc, const apiclient::QuerySample& s) {
  DefineSampleTypes(enc);
  gob::StructWriter w = enc.BeginValue(kQuerySampleId);
  w.Uint(kQuery, s.Query);
  w.String(kDatabase, s.Db);
  w.String(kUser, s.User);
  w.String(kOrigin, s.Origin);
  w.String(kApplicationName, s.ApplicationName);
  w.Uint(kHost, s.Host);
  w.Uint(kTs, s.Ts);
  w.Float(kLatency, s.Latency);
  w.String(kText, s.Text);
  w.Bool(kTruncated, s.Truncated);
  w.String(kSampleError, s.SampleError);
  w.Uint(kSampleWarnings, s.SampleWarnings);
  // A null Plan is left out, so the receiver sees a nil interface; a JSON string goes as its text
  // and any other JSON as its dump, both as an interface holding a Go string. An empty string is
  // not null, so it is still sent.
  if (!s.Plan.is_null()) {
    const std::string plan = s.Plan.is_string() ? s.Plan.get<std::string>() : s.Plan.dump();
    gob::WriteInterface(w.Begin(kPlan), "string", gob::kString, [&](gob::Buffer& b) { b.Bytes(plan); });
  }
  // Empty FailedRules is left out; otherwise the count comes first, then each RuleResult as a
  // nested struct with its own field numbers, 0 for Id and 1 for Message.
  if (!s.FailedRules.empty()) {
    gob::Buffer& b = w.Begin(kFailedRules);
    b.Uint(s.FailedRules.size());
    for (const apiclient::RuleResult& r : s.FailedRules) {
      gob::StructWriter rw(b);
      rw.String(0, r.Id);
      rw.String(1, r.Message);
      rw.End();
    }
  }
  // Written only when set; the numbers 0 to 2 follow Code, CodeStr and Message in the ExplainError
  // description.
  if (s.ExplainErr) {
    gob::StructWriter ew(w.Begin(kExplainError));
    ew.Int(0, s.ExplainErr->Code);
    ew.String(1, s.ExplainErr->CodeStr);
    ew.String(2, s.ExplainErr->Message);
    ew.End();
  }
  w.String(kConnectionId, s.ConnectionId);
  // Left out when empty; otherwise the entry count, then each key and value as byte strings in the
  // map's iteration order.
  if (!s.Internal.empty()) {
    gob::Buffer& b = w.Begin(kInternal);
    b.Uint(s.Internal.size());
    for (const auto& [k, v] : s.Internal) {
      b.Bytes(k);
      b.Bytes(v);
    }
  }
  w.String(kTextEmptyReason, s.TextEmptyReason);
  enc.EndValue(w);
}

void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d) {
  enc.Define({.kind = WireType::Kind::kStruct,
              .name = "MetricAgentData",
              .id = kMetricAgentDataId,
              .fields = {{"Type", gob::kUint}, {"Name", gob::kString}, {"Value", gob::kString}}});
  // The numbers 0, 1 and 2 follow Type, Name and Value in the description just defined.
  gob::StructWriter w = enc.BeginValue(kMetricAgentDataId);
  w.Uint(0, d.Type);
  w.String(1, d.Name);
  w.String(2, d.Value);
  enc.EndValue(w);
}

// The shape check runs first, so a record of the wrong shape fails before any field is copied.
std::expected<MetricAgentData, core::Error> ToMetricAgentData(const Value& v, const gob::Decoder& dec) {
  if (auto ok = Matcher(v, dec, "MetricAgentData").Check({{"Type", gob::kUint}, {"Name", gob::kString}, {"Value", gob::kString}});
      !ok) {
    return std::unexpected(ok.error());
  }
  MetricAgentData d;
  // An absent field keeps its default, so a record whose Type field is missing stays kNoMessage.
  if (const Value* t = v.Field("Type")) {
    // MetricAgentDataType holds 8 bits: 255 passes, while 256 is an error rather than wrapping to
    // 0.
    if (t->u > 0xff) return std::unexpected(core::Error(format::Sprintf("gob: value out of range: %d for Type", t->u)));
    d.Type = static_cast<MetricAgentDataType>(t->u);
  }
  // Name and Value take the decoded text as it is; Check has already required them to be strings
  // when present.
  if (const Value* n = v.Field("Name")) d.Name = n->s;
  if (const Value* x = v.Field("Value")) d.Value = x->s;
  return d;
}

// No shape check here, unlike ToMetricAgentData: any struct is accepted, unknown field names are
// skipped, and missing ones keep their defaults.
std::expected<apiclient::QuerySample, core::Error> ToQuerySample(const Value& v, const gob::Decoder& /*dec*/) {
  if (v.kind != Value::Kind::kStruct) return std::unexpected(core::Error("gob: a QuerySample must be a struct"));
  apiclient::QuerySample s;
  for (const Value& f : v.fields) {
    const std::string& name = f.field_name;
    // Casts the decoded unsigned value to whatever integer type the target field has.
    const auto get_u = [&f](auto& out) { out = static_cast<std::remove_reference_t<decltype(out)>>(f.u); };
    if (name == "Query") get_u(s.Query);
    else if (name == "Database") s.Db = f.s;
    else if (name == "User") s.User = f.s;
    else if (name == "Origin") s.Origin = f.s;
    else if (name == "ApplicationName") s.ApplicationName = f.s;
    else if (name == "Host") get_u(s.Host);
    else if (name == "Ts") get_u(s.Ts);
    else if (name == "Latency") s.Latency = f.f;
    else if (name == "Text") s.Text = f.s;
    else if (name == "Truncated") s.Truncated = f.b;
    else if (name == "SampleError") s.SampleError = f.s;
    else if (name == "SampleWarnings") get_u(s.SampleWarnings);
    else if (name == "Plan") {
      // The interface's concrete value arrives as its first element and its text becomes Plan;
      // with no element Plan keeps its default.
      if (!f.elems.empty()) s.Plan = f.elems[0].s;
    } else if (name == "FailedRules") {
      for (const Value& r : f.elems) {
        apiclient::RuleResult rr;
        if (const Value* id = r.Field("Id")) rr.Id = id->s;
        if (const Value* m = r.Field("Message")) rr.Message = m->s;
        s.FailedRules.push_back(std::move(rr));
      }
    } else if (name == "ExplainError") {
      apiclient::ExplainError e;
      if (const Value* c = f.Field("Code")) e.Code = static_cast<int>(c->i);
      if (const Value* c = f.Field("CodeStr")) e.CodeStr = c->s;
      if (const Value* m = f.Field("Message")) e.Message = m->s;
      s.ExplainErr = e;
    } else if (name == "Internal") {
      // Elements alternate key and value; stepping by two while i + 1 < size drops a trailing
      // unpaired element, e.g. 7 elements give 3 entries.
      for (std::size_t i = 0; i + 1 < f.elems.size(); i += 2) s.Internal[f.elems[i].s] = f.elems[i + 1].s;
    } else if (name == "ConnectionId") s.ConnectionId = f.s;
    else if (name == "TextEmptyReason") s.TextEmptyReason = f.s;
  }
  return s;
}

}  // namespace qs::queryagent::metricsagent
