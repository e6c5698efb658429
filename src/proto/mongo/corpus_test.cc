// Every capture of the corpus, replayed through the connection table and the decoder, with the
// events written by the events-file writer: each request gives exactly one event, and its
// client, time, verb, database, error code and duration agree with the independent oracle (a
// dissector's rows, paired here by responseTo) and, where the dissector cannot open a message
// (zstd), with the driver's own record of what it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/mongo/events_file.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/oracle_testutil.h"
#include "proto/mongo/replay_testutil.h"

namespace qs::proto::mongo {
namespace {

namespace fs = std::filesystem;

using Row = testutil::OracleRow;
using testutil::ReadOracle;

// The driver's record: command name, database and error code by request id ("started" and
// "failed" events). Ids that two clients of one capture both used are left out.
struct Truth {
  // Command and database come from the "started" event and code from a "failed" event with an
  // integer code, so any of them stays empty when that event is absent; clients counts the
  // distinct client/connection pairs that used the id.
  std::string command, database, code;
  int clients = 0;
};
// Lines are merged by request id, so the started and failed events of one request fill the same
// entry; callers trust an entry only when clients is 1 and a command was seen.
std::map<std::uint32_t, Truth> ReadTruth(const fs::path& p) {
  std::map<std::uint32_t, Truth> out;
  std::ifstream in(p);
  std::map<std::uint32_t, std::set<std::string>> owners;
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed line yields a discarded value and is skipped instead of
    // aborting the read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("requestId")) continue;
    // The id is read as a 64-bit number and truncated to 32 bits so that it compares with the
    // oracle's request_id through the same unsigned type.
    const auto id = static_cast<std::uint32_t>(j["requestId"].get<std::int64_t>());
    // The owner key joins the client name with the JSON text of connectionId, so one id on two
    // connections counts as two owners.
    owners[id].insert(j.value("client", "") + "/" + j["connectionId"].dump());
    Truth& t = out[id];
    if (j["event"] == "started") {
      t.command = j.value("commandName", "");
      t.database = j.value("databaseName", "");
    } else if (j["event"] == "failed" && j.contains("code") && j["code"].is_number_integer()) {
      t.code = std::to_string(j["code"].get<std::int64_t>());
    }
  }
  // Filled only after every line is read, so the count covers all owners of each id.
  for (auto& [id, o] : owners) out[id].clients = static_cast<int>(o.size());
  return out;
}

// One predicted event per oracle request: origin and us form the match key, and what labels every
// failure message.
struct Expected {
  std::string origin;
  std::int64_t us = 0;
  std::string verb;      // "" = not known
  std::string database;  // "?" = not known
  std::string errors;    // "?" = not known
  std::int64_t duration_ns = 0;
  std::string what;
};

// For example, origin "a" at 12 us gives "a@12"; both sides of the comparison build keys this way.
std::string Key(const std::string& origin, std::int64_t us) { return origin + "@" + std::to_string(us); }

class CorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, EventsMatchTheOracle) {
  const fs::path dir = QS_CORPUS_DIR;
  const std::string name = GetParam();
  const auto rows = ReadOracle(dir / (name + ".oracle.tsv"));
  const auto truth = ReadTruth(dir / (name + ".truth.jsonl"));
  ASSERT_FALSE(rows.empty());

  // The server port is the text after the last colon of the first client-to-server row's
  // destination; replay and the server check both need it.
  std::uint16_t port = 0;
  for (const auto& r : rows) {
    if (r["dir"] == "C>S") {
      port = static_cast<std::uint16_t>(std::stoi(r["dst"].substr(r["dst"].rfind(':') + 1)));
      break;
    }
  }
  ASSERT_NE(port, 0);

  // Pair requests with replies: the first later reply on the same stream answering its id.
  std::vector<Expected> want;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& q = rows[i];
    if (q["dir"] != "C>S") continue;
    const Row* reply = nullptr;
    // Only later rows are searched, and the first reply on the same stream whose response_to
    // equals the request id wins; with no reply, duration stays 0 and errors "".
    for (std::size_t j = i + 1; j < rows.size() && reply == nullptr; ++j) {
      const Row& r = rows[j];
      if (r["dir"] == "S>C" && r["tcp_stream"] == q["tcp_stream"] && r["response_to"] == q["request_id"]) reply = &r;
    }
    Expected e;
    e.origin = q["src"];
    // Truncating division: 1234567 ns becomes 1234 us, the granularity of the written
    // timestamp_us.
    e.us = q.ns / 1000;
    e.duration_ns = reply != nullptr ? reply->ns - q.ns : 0;
    e.what = name + " frame " + q["frame"] + " request " + q["request_id"];
    // A compressed message is classified by the opcode it wraps.
    const std::string op = q["opcode"] == "OP_COMPRESSED" ? q["inner_opcode"] : q["opcode"];
    const auto id = static_cast<std::uint32_t>(std::stoul(q["request_id"]));
    const auto t = truth.find(id);
    const bool truth_ok = t != truth.end() && t->second.clients == 1 && !t->second.command.empty();
    std::string command = q["command"];
    std::string database = q["db"];
    // Driver values replace the oracle's only when the dissector could not decode the request.
    if (q["decoded"] == "no" && truth_ok) {
      command = t->second.command;
      database = t->second.database;
    }
    if (op == "OP_MSG" || op == "OP_QUERY") {
      // "(query)" counts as find, an empty command leaves the verb unknown, and any other name is
      // passed through DigestString.
      e.verb = command == "(query)" ? "find" : command.empty() ? "" : mongodigest::DigestString(command);
      e.database = database.empty() ? "?" : database;
    } else if (op == "OP_GET_MORE") {
      e.verb = "find";
      // For legacy operations the database field carries the digested collection name.
      e.database = mongodigest::DigestString(q["collection"]);
    } else if (op == "OP_INSERT" || op == "OP_UPDATE" || op == "OP_DELETE") {
      e.verb = op == "OP_INSERT" ? "insert" : op == "OP_UPDATE" ? "update" : "delete";
      e.database = mongodigest::DigestString(q["collection"]);
    } else if (op == "OP_KILL_CURSORS") {
      e.verb = "kill";
      e.database = "";
    } else {
      e.verb = "";
      e.database = "?";
    }
    // A missing reply means no error, an undecoded reply takes the driver's code or is left
    // unchecked, and otherwise the dissector's code is expected.
    if (reply == nullptr) {
      e.errors = "";
    } else if ((*reply)["decoded"] == "no") {
      e.errors = truth_ok ? t->second.code : "?";
    } else {
      e.errors = (*reply)["code"];
    }
    want.push_back(std::move(e));
  }

  // Replay, with the events going through the events-file writer.
  const fs::path out = fs::path(testing::TempDir()) / (name + ".events.jsonl");
  auto writer = EventsFileWriter::Open(out.string());
  ASSERT_TRUE(writer) << writer.error().String();
  EventQueue events(1024);
  // The writer task drains the queue while Replay fills it; Close comes before Join so the task
  // can see the end and finish.
  core::Task task = (*writer)->Start(events, EventQueue());
  auto run = testutil::Replay((dir / (name + ".pcap")).string(), port, events);
  events.Close();
  task.Join();
  // The replay result is checked only after Join, so the task is joined even when replay failed.
  ASSERT_TRUE(run) << run.error().String();

  // A multimap because several events can share an origin and microsecond.
  std::multimap<std::string, nlohmann::json> got;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);  // every line is one JSON object
    got.emplace(Key(j["origin"], j["timestamp_us"].get<std::int64_t>()), j);
  }
  EXPECT_EQ(got.size(), want.size()) << "events written for " << name;

  int mismatches = 0;
  // Every mismatch is counted, but only the first 15 are printed.
  auto report = [&](const std::string& msg) {
    if (++mismatches <= 15) ADD_FAILURE() << msg;
  };
  for (const Expected& e : want) {
    // Among events with the same key, a verb match is required unless the verb is unknown; the
    // first one with the exact duration ends the search, or else the last verb match is kept.
    auto [lo, hi] = got.equal_range(Key(e.origin, e.us));
    auto best = hi;
    for (auto it = lo; it != hi; ++it) {
      if (e.verb.empty() || it->second["verb"] == e.verb) {
        best = it;
        if (it->second["duration_ns"] == e.duration_ns) break;
      }
    }
    if (best == hi) {
      report(e.what + ": no event from " + e.origin + " at " + std::to_string(e.us) + " verb " + e.verb);
      continue;
    }
    const nlohmann::json& j = best->second;
    std::string diff;
    if (j["duration_ns"] != e.duration_ns) diff += " duration " + j["duration_ns"].dump() + " want " + std::to_string(e.duration_ns);
    if (e.database != "?" && j["database"] != e.database) diff += " database " + j["database"].dump() + " want " + e.database;
    if (e.errors != "?" && j["errors"] != e.errors) diff += " errors " + j["errors"].dump() + " want " + e.errors;
    // The server only has to contain ":port" somewhere.
    if (j["server"].get<std::string>().rfind(":" + std::to_string(port)) == std::string::npos) diff += " server " + j["server"].dump();
    if (!diff.empty()) report(e.what + " (" + j["verb"].get<std::string>() + "):" + diff);
    // Erasing the used event stops it from matching a second request, and whatever remains is
    // reported as an event without a request.
    got.erase(best);
  }
  for (const auto& [k, j] : got) report(name + ": event without a request: " + j.dump());
  EXPECT_EQ(mismatches, 0);
}

// Only captures that have an oracle file are tested, and sorting keeps the test order stable.
std::vector<std::string> Captures() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(QS_CORPUS_DIR)) {
    if (e.path().extension() == ".pcap" && fs::exists(fs::path(e.path()).replace_extension(".oracle.tsv"))) {
      out.push_back(e.path().stem().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each test is named after its capture's file stem.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(Captures()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace qs::proto::mongo
