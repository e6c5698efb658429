// What the validator of each opcode extracts from a message body, for its processor.
//
// Views (spans, element lists) refer into the body buffer the message was framed into, or into
// the packet that held the whole message; they are valid until that buffer is reused or the
// stream changes, which the connection does only after the message was processed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bson/bson.h"
#include "core/digest/tag.h"

namespace qs::proto::mongo {

// OP_QUERY and OP_MSG requests.
struct opQuery {
  std::string database;
  std::string collection;
  std::string method;
  std::string args;
  std::string query;   // digest text
  std::optional<std::uint64_t> queryId;  // QueryID of query, when the digest gave it
  std::string fields;  // digest of the field selector
  std::string wrapped;
  bool digestTruncated = false;
  // Raw request document kept for the full text (empty when longer than the important-sample
  // length): within the body, or within owned when the request had to be reassembled into one
  // document (an OP_MSG with document sequences).
  std::span<const std::byte> bson;
  std::vector<std::byte> owned;
  std::vector<core::digest::Tag> tags;
  bool find = false;
  bool moreToCome = false;  // OP_MSG flag: the server sends no reply
  std::string GoString() const;
};

// OP_COMMAND.
struct opDbCommand {
  std::string database;
  std::string collection;
  std::string command;
  std::string queryDigest;
  std::optional<std::uint64_t> queryId;  // QueryID of queryDigest, when the digest gave it
  std::string args;
  std::string wrapped;
  bool digestTruncated = false;
  std::span<const std::byte> bsonQuery;
  std::vector<core::digest::Tag> tags;
  std::string GoString() const;
};

// OP_REPLY.
struct opReply {
  std::string errorCode;
  std::string warnCode;
  std::uint64_t cursorID = 0;
  std::string GoString() const;
};

// OP_COMMANDREPLY and OP_MSG responses.
struct opDbCommandreply {
  std::string errorCode;
  bool warnings = false;
  std::string GoString() const;
};

struct opUpdate {
  std::string collection;
  std::string selector;
  std::string update;
  std::string GoString() const;
};

struct opDelete {
  std::string collection;
  std::string condition;
  bool singleRow = false;
  std::string GoString() const;
};

struct opInsert {
  std::string collection;
  std::string GoString() const;
};

struct opGetMore {
  std::string collection;
  std::uint64_t cursorID = 0;
  std::string GoString() const;
};

struct opKillCursors {
  std::vector<std::uint64_t> cursorID;
  std::string GoString() const;
};

// A validator's result; monostate is a validator that answered neither record nor error.
using OpArgs = std::variant<std::monostate, opQuery, opDbCommand, opReply, opDbCommandreply, opUpdate, opDelete, opInsert,
                            opGetMore, opKillCursors>;

// The record with each field's name and value, for debug lines; "<nil>" for none.
std::string GoString(const OpArgs& a);

}  // namespace qs::proto::mongo
