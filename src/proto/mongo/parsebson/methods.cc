// The table of known MongoDB commands, keyed by lower-case name.
#include <array>
#include <cstdint>
#include <unordered_map>

#include "proto/mongo/parsebson/parsebson.h"

namespace qs::proto::mongo::parsebson {

namespace {

constexpr std::string_view kNames[] = {
    "aggregate", "count", "distinct", "group", "mapreduce", "geonear", "geosearch", "geowalk", "delete", "eval",
    "find", "findandmodify", "getlasterror", "getmore", "getpreverror", "insert", "killcursors",
    "parallelcollectionscan", "reseterror", "update", "plancachelistfilters", "plancachesetfilter",
    "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans", "plancacheclear", "logout",
    "authenticate", "copydbgetnonce", "getnonce", "authschemaupgrade", "saslstart", "saslcontinue",
    "copydbsaslstart", "createuser", "updateuser", "dropuser", "dropallusersfromdatabase", "grantrolestouser",
    "revokerolesfromuser", "usersinfo", "createrole", "updaterole", "droprole", "dropallrolesfromdatabase",
    "grantprivilegestorole", "revokeprivilegesfromrole", "grantrolestorole", "revokerolesfromrole", "rolesinfo",
    "invalidateusercache", "replsetfreeze", "replsetgetstatus", "replsetinitiate", "replsetmaintenance",
    "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync", "applyops", "ismaster", "replsetgetconfig",
    "flushrouterconfig", "addshard", "balancerstart", "balancerstatus", "balancerstop", "cleanuporphaned",
    "checkshardingindex", "enablesharding", "listshards", "removeshard", "getshardmap", "getshardversion",
    "mergechunks", "setshardversion", "shardcollection", "shardingstate", "unsetsharding", "split", "splitchunk",
    "splitvector", "mediankey", "movechunk", "moveprimary", "isdbgrid", "addshardtozone", "removeshardfromzone",
    "updatezonekeyrange", "renamecollection", "copydb", "dropdatabase", "listcollections", "drop", "create",
    "clone", "clonecollection", "clonecollectionascapped", "converttocapped", "filemd5", "createindexes",
    "listindexes", "dropindexes", "deleteindexes", "fsync", "clean", "connpoolsync", "connectionstatus", "compact",
    "collmod", "reindex", "setparameter", "getparameter", "repairdatabase", "repaircursor", "touch", "shutdown",
    "logrotate", "killop", "setfeaturecompatibilityversion", "explain", "listdatabases", "dbhash",
    "driveroidtest", "listcommands", "availablequeryoptions", "buildinfo", "collstats", "connpoolstats",
    "shardconnpoolstats", "dbstats", "cursorinfo", "datasize", "diaglogging", "getcmdlineopts", "netstat", "ping",
    "profile", "validate", "top", "indexstats", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features",
    "isself", "currentop", "getfreemonitoringstatus", "handshake", "recvchunkabort", "recvchunkcommit",
    "recvchunkstart", "recvchunkstatus", "replsetfresh", "mapreduce.shardedfinish", "transfermods",
    "replsetheartbeat", "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued", "writebacklisten",
    "configsvrbalancerstatus", "testdistlockwithskew", "testdistlockwithsynccluster", "captrunc", "emptycapped",
    "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest", "forceerror",
    "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition", "appendoplognote",
    "dotxn", "refreshlogicalsessioncachenow", "committransaction", "aborttransaction", "preparetransaction",
    "clearlog", "endsessions",
};

constexpr std::string_view kWithCollection[] = {
    "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "delete", "find", "findandmodify",
    "getmore", "insert", "killcursors", "parallelcollectionscan", "update", "plancachelistfilters",
    "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans",
    "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection", "split", "movechunk",
    "renamecollection", "drop", "create", "clonecollection", "clonecollectionascapped", "converttocapped",
    "createindexes", "listindexes", "dropindexes", "deleteindexes", "compact", "collmod", "reindex", "touch",
    "collstats", "datasize", "indexstats",
};

using Table = std::unordered_map<std::string_view, MongoMethodDesc>;

Table Build() {
  Table t;
  t.reserve(std::size(kNames) * 2);
  for (std::string_view n : kNames) t.emplace(n, MongoMethodDesc{});
  for (std::string_view n : kWithCollection) t.at(n).has_collection = true;
  t.at("delete").troublesome_field = "deletes";
  t.at("find").its_a_find = true;
  t.at("findandmodify").its_a_find = true;
  t.at("findandmodify").troublesome_field = "update";
  t.at("getmore").coll_extractor = CollExtractor_getMore;
  t.at("insert").troublesome_field = "documents";
  t.at("killcursors").args_extractor = ArgsExtractor_killCursors;
  t.at("update").troublesome_field = "updates";
  t.at("authenticate").args_extractor = ArgsExtractor_authenticate;
  t.at("saslstart").args_extractor = ArgsExtractor_saslstart;
  t.at("replsetgetstatus").ignore_warnings = true;
  return t;
}

const Table& TheTable() {
  static const Table table = Build();
  return table;
}

// Every request looks its command up, so the rows are also reachable through a flat open-
// addressed index with a hash cheap for short names.
class Index {
 public:
  explicit Index(const Table& t) {
    for (const auto& row : t) {
      size_t i = Hash(row.first) & kMask;
      while (slots_[i] != nullptr) i = (i + 1) & kMask;
      slots_[i] = &row;
    }
  }
  const MongoMethodDesc* Find(std::string_view name) const {
    for (size_t i = Hash(name) & kMask;; i = (i + 1) & kMask) {
      const Table::value_type* row = slots_[i];
      if (row == nullptr) return nullptr;
      if (row->first == name) return &row->second;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;  // more than four times the rows: short probes
  static constexpr size_t kMask = kSlots - 1;
  static size_t Hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ^ (h >> 15);
  }
  std::array<const Table::value_type*, kSlots> slots_{};
};

}  // namespace

const MongoMethodDesc* LookupMethod(std::string_view lower_name) {
  static const Index index(TheTable());
  return index.Find(lower_name);
}

std::span<const std::string_view> MethodNames() { return kNames; }

}  // namespace qs::proto::mongo::parsebson
