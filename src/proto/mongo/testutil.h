// Test helpers: a small BSON document builder and builders for wire messages, so tests can
// write the bytes a driver or server would send.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::proto::mongo::testutil {

inline void PutI32(std::string& s, std::int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
inline void PutI64(std::string& s, std::int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
inline void PutCStr(std::string& s, std::string_view v) {
  s.append(v);
  s.push_back('\0');
}

// Builds one BSON document, element by element.
class Doc {
 public:
  Doc& I32(std::string_view k, std::int32_t v) { return Head(0x10, k).PutI(v); }
  Doc& I64(std::string_view k, std::int64_t v) {
    Head(0x12, k);
    PutI64(e_, v);
    return *this;
  }
  Doc& Dbl(std::string_view k, double v) {
    Head(0x01, k);
    e_.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  Doc& Bool(std::string_view k, bool v) {
    Head(0x08, k);
    e_.push_back(v ? 1 : 0);
    return *this;
  }
  Doc& Null(std::string_view k) { return Head(0x0A, k); }
  Doc& Str(std::string_view k, std::string_view v) {
    Head(0x02, k);
    PutI32(e_, static_cast<std::int32_t>(v.size() + 1));
    PutCStr(e_, v);
    return *this;
  }
  Doc& Sub(std::string_view k, const Doc& d) {
    Head(0x03, k);
    e_ += d.Bytes();
    return *this;
  }
  Doc& Arr(std::string_view k, const std::vector<Doc>& docs) {
    Doc a;
    for (std::size_t i = 0; i < docs.size(); ++i) a.Sub(std::to_string(i), docs[i]);
    Head(0x04, k);
    e_ += a.Bytes();
    return *this;
  }
  // An array of any items: items' elements (named "0", "1", ...) become its members.
  Doc& List(std::string_view k, const Doc& items) {
    Head(0x04, k);
    e_ += items.Bytes();
    return *this;
  }
  Doc& Bin(std::string_view k, std::uint8_t subtype, std::string_view data) {
    Head(0x05, k);
    PutI32(e_, static_cast<std::int32_t>(data.size()));
    e_.push_back(static_cast<char>(subtype));
    e_ += data;
    return *this;
  }
  Doc& ArrI64(std::string_view k, const std::vector<std::int64_t>& v) {
    Doc a;
    for (std::size_t i = 0; i < v.size(); ++i) a.I64(std::to_string(i), v[i]);
    Head(0x04, k);
    e_ += a.Bytes();
    return *this;
  }
  std::string Bytes() const {
    std::string out;
    PutI32(out, static_cast<std::int32_t>(e_.size() + 5));
    out += e_;
    out.push_back('\0');
    return out;
  }

 private:
  Doc& Head(char type, std::string_view k) {
    e_.push_back(type);
    PutCStr(e_, k);
    return *this;
  }
  Doc& PutI(std::int32_t v) {
    PutI32(e_, v);
    return *this;
  }
  std::string e_;
};

// A whole message: header (length computed), then the body.
inline std::string Msg(std::int32_t op, std::uint32_t reqID, std::uint32_t rspTo, const std::string& body) {
  std::string out;
  PutI32(out, static_cast<std::int32_t>(body.size() + 16));
  PutI32(out, static_cast<std::int32_t>(reqID));
  PutI32(out, static_cast<std::int32_t>(rspTo));
  PutI32(out, op);
  return out + body;
}

struct Sequence {
  std::string identifier;
  std::vector<Doc> docs;
};

inline std::string OpMsg(std::uint32_t reqID, std::uint32_t rspTo, const Doc& body, std::uint32_t flags = 0,
                         const std::vector<Sequence>& seqs = {}) {
  std::string b;
  PutI32(b, static_cast<std::int32_t>(flags));
  b.push_back(0);
  b += body.Bytes();
  for (const auto& s : seqs) {
    std::string sec;
    PutCStr(sec, s.identifier);
    for (const auto& d : s.docs) sec += d.Bytes();
    b.push_back(1);
    PutI32(b, static_cast<std::int32_t>(sec.size() + 4));
    b += sec;
  }
  if (flags & 1) PutI32(b, 0x12345678);  // checksum (not verified by readers)
  return Msg(2013, reqID, rspTo, b);
}

inline std::string OpQuery(std::uint32_t reqID, std::string_view ns, const Doc& q, const Doc* fields = nullptr,
                           std::int32_t flags = 0, std::int32_t skip = 0, std::int32_t ret = 0) {
  std::string b;
  PutI32(b, flags);
  PutCStr(b, ns);
  PutI32(b, skip);
  PutI32(b, ret);
  b += q.Bytes();
  if (fields != nullptr) b += fields->Bytes();
  return Msg(2004, reqID, 0, b);
}

inline std::string OpReply(std::uint32_t reqID, std::uint32_t rspTo, const std::vector<Doc>& docs,
                           std::int64_t cursor = 0, std::int32_t flags = 0) {
  std::string b;
  PutI32(b, flags);
  PutI64(b, cursor);
  PutI32(b, 0);
  PutI32(b, static_cast<std::int32_t>(docs.size()));
  for (const auto& d : docs) b += d.Bytes();
  return Msg(1, reqID, rspTo, b);
}

inline std::string OpInsert(std::uint32_t reqID, std::string_view ns, const std::vector<Doc>& docs) {
  std::string b;
  PutI32(b, 0);
  PutCStr(b, ns);
  for (const auto& d : docs) b += d.Bytes();
  return Msg(2002, reqID, 0, b);
}

inline std::string OpUpdate(std::uint32_t reqID, std::string_view ns, const Doc& sel, const Doc& upd,
                            std::int32_t flags = 0) {
  std::string b;
  PutI32(b, 0);
  PutCStr(b, ns);
  PutI32(b, flags);
  b += sel.Bytes();
  b += upd.Bytes();
  return Msg(2001, reqID, 0, b);
}

inline std::string OpDelete(std::uint32_t reqID, std::string_view ns, const Doc& sel, std::int32_t flags = 0) {
  std::string b;
  PutI32(b, 0);
  PutCStr(b, ns);
  PutI32(b, flags);
  b += sel.Bytes();
  return Msg(2006, reqID, 0, b);
}

inline std::string OpGetMore(std::uint32_t reqID, std::string_view ns, std::int64_t cursor) {
  std::string b;
  PutI32(b, 0);
  PutCStr(b, ns);
  PutI32(b, 0);
  PutI64(b, cursor);
  return Msg(2005, reqID, 0, b);
}

inline std::string OpKillCursors(std::uint32_t reqID, const std::vector<std::int64_t>& ids) {
  std::string b;
  PutI32(b, 0);
  PutI32(b, static_cast<std::int32_t>(ids.size()));
  for (auto id : ids) PutI64(b, id);
  return Msg(2007, reqID, 0, b);
}

// Wraps a message's body into OP_COMPRESSED with the given compressor id and already
// compressed payload; uncompressed_size is written as given.
inline std::string Compressed(const std::string& msg, std::uint8_t compressor, const std::string& payload,
                              std::int32_t uncompressed_size) {
  std::int32_t op, req, rsp;
  std::memcpy(&req, msg.data() + 4, 4);
  std::memcpy(&rsp, msg.data() + 8, 4);
  std::memcpy(&op, msg.data() + 12, 4);
  std::string b;
  PutI32(b, op);
  PutI32(b, uncompressed_size);
  b.push_back(static_cast<char>(compressor));
  b += payload;
  return Msg(2012, static_cast<std::uint32_t>(req), static_cast<std::uint32_t>(rsp), b);
}

inline std::string BodyOf(const std::string& msg) { return msg.substr(16); }

}  // namespace qs::proto::mongo::testutil
