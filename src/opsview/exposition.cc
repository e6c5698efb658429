/*
 * Turns a published statistics snapshot and a list of health points into three views: the
 * Prometheus text format, a JSON document and a self-refreshing HTML page. RenderMetrics fills a
 * Families collector through QueryFamilies, Totals and Health in that order, then hands the family
 * list to the prometheus-cpp text serializer, so families appear in the order they were first
 * registered. The JSON and HTML renderers build their strings by hand from the same snapshot.
 * Label values taken from snapshot strings or health points go through BoundLabel, and text placed
 * in the page goes through AppendHtml.
 */
#include "opsview/exposition.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "common/identity.h"
#include "format/format.h"
#include "format/json.h"

namespace qs::opsview {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Joins the agent's metric name and the suffix with an underscore; e.g. "queries_total" gives
// AgentMetricName followed by "_queries_total".
std::string Name(std::string_view suffix) {
  std::string n(common::AgentMetricName);
  n.append("_").append(suffix);
  return n;
}

// Converts nanoseconds to seconds as a double; 1'500'000 ns gives 0.0015.
double Seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Maps a family's one-letter action code to its label text; any letter not listed gives "?".
std::string_view ActionName(char a) {
  switch (a) {
    case 'q': return "query";
    case 'f': return "fetch";
    case 'c': return "close";
    case 'e': return "e";
    case 'p': return "p";
    default: return "?";
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  // Reads a byte as unsigned, so that bytes at or above 0x80 compare correctly even where char is
  // signed.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  // ASCII is one byte. Otherwise the lead byte sets the length: 110xxxxx means two, 1110xxxx
  // three, 11110xxx four, and its payload bits start the code point. A continuation byte or an
  // 11111xxx byte in lead position returns 0.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid; e.g. a trailing "\xe2\x82" needs 3
  // bytes but only 2 remain.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    // Each following byte must have the form 10xxxxxx, and its six low bits are shifted into the
    // code point.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Collects metric families in insertion order. index maps each family name to its position in
// list, so samples added later under the same name join the same family. The help text and type
// given on the first Get are the ones kept; later calls pass empty help and only look the family
// up.
struct Families {
  std::vector<MetricFamily> list;
  std::map<std::string, std::size_t, std::less<>> index;

  // An existing family is returned as it is, whatever help and type are passed; a new one is
  // appended with no samples.
  MetricFamily& Get(const std::string& name, const std::string& help, MetricType type) {
    if (auto it = index.find(name); it != index.end()) return list[it->second];
    index.emplace(name, list.size());
    list.push_back(MetricFamily{name, help, type, {}});
    return list.back();
  }
  // Adds one counter sample with the given labels, creating the family as a counter if it does not
  // exist yet.
  void Counter(const std::string& name, const std::string& help, std::vector<ClientMetric::Label> labels, double v) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = v;
    Get(name, help, MetricType::Counter).metric.push_back(std::move(m));
  }
  // Same as Counter, but fills the gauge value and creates a gauge family.
  void Gauge(const std::string& name, const std::string& help, std::vector<ClientMetric::Label> labels, double v) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = v;
    Get(name, help, MetricType::Gauge).metric.push_back(std::move(m));
  }
};

// Builds the six labels shared by every sample of one family, always in the same order so a
// metric's samples all carry the same label names. The other family gets kOtherName as query_id
// and empty values for the rest. A listed family gets its 64-bit id as 16 zero-padded hex digits
// (0xabc gives "0000000000000abc") and its strings bounded by BoundLabel.
std::vector<ClientMetric::Label> FamilyLabels(const dbagent::FamilySnapshot& f) {
  if (f.other) {
    return {{"query_id", std::string(dbagent::kOtherName)}, {"action", ""}, {"verb", ""}, {"database", ""},
            {"collection", ""}, {"digest", ""}};
  }
  return {{"query_id", format::Sprintf("%016x", f.query)},
          {"action", std::string(ActionName(f.action))},
          {"verb", BoundLabel(f.verb)},
          {"database", BoundLabel(f.database)},
          {"collection", BoundLabel(f.collection)},
          {"digest", BoundLabel(f.digest)}};
}

// Emits per-family samples: requests, time, examined, returned and max once per family, plus one
// errors sample per error code, which carries an extra code label.
void QueryFamilies(Families& out, const dbagent::StatsSnapshot& s) {
  const std::string requests = Name("query_requests_total"), errors = Name("query_errors_total"),
                    time = Name("query_duration_seconds_total"), examined = Name("query_rows_examined_total"),
                    returned = Name("query_rows_returned_total"), p99 = Name("query_p99_latency_seconds"),
                    max = Name("query_max_latency_seconds");
  // Declared first so that every family appears even before any query was seen.
  out.Get(requests, "Counted executions of the query family", MetricType::Counter);
  out.Get(errors, "Executions of the query family that failed, by error code", MetricType::Counter);
  out.Get(time, "Total time of the query family's counted executions", MetricType::Counter);
  out.Get(examined, "Rows (documents) the query family examined", MetricType::Counter);
  out.Get(returned, "Rows (documents) the query family returned", MetricType::Counter);
  out.Get(p99, "0.99 quantile of the query family's latency in the latest second it ran", MetricType::Gauge);
  out.Get(max, "Longest single execution of the query family", MetricType::Gauge);
  for (const auto& f : s.families) {
    const auto labels = FamilyLabels(f);
    out.Counter(requests, "", labels, static_cast<double>(f.total.count));
    for (const auto& e : f.total.error_codes) {
      auto l = labels;
      l.push_back({"code", BoundLabel(e.code)});
      out.Counter(errors, "", std::move(l), static_cast<double>(e.count));
    }
    out.Counter(time, "", labels, Seconds(f.total.duration_ns));
    out.Counter(examined, "", labels, static_cast<double>(f.total.rows_examined));
    out.Counter(returned, "", labels, static_cast<double>(f.total.rows_returned));
    // The other family gets no p99 gauge; every other per-family metric has a sample for it.
    if (!f.other) out.Gauge(p99, "", labels, f.p99_ns / 1e9);
    out.Gauge(max, "", labels, Seconds(f.max_ns));
  }
}

// Emits the unlabelled totals, the cumulative latency histogram, and the per-database and per-verb
// counters.
void Totals(Families& out, const dbagent::StatsSnapshot& s) {
  const auto& t = s.totals.total;
  out.Counter(Name("queries_total"), "Counted query executions", {}, static_cast<double>(t.count));
  out.Counter(Name("query_failures_total"), "Query executions that failed", {}, static_cast<double>(t.errors));
  out.Counter(Name("queries_duration_seconds_total"), "Total time of counted query executions", {},
              Seconds(t.duration_ns));
  out.Counter(Name("queries_rows_examined_total"), "Rows (documents) examined by all queries", {},
              static_cast<double>(t.rows_examined));
  out.Counter(Name("queries_rows_returned_total"), "Rows (documents) returned by all queries", {},
              static_cast<double>(t.rows_returned));
  out.Counter(Name("events_processed_total"), "Query events the statistics task processed", {},
              static_cast<double>(s.events));

  // Buckets are cumulative: each counts every event up to its bound.
  ClientMetric h;
  // With band counts 3, 1, 0, 3 the buckets hold 3, 4, 4, 7. Bands beyond the shorter of the two
  // vectors are ignored.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < s.band_counts.size() && i < s.band_max_seconds.size(); ++i) {
    running += s.band_counts[i];
    h.histogram.bucket.push_back({running, s.band_max_seconds[i]});
  }
  // The text format needs a final +Inf bucket. One is added holding the full count unless the last
  // band's bound is already infinite; e.g. bounds 0.001 and 1 with counts 2 and 1 give buckets 2,
  // 3 and +Inf 3.
  if (h.histogram.bucket.empty() || !std::isinf(h.histogram.bucket.back().upper_bound)) {
    h.histogram.bucket.push_back({running, std::numeric_limits<double>::infinity()});
  }
  // The count is the sum of the band counts, while the sum comes from the total duration of all
  // counted executions.
  h.histogram.sample_count = running;
  h.histogram.sample_sum = Seconds(t.duration_ns);
  out.Get(Name("query_latency_seconds"), "Latency of counted query executions longer than one microsecond",
          MetricType::Histogram)
      .metric.push_back(std::move(h));

  // Builds the same three counters first for databases and then for verbs. The label name is the
  // same word used in the metric name, e.g. Name("database_requests_total") with label
  // database="shop".
  for (const auto& [list, what] : {std::pair{&s.databases, std::string("database")}, std::pair{&s.verbs, std::string("verb")}}) {
    const std::string r = Name(what + "_requests_total"), e = Name(what + "_errors_total"),
                      d = Name(what + "_duration_seconds_total");
    out.Get(r, "Counted query executions per " + what, MetricType::Counter);
    out.Get(e, "Failed query executions per " + what, MetricType::Counter);
    out.Get(d, "Total time of counted query executions per " + what, MetricType::Counter);
    for (const auto& n : *list) {
      std::vector<ClientMetric::Label> l{{what, BoundLabel(n.name)}};
      out.Counter(r, "", l, static_cast<double>(n.total.count));
      out.Counter(e, "", l, static_cast<double>(n.total.errors));
      out.Counter(d, "", l, Seconds(n.total.duration_ns));
    }
  }
}

// Copies each health point into a counter or gauge family under its own full name, with no agent
// prefix added, and passes its label values through BoundLabel. The first point with a given name
// sets the help text.
void Health(Families& out, const std::vector<HealthPoint>& health) {
  for (const auto& p : health) {
    std::vector<ClientMetric::Label> l;
    for (const auto& [k, v] : p.labels) l.push_back({k, BoundLabel(v)});
    if (p.kind == HealthPoint::Kind::kCounter) {
      out.Counter(p.name, p.help, std::move(l), p.value);
    } else {
      out.Gauge(p.name, p.help, std::move(l), p.value);
    }
  }
}

// Escapes the five characters that have meaning in HTML text and attribute values, so a digest
// holding <script> is shown as text.
void AppendHtml(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Formats nanoseconds as milliseconds with three decimals; 2'500'000 gives "2.500".
std::string Ms(double ns) { return format::Sprintf("%.3f", ns / 1e6); }

// Short axis label for a band's upper bound in seconds. An infinite bound shows the fixed, already
// escaped text &gt;1s; 0.005 shows as "5ms" and 0.0001 as "100us".
std::string BandLabel(double max) {
  if (std::isinf(max)) return "&gt;1s";
  if (max >= 1) return format::Sprintf("%gs", max);
  if (max >= 0.001) return format::Sprintf("%gms", max * 1e3);
  return format::Sprintf("%gus", max * 1e6);
}

}  // namespace

// Walks v one character at a time. An invalid byte becomes '?' and advances one byte, an ASCII
// control character or DEL becomes a space, and any other character is copied whole. It stops
// before the first character that would push past kLabelLimit, so a character is never split; e.g.
// "x" followed by two-byte characters stops at 127 bytes.
std::string BoundLabel(std::string_view v) {
  std::string out;
  out.reserve(std::min(v.size(), kLabelLimit));
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t n = Utf8Len(v, i);
    if (n == 0) {
      if (out.size() + 1 > kLabelLimit) break;
      out += '?';
      ++i;
      continue;
    }
    if (out.size() + n > kLabelLimit) break;
    const auto c = static_cast<unsigned char>(v[i]);
    // Only one-byte characters are checked for control codes; multi-byte characters are copied
    // unchanged.
    if (n == 1 && (c < 0x20 || c == 0x7f)) {
      out += ' ';
    } else {
      out.append(v.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Reads the first line of /proc/self/stat and appends CPU time and resident memory. If the line
// cannot be read or holds no ')', nothing is appended.
void ProcessHealth(std::vector<HealthPoint>& out) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      // Skipping ')' and the space after it makes the first token field 3, the state, which is why
      // i starts at 3.
      std::istringstream in(line.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0, rss = 0;
      // Field 14 is utime and field 15 is stime, both in clock ticks; field 24 is rss in pages,
      // and reading stops there.
      for (int i = 3; in >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
        if (i == 24) {
          rss = std::stod(field);
          break;
        }
      }
      // Ticks are divided by the clock rate and pages multiplied by the page size; e.g. 250 ticks
      // at 100 per second give 2.5 s.
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                     HealthPoint::Kind::kCounter, {}, (utime + stime) / tick});
      out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes", HealthPoint::Kind::kGauge, {},
                     rss * page});
    }
  }
}

// The order of these three calls sets the family order in the output. A health point whose name
// matches an earlier family would join that family.
std::string RenderMetrics(const dbagent::StatsSnapshot& s, const std::vector<HealthPoint>& health) {
  Families f;
  QueryFamilies(f, s);
  Totals(f, s);
  Health(f, health);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, f.list);
  return out.str();
}

// Writes JSON by hand: the header figures, one object per family, then the raw per-band counts,
// which are not cumulative, each with its bound as le. For the other family, query_id is
// kOtherName and action is empty. mean_seconds is 0 when count is 0. Count 2 over 6 ms gives
// total_seconds 0.006000000 and mean_seconds 0.003000000.
std::string RenderFamiliesJson(const dbagent::StatsSnapshot& s) {
  std::string o = "{\"seconds\":" + std::to_string(s.seconds) + ",\"events\":" + std::to_string(s.events) +
                  ",\"families\":[";
  bool first = true;
  for (const auto& f : s.families) {
    if (!first) o += ',';
    first = false;
    o += "{\"query_id\":";
    format::AppendJSONString(o, f.other ? std::string(dbagent::kOtherName) : format::Sprintf("%016x", f.query));
    o += ",\"other\":";
    o += f.other ? "true" : "false";
    for (const auto& [k, v] : {std::pair{"action", std::string(f.other ? "" : ActionName(f.action))},
                               std::pair{"verb", f.verb}, std::pair{"database", f.database},
                               std::pair{"collection", f.collection}, std::pair{"digest", f.digest}}) {
      o += ",\"";
      o += k;
      o += "\":";
      format::AppendJSONString(o, v);
    }
    o += format::Sprintf(",\"count\":%d,\"errors\":%d,\"total_seconds\":%.9f,\"mean_seconds\":%.9f,"
                         "\"p99_seconds\":%.9f,\"max_seconds\":%.9f,\"rows_examined\":%d,\"rows_returned\":%d",
                         f.total.count, f.total.errors, Seconds(f.total.duration_ns),
                         f.total.count ? Seconds(f.total.duration_ns) / static_cast<double>(f.total.count) : 0.0,
                         f.p99_ns / 1e9, Seconds(f.max_ns), f.total.rows_examined, f.total.rows_returned);
    o += ",\"error_codes\":{";
    bool fc = true;
    for (const auto& e : f.total.error_codes) {
      if (!fc) o += ',';
      fc = false;
      format::AppendJSONString(o, e.code);
      o += ':' + std::to_string(e.count);
    }
    o += "}}";
  }
  o += "],\"histogram\":[";
  for (std::size_t i = 0; i < s.band_counts.size() && i < s.band_max_seconds.size(); ++i) {
    if (i) o += ',';
    const double m = s.band_max_seconds[i];
    o += "{\"le\":";
    // An infinite bound is written as the string "+Inf", because JSON has no infinite number;
    // finite bounds use %g, e.g. 0.0005.
    o += std::isinf(m) ? std::string("\"+Inf\"") : format::Sprintf("%g", m);
    o += ",\"count\":" + std::to_string(s.band_counts[i]) + "}";
  }
  o += "]}";
  return o;
}

// Builds a complete HTML page: a summary line, an SVG bar chart of the band counts, a table of
// families and a table of health points. Every string taken from the snapshot or from health
// points is escaped with AppendHtml.
std::string RenderStatusPage(const dbagent::StatsSnapshot& s, const std::vector<HealthPoint>& health,
                             int refresh_seconds) {
  std::string o;
  o += "<!DOCTYPE html><html><head><meta charset=\"utf-8\">";
  o += format::Sprintf("<meta http-equiv=\"refresh\" content=\"%d\">", refresh_seconds);
  o += "<title>";
  AppendHtml(o, common::Name);
  o += " status</title><style>"
       "body{font-family:sans-serif;margin:1em;color:#222}"
       "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:2px 6px}"
       "td.n{text-align:right}td.d{font-family:monospace;max-width:40em;overflow:hidden}"
       "</style></head><body><h1>";
  AppendHtml(o, common::Name);
  o += "</h1>";
  o += format::Sprintf("<p id=\"summary\">events processed: <b id=\"events\">%d</b>, queries counted: <b>%d</b>, "
                       "failed: <b>%d</b>, snapshots: %d</p>",
                       s.events, s.totals.total.count, s.totals.total.errors, s.seconds);

  // The latency histogram as bars, one per band.
  o += "<h2>Latency</h2>";
  // top starts at 1, so the division below never divides by zero when every band is empty. The
  // fullest band is drawn kH pixels tall; counts 3 and 1 give heights 160 and 53.
  std::uint64_t top = 1;
  for (auto c : s.band_counts) top = std::max(top, c);
  constexpr int kBarW = 44, kH = 160;
  // Each band gets kBarW pixels plus a 5-pixel margin on each side. The 40 extra pixels of height
  // hold the bound and count text rows below the bars.
  const int w = static_cast<int>(s.band_counts.size()) * kBarW + 10;
  o += format::Sprintf("<svg id=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\">", w,
                       kH + 40);
  for (std::size_t i = 0; i < s.band_counts.size() && i < s.band_max_seconds.size(); ++i) {
    const int h = static_cast<int>(static_cast<double>(s.band_counts[i]) / static_cast<double>(top) * kH);
    // y is kH - h, so all bars stand on a common baseline at y = kH.
    const int x = 5 + static_cast<int>(i) * kBarW;
    o += format::Sprintf("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#4a7ab5\"><title>%d</title></rect>",
                         x, kH - h, kBarW - 6, h, s.band_counts[i]);
    o += format::Sprintf("<text x=\"%d\" y=\"%d\" font-size=\"10\">%s</text>", x, kH + 14,
                         BandLabel(s.band_max_seconds[i]));
    o += format::Sprintf("<text x=\"%d\" y=\"%d\" font-size=\"10\">%d</text>", x, kH + 28, s.band_counts[i]);
  }
  o += "</svg>";

  o += "<h2>Busiest query families</h2><table id=\"families\"><thead><tr><th>query id</th><th>action</th>"
       "<th>database</th><th>collection</th><th>count</th><th>errors</th><th>mean ms</th><th>p99 ms</th>"
       "<th>max ms</th><th>digest</th></tr></thead><tbody>";
  for (const auto& f : s.families) {
    o += "<tr><td>";
    AppendHtml(o, f.other ? std::string(dbagent::kOtherName) : format::Sprintf("%016x", f.query));
    o += "</td><td>";
    if (!f.other) AppendHtml(o, ActionName(f.action));
    o += "</td><td>";
    AppendHtml(o, f.database);
    o += "</td><td>";
    AppendHtml(o, f.collection);
    // The mean is duration over count, or 0 when count is 0; p99 and max are already in
    // nanoseconds, so Ms only rescales them.
    o += format::Sprintf("</td><td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%s</td>"
                         "<td class=\"n\">%s</td><td class=\"n\">%s</td><td class=\"d\">",
                         f.total.count, f.total.errors,
                         Ms(f.total.count ? static_cast<double>(f.total.duration_ns) / static_cast<double>(f.total.count) : 0),
                         Ms(f.p99_ns), Ms(static_cast<double>(f.max_ns)));
    AppendHtml(o, f.digest);
    o += "</td></tr>";
  }
  o += "</tbody></table>";

  o += "<h2>Capture and drops</h2><table id=\"health\"><thead><tr><th>figure</th><th>labels</th><th>value</th>"
       "</tr></thead><tbody>";
  for (const auto& p : health) {
    o += "<tr><td>";
    AppendHtml(o, p.name);
    o += "</td><td>";
    bool first = true;
    for (const auto& [k, v] : p.labels) {
      if (!first) o += ", ";
      first = false;
      AppendHtml(o, k);
      o += '=';
      AppendHtml(o, BoundLabel(v));
    }
    // The value is first formatted with %.6g, so 5 shows as "5" and 1234567 as "1.23457e+06".
    o += format::Sprintf("</td><td class=\"n\">%s</td></tr>", format::Sprintf("%.6g", p.value));
  }
  o += "</tbody></table></body></html>";
  return o;
}

}  // namespace qs::opsview
