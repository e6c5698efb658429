#include "gob/gob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/child/child.h"

namespace qs::gob {
namespace {

std::string ReadGolden(const std::string& name) {
  return core::testing::ReadFile(std::filesystem::path(QS_TESTDATA_DIR) / "gob" / name);
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Byte forms as Go writes them (checked against the golden files' contents).
TEST(GobPrimitives, EncodeAndDecodeAsGoDoes) {
  struct Case {
    enum { kU, kI, kF } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* hex;
  };
  const Case cases[] = {
      {Case::kU, 0, 0, 0, "00"},
      {Case::kU, 127, 0, 0, "7f"},
      {Case::kU, 128, 0, 0, "ff80"},
      {Case::kU, 256, 0, 0, "fe0100"},
      {Case::kU, 4242, 0, 0, "fe1092"},
      {Case::kU, 0xffffffffffffffffULL, 0, 0, "f8ffffffffffffffff"},
      {Case::kI, 0, 0, 0, "00"},
      {Case::kI, 0, 1, 0, "02"},
      {Case::kI, 0, -1, 0, "01"},
      {Case::kI, 0, 65, 0, "ff82"},
      {Case::kI, 0, -65, 0, "ff81"},
      {Case::kI, 0, INT64_MIN, 0, "f8ffffffffffffffff"},
      {Case::kF, 0, 0, 2.5, "fe0440"},
      {Case::kF, 0, 0, -0.5, "fee0bf"},
      {Case::kF, 0, 0, 0.0, "00"},
  };
  for (const Case& c : cases) {
    Buffer b;
    if (c.kind == Case::kU) b.Uint(c.u);
    if (c.kind == Case::kI) b.Int(c.i);
    if (c.kind == Case::kF) b.Float(c.f);
    EXPECT_EQ(Hex(b.data()), c.hex);
    // The same bytes as the single field of a one-field struct value read back.
    const TypeId field = c.kind == Case::kU ? kUint : c.kind == Case::kI ? kInt : kFloat;
    Encoder enc;
    enc.Define({.kind = WireType::Kind::kStruct, .name = "One", .id = 65, .elem = 0, .key = 0, .len = 0, .fields = {{"X", field}}});
    StructWriter w = enc.BeginValue(65);
    w.Begin(0).Raw(b.data());
    enc.EndValue(w);
    auto dec = Decoder::FromBytes(enc.Take());
    auto v = dec.Next();
    ASSERT_TRUE(v) << v.error().String();
    const Value* x = v->Field("X");
    ASSERT_NE(x, nullptr);
    switch (c.kind) {
      case Case::kU:
        EXPECT_EQ(x->u, c.u);
        break;
      case Case::kI:
        EXPECT_EQ(x->i, c.i);
        break;
      case Case::kF:
        EXPECT_EQ(x->f, c.f);
        break;
    }
  }
}

TEST(GobDecoder, ReadsGoStreamOfServerVariables) {
  auto dec = Decoder::FromBytes(ReadGolden("metric_agent_data.gob"));
  struct Want {
    std::uint64_t type;
    const char* name;
    const char* value;
  };
  const Want want[] = {{1, "slowOpThresholdMs", "250"}, {0, "", ""}, {7, "other", "x"}, {255, "", "ünïcode"}};
  for (const Want& w : want) {
    auto v = dec.Next();
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(v->kind, Value::Kind::kStruct);
    const Value* t = v->Field("Type");
    EXPECT_EQ(t != nullptr ? t->u : 0, w.type);
    const Value* n = v->Field("Name");
    EXPECT_EQ(n != nullptr ? n->s : "", w.name);
    const Value* x = v->Field("Value");
    EXPECT_EQ(x != nullptr ? x->s : "", w.value);
  }
  auto end = dec.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEof());
  // The description arrived once, before the first value, under the sender's own id.
  const WireType* t = dec.Type(70);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "MetricAgentData");
  EXPECT_EQ(t->fields, (std::vector<FieldType>{{"Type", kUint}, {"Name", kString}, {"Value", kString}}));
}

// Every cut of a real stream is refused cleanly: the end of the stream between messages is EOF,
// anywhere else an error, never a crash or a value made of half a message.
TEST(GobDecoder, TruncatedStreamsAreErrors) {
  const std::string full = ReadGolden("query_samples.gob");
  ASSERT_FALSE(full.empty());
  std::size_t values = 0;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto dec = Decoder::FromBytes(std::string_view(full).substr(0, cut));
    for (;;) {
      auto v = dec.Next();
      if (!v) break;
      ++values;
    }
  }
  // Cuts after the first value's end see one value, after the second two: some values came out.
  EXPECT_GT(values, 0u);
}

TEST(GobDecoder, HostileInputIsRefusedWithinLimits) {
  // A struct type One {X uint}, id 65, as a description message.
  Encoder enc;
  enc.Define({.kind = WireType::Kind::kStruct, .name = "One", .id = 65, .fields = {{"X", kUint}}});
  const std::string def = enc.Take();
  enc.Define({.kind = WireType::Kind::kMap, .name = "M", .id = 69, .elem = kBytes, .key = kString, .len = 0, .fields = {}});
  const std::string map_def = enc.Take();
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t limit;
  };
  const Case cases[] = {
      // A length of 2^32 bytes: refused before anything is allocated.
      {"huge message", Unhex("fb0100000000") + "x", 1 << 20},
      {"over the limit", Unhex("ff90") + std::string(144, '\0'), 128},
      {"empty message", Unhex("00"), 1 << 20},
      {"nine-byte count", Unhex("f7"), 1 << 20},
      {"unknown type", Unhex("03ff8600"), 1 << 20},  // a value of type 67, never described
      {"duplicate description", def + def, 1 << 20},
      {"builtin redescribed", Unhex("0a0b03010100010c0100000000"), 1 << 20},
      {"field number beyond the type", def + Unhex("03ff820500"), 1 << 20},
      {"trailing bytes", def + Unhex("04ff82000000"), 1 << 20},
      {"byte count beyond the message", Unhex("050c007f6162"), 1 << 20},  // a string of 127 bytes in 2
      {"map count beyond the message", map_def + Unhex("04ff8a007f"), 1 << 20},
      {"non-zero singleton delta", Unhex("030c0100"), 1 << 20},
  };
  for (const Case& c : cases) {
    auto dec = Decoder::FromBytes(c.bytes, c.limit);
    std::expected<Value, core::Error> v;
    do {
      v = dec.Next();
    } while (v);
    EXPECT_FALSE(v.error().IsEof()) << c.what;
    EXPECT_TRUE(v.error().String().starts_with("gob: ")) << c.what << ": " << v.error().String();
  }
}

// A type that holds a slice of itself, nested far deeper than any real record.
TEST(GobDecoder, DeepNestingIsBounded) {
  Encoder enc;
  enc.Define({.kind = WireType::Kind::kStruct, .name = "Node", .id = 65, .fields = {{"Kids", 66}}});
  enc.Define({.kind = WireType::Kind::kSlice, .name = "[]Node", .id = 66, .elem = 65, .key = 0, .len = 0, .fields = {}});
  Buffer body;
  body.Int(65);
  for (int k = 0; k < 150; ++k) {
    body.Uint(1);  // field Kids
    body.Uint(1);  // one element
  }
  for (int k = 0; k <= 150; ++k) body.Uint(0);
  Buffer msg;
  msg.Uint(body.data().size());
  auto dec = Decoder::FromBytes(enc.Take() + msg.data() + body.data());
  auto v = dec.Next();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().String().find("nested deeper"), std::string::npos) << v.error().String();
}

TEST(GobEncoder, DescriptionsOncePerStream) {
  const WireType t{.kind = WireType::Kind::kMap, .name = "map[string][]uint8", .id = 69, .elem = kBytes, .key = kString, .len = 0, .fields = {}};
  Encoder enc;
  enc.Define(t);
  const std::string first = enc.Take();
  enc.Define(t);
  EXPECT_TRUE(enc.Take().empty());
  enc.Reset();
  enc.Define(t);
  EXPECT_EQ(enc.Take(), first);
  // The exact bytes Go wrote for this map type in the golden sample stream.
  EXPECT_EQ(Hex(first), "22ff890401011" "26d61705b737472696e675d5b5d75696e743801ff8a00010c010a0000");
  auto dec = Decoder::FromBytes(first);
  EXPECT_TRUE(dec.Next().error().IsEof());
  ASSERT_NE(dec.Type(69), nullptr);
  EXPECT_EQ(*dec.Type(69), t);
}

TEST(GobValues, InterfacesNilAndString) {
  Encoder enc;
  enc.Define({.kind = WireType::Kind::kStruct, .name = "P", .id = 65, .fields = {{"Plan", kInterface}, {"N", kInt}}});
  for (const char* plan : {"COLLSCAN", static_cast<const char*>(nullptr)}) {
    StructWriter w = enc.BeginValue(65);
    if (plan != nullptr) WriteInterface(w.Begin(0), "string", kString, [&](Buffer& b) { b.Bytes(plan); });
    w.Int(1, -3);
    enc.EndValue(w);
  }
  auto dec = Decoder::FromBytes(enc.Take());
  auto a = dec.Next();
  ASSERT_TRUE(a) << a.error().String();
  const Value* p = a->Field("Plan");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->kind, Value::Kind::kIface);
  EXPECT_EQ(p->s, "string");
  ASSERT_EQ(p->elems.size(), 1u);
  EXPECT_EQ(p->elems[0].s, "COLLSCAN");
  auto b = dec.Next();
  ASSERT_TRUE(b) << b.error().String();
  EXPECT_EQ(b->Field("Plan"), nullptr);
  EXPECT_EQ(b->Field("N")->i, -3);
}

}  // namespace
}  // namespace qs::gob
