// The table of known MongoDB commands, keyed by lower-case name.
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

}  // namespace

const MongoMethodDesc* LookupMethod(std::string_view lower_name) {
  const Table& t = TheTable();
  auto it = t.find(lower_name);
  return it == t.end() ? nullptr : &it->second;
}

std::span<const std::string_view> MethodNames() { return kNames; }

}  // namespace qs::proto::mongo::parsebson
