// Tests that check decoded traffic against the corpus oracle: its rows (one per MongoDB message a
// dissector saw, tab-separated with a header line) by column name, with the capture time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qs::proto::mongo::testutil {

struct OracleRow {
  std::map<std::string, std::string> f;
  std::int64_t ns = 0;  // capture time, nanoseconds since the epoch
  const std::string& operator[](const std::string& k) const {
    static const std::string empty;
    auto it = f.find(k);
    return it == f.end() ? empty : it->second;
  }
};

// "seconds.fraction" as nanoseconds.
inline std::int64_t ParseOracleTime(const std::string& s) {
  const auto dot = s.find('.');
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  frac.resize(9, '0');
  return std::stoll(s.substr(0, dot)) * 1'000'000'000 + std::stoll(frac);
}

inline std::vector<OracleRow> ReadOracle(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> cols;
  std::stringstream hs(line);
  for (std::string c; std::getline(hs, c, '\t');) cols.push_back(c);
  std::vector<OracleRow> rows;
  while (std::getline(in, line)) {
    OracleRow r;
    std::size_t start = 0;
    for (const auto& col : cols) {
      const std::size_t tab = line.find('\t', start);
      r.f[col] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    r.ns = ParseOracleTime(r["time_epoch"]);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace qs::proto::mongo::testutil
