#include "queryagent/filter/filter.h"

#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::queryagent::filter {

std::string String(Result r) {
  if (r == 0) return "[PASSTHROUGH]";
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(Drop(r), "DROP");
  add(Sample(r), "SAMPLE");
  add(Important(r), "IMPORTANT");
  add(Unimportant(r), "UNIMPORTANT");
  add(Audit(r), "AUDIT");
  add(RateLimited(r), "RATELIMITED");
  return "[" + out + "]";
}

Result FilterChain::Check(core::WallTime now, const Event& e) const {
  Result r = 0;
  for (const auto& f : filters_) {
    r = f->Check(now, e, r);
    if (Drop(r)) break;
  }
  return r;
}

Result EligibleFilter::Check(core::WallTime, const Event& e, Result r) {
  if ((e.Action() != "query" && e.Action() != "execute") || e.IsCursorOp()) return r | DROP;
  if (e.TextIsEmpty()) r |= UNIMPORTANT;
  for (const auto& t : e.Tags()) {
    if (t.name == "qsopts" && t.value == "sampleexplain") return r | DROP;
  }
  return r;
}

Result LongRunningFilter::Check(core::WallTime, const Event& e, Result r) {
  const double d = static_cast<double>(e.Duration().count()) / 1e9;
  if (d > threshold_) return r | SAMPLE | IMPORTANT;
  if (e.Duration().count() == 0 || e.Duration().count() == 1000) return r | UNIMPORTANT;
  return r;
}

ErrorFilter::ErrorFilter() : malformed_(proto::mongo::mongodigest::QueryID("malformed query")) {}

Result ErrorFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r | SAMPLE | IMPORTANT;
  if (e.QueryID() == malformed_) return e.TextIsEmpty() ? (r | DROP) : (r | SAMPLE | IMPORTANT);
  return r;
}

Result DropUnsampledFilter::Check(core::WallTime, const Event&, Result r) { return Sample(r) ? r : (r | DROP); }

Result DropQuillstreamQueriesFilter::Check(core::WallTime, const Event& e, Result r) {
  if (e.Text().find("sampleexplain") != std::string_view::npos) return r | DROP;
  return r;
}

}  // namespace qs::queryagent::filter
