// Reading and digesting request documents: the hand-written walker against libbson's iterator,
// and the whole digest of typical commands with the memory it obtains per command.
#include <benchmark/benchmark.h>
#include <bson.h>  // libbson, the point of comparison

#include <atomic>
#include <cstdlib>
#include <new>

#include "bson/bson.h"
#include "core/testing/alloc_counter/alloc_counter.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/bson_stringer.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/parsebson/parsebson.h"

// Every allocation in the process is counted, so a benchmark can report allocations per command.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

using qs::bson::Document;
using qs::bson::Element;

// A find as the node driver sends it: filter, sort, limit, session, cluster time and database.
bson_t* FindCommand() {
  bson_t* b = bson_new();
  BSON_APPEND_UTF8(b, "find", "orders");
  bson_t f, g, s, l, c, sig;
  BSON_APPEND_DOCUMENT_BEGIN(b, "filter", &f);
  BSON_APPEND_DOCUMENT_BEGIN(&f, "qty", &g);
  BSON_APPEND_INT32(&g, "$gte", 10);
  bson_append_document_end(&f, &g);
  BSON_APPEND_UTF8(&f, "status", "A");
  bson_append_document_end(b, &f);
  BSON_APPEND_DOCUMENT_BEGIN(b, "sort", &s);
  BSON_APPEND_INT32(&s, "qty", -1);
  bson_append_document_end(b, &s);
  BSON_APPEND_INT32(b, "limit", 10);
  BSON_APPEND_INT32(b, "batchSize", 10);
  BSON_APPEND_UTF8(b, "comment", "app=catalog user=carol");
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BSON_APPEND_DOCUMENT_BEGIN(b, "lsid", &l);
  BSON_APPEND_BINARY(&l, "id", BSON_SUBTYPE_UUID, uuid, 16);
  bson_append_document_end(b, &l);
  BSON_APPEND_DOCUMENT_BEGIN(b, "$clusterTime", &c);
  BSON_APPEND_TIMESTAMP(&c, "clusterTime", 1797308384, 1);
  BSON_APPEND_DOCUMENT_BEGIN(&c, "signature", &sig);
  const uint8_t hash[20] = {};
  BSON_APPEND_BINARY(&sig, "hash", BSON_SUBTYPE_BINARY, hash, 20);
  BSON_APPEND_INT64(&sig, "keyId", 7340000002);
  bson_append_document_end(&c, &sig);
  bson_append_document_end(b, &c);
  BSON_APPEND_UTF8(b, "$db", "store_catalog");
  return b;
}

bson_t* InsertCommand(int docs) {
  bson_t* b = bson_new();
  BSON_APPEND_UTF8(b, "insert", "orders");
  BSON_APPEND_BOOL(b, "ordered", true);
  bson_t arr, d;
  BSON_APPEND_ARRAY_BEGIN(b, "documents", &arr);
  char key[16];
  for (int i = 0; i < docs; ++i) {
    const char* k;
    bson_uint32_to_string(static_cast<uint32_t>(i), &k, key, sizeof key);
    bson_append_document_begin(&arr, k, -1, &d);
    BSON_APPEND_INT32(&d, "_id", i);
    BSON_APPEND_UTF8(&d, "user", "u29");
    BSON_APPEND_UTF8(&d, "city", "riga");
    BSON_APPEND_INT32(&d, "qty", i * 3);
    BSON_APPEND_DOUBLE(&d, "price", 64.3);
    bson_append_document_end(&arr, &d);
  }
  bson_append_array_end(b, &arr);
  BSON_APPEND_UTF8(b, "$db", "store_catalog");
  return b;
}

std::span<const std::byte> Bytes(const bson_t* b) { return {reinterpret_cast<const std::byte*>(bson_get_data(b)), b->len}; }

// Touches every value so that neither reader can skip work.
uint64_t Walk(const Document& d) {
  uint64_t sum = 0;
  for (const Element& e : d) {
    sum += e.name().size();
    switch (e.type()) {
      case qs::bson::Type::kDocument:
      case qs::bson::Type::kArray: sum += Walk(e.Doc()); break;
      case qs::bson::Type::kString: sum += e.Str().size(); break;
      case qs::bson::Type::kInt32: sum += static_cast<uint64_t>(e.Int32()); break;
      case qs::bson::Type::kInt64: sum += static_cast<uint64_t>(e.Int64()); break;
      case qs::bson::Type::kTimestamp: sum += e.Timestamp(); break;
      case qs::bson::Type::kBinary: sum += e.Bin().data.size(); break;
      default: break;
    }
  }
  return sum;
}

uint64_t WalkLibbson(bson_iter_t* it) {
  uint64_t sum = 0;
  while (bson_iter_next(it)) {
    sum += strlen(bson_iter_key(it));
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (bson_iter_recurse(it, &child)) sum += WalkLibbson(&child);
        break;
      }
      case BSON_TYPE_UTF8: {
        uint32_t n;
        bson_iter_utf8(it, &n);
        sum += n;
        break;
      }
      case BSON_TYPE_INT32: sum += static_cast<uint64_t>(bson_iter_int32(it)); break;
      case BSON_TYPE_INT64: sum += static_cast<uint64_t>(bson_iter_int64(it)); break;
      case BSON_TYPE_TIMESTAMP: {
        uint32_t t, i;
        bson_iter_timestamp(it, &t, &i);
        sum += t + i;
        break;
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t st;
        uint32_t n;
        const uint8_t* data;
        bson_iter_binary(it, &st, &n, &data);
        sum += n;
        break;
      }
      default: break;
    }
  }
  return sum;
}

// Checked read of the whole tree plus a walk over every value.
void BM_ReadFind_Walker(benchmark::State& state) {
  bson_t* b = FindCommand();
  const auto bytes = Bytes(b);
  for (auto _ : state) {
    auto doc = Document::Parse(bytes);
    benchmark::DoNotOptimize(Walk(*doc));
  }
  state.counters["bytes"] = static_cast<double>(b->len);
  bson_destroy(b);
}
BENCHMARK(BM_ReadFind_Walker);

// libbson's checked read (bson_validate) plus the same walk with its iterator.
void BM_ReadFind_Libbson(benchmark::State& state) {
  bson_t* b = FindCommand();
  for (auto _ : state) {
    bson_t view;
    bson_init_static(&view, bson_get_data(b), b->len);
    size_t off;
    benchmark::DoNotOptimize(bson_validate(&view, BSON_VALIDATE_NONE, &off));
    bson_iter_t it;
    bson_iter_init(&it, &view);
    benchmark::DoNotOptimize(WalkLibbson(&it));
  }
  state.counters["bytes"] = static_cast<double>(b->len);
  bson_destroy(b);
}
BENCHMARK(BM_ReadFind_Libbson);

// The walk alone, over bytes known to be sound, for both readers.
void BM_IterateFind_Walker(benchmark::State& state) {
  bson_t* b = FindCommand();
  const Document doc = *Document::Parse(Bytes(b));
  for (auto _ : state) benchmark::DoNotOptimize(Walk(doc));
  bson_destroy(b);
}
BENCHMARK(BM_IterateFind_Walker);

void BM_IterateFind_Libbson(benchmark::State& state) {
  bson_t* b = FindCommand();
  for (auto _ : state) {
    bson_iter_t it;
    bson_iter_init(&it, b);
    benchmark::DoNotOptimize(WalkLibbson(&it));
  }
  bson_destroy(b);
}
BENCHMARK(BM_IterateFind_Libbson);

// What the decoder does per request: read, list the elements, digest, take the query id.
void DigestCommand(benchmark::State& state, bson_t* b) {
  const auto bytes = Bytes(b);
  std::vector<Element> elems;
  std::string text;
  qs::proto::mongo::parsebson::ParseResult result;
  uint64_t id = 0;
  auto once = [&] {
    elems.clear();
    auto doc = Document::Parse(bytes);
    doc->AppendTo(elems);
    qs::proto::mongo::parsebson::ParseBSON(elems, text, false, result);
    id ^= qs::proto::mongo::mongodigest::QueryID(text);
  };
  once();  // warm the reused buffers
  const uint64_t before = qs::core::testing::NewCount();
  for (auto _ : state) once();
  const uint64_t allocs = qs::core::testing::NewCount() - before;
  benchmark::DoNotOptimize(id);
  state.counters["allocs_per_cmd"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(b->len);
  state.SetLabel(text.substr(0, 60));
  bson_destroy(b);
}

void BM_DigestFind(benchmark::State& state) { DigestCommand(state, FindCommand()); }
BENCHMARK(BM_DigestFind);

void BM_DigestInsert100(benchmark::State& state) { DigestCommand(state, InsertCommand(100)); }
BENCHMARK(BM_DigestInsert100);

// The same insert when the level lets the documents' keys show (strip 1).
void BM_DigestInsert100_StripPolite(benchmark::State& state) {
  qs::proto::mongo::digestlevel::SetLevels(2, 1);
  DigestCommand(state, InsertCommand(100));
  qs::proto::mongo::digestlevel::SetLevels(2, 2);
}
BENCHMARK(BM_DigestInsert100_StripPolite);

// The sample text, rendered only for the events that are sampled.
void BM_SampleTextFind(benchmark::State& state) {
  bson_t* b = FindCommand();
  const auto s = qs::proto::mongo::mongodigest::BsonStringer::FromBytes(Bytes(b), "orders", "", false);
  for (auto _ : state) benchmark::DoNotOptimize(s.String());
  bson_destroy(b);
}
BENCHMARK(BM_SampleTextFind);

}  // namespace

BENCHMARK_MAIN();
