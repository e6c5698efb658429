#include "proto/mongo/records.h"

#include "format/format.h"

namespace qs::proto::mongo {

namespace {
using format::Quote;

std::string TagsText(const std::vector<core::digest::Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += tags[i].String();
  }
  return out + "]";
}
}  // namespace

std::string opQuery::GoString() const {
  return format::Sprintf(
      "mongo.opQuery{database:%s, collection:%s, method:%s, args:%s, query:%s, fields:%s, wrapped:%s, "
      "digestTruncated:%t, bson:%d bytes, tags:%s, find:%t, moreToCome:%t}",
      Quote(database), Quote(collection), Quote(method), Quote(args), Quote(query), Quote(fields), Quote(wrapped),
      digestTruncated, bson.size(), TagsText(tags), find, moreToCome);
}

std::string opDbCommand::GoString() const {
  return format::Sprintf(
      "mongo.opDbCommand{database:%s, collection:%s, command:%s, queryDigest:%s, args:%s, wrapped:%s, "
      "digestTruncated:%t, bsonQuery:%d bytes, tags:%s}",
      Quote(database), Quote(collection), Quote(command), Quote(queryDigest), Quote(args), Quote(wrapped),
      digestTruncated, bsonQuery.size(), TagsText(tags));
}

std::string opReply::GoString() const {
  return format::Sprintf("mongo.opReply{errorCode:%s, warnCode:%s, cursorID:0x%x}", Quote(errorCode), Quote(warnCode),
                         cursorID);
}

std::string opDbCommandreply::GoString() const {
  return format::Sprintf("mongo.opDbCommandreply{errorCode:%s, warnings:%t}", Quote(errorCode), warnings);
}

std::string opUpdate::GoString() const {
  return format::Sprintf("mongo.opUpdate{collection:%s, selector:%s, update:%s}", Quote(collection), Quote(selector),
                         Quote(update));
}

std::string opDelete::GoString() const {
  return format::Sprintf("mongo.opDelete{collection:%s, condition:%s, singleRow:%t}", Quote(collection),
                         Quote(condition), singleRow);
}

std::string opInsert::GoString() const { return format::Sprintf("mongo.opInsert{collection:%s}", Quote(collection)); }

std::string opGetMore::GoString() const {
  return format::Sprintf("mongo.opGetMore{collection:%s, cursorID:0x%x}", Quote(collection), cursorID);
}

std::string opKillCursors::GoString() const {
  std::string ids = "[]uint64{";
  for (std::size_t i = 0; i < cursorID.size(); ++i) {
    if (i > 0) ids += ", ";
    ids += format::Sprintf("0x%x", cursorID[i]);
  }
  return format::Sprintf("mongo.opKillCursors{cursorID:%s}", ids + "}");
}

std::string GoString(const OpArgs& a) {
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
          return "<nil>";
        } else {
          return r.GoString();
        }
      },
      a);
}

}  // namespace qs::proto::mongo
