#include "proto/mongo/parsebson/corpus_reader.h"

#include <pcap/pcap.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <map>

namespace qs::proto::mongo::parsebson::testing {

namespace {

uint16_t Be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const u_char* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
int32_t Le32(const std::byte* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Stream {
  bool started = false;
  bool broken = false;
  uint32_t next = 0;
  std::vector<std::byte> data;
};

bool Decompress(uint8_t id, std::span<const std::byte> in, size_t size, std::vector<std::byte>& out) {
  out.resize(size);
  switch (id) {
    case 0:
      if (in.size() != size) return false;
      std::memcpy(out.data(), in.data(), size);
      return true;
    case 1: {
      size_t n = size;
      return snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                               &n) == SNAPPY_OK &&
             n == size;
    }
    case 2: {
      uLongf n = size;
      return uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) ==
                 Z_OK &&
             n == size;
    }
    case 3: {
      const size_t n = ZSTD_decompress(out.data(), size, in.data(), in.size());
      return !ZSTD_isError(n) && n == size;
    }
    default:
      return false;
  }
}

void AddDocElements(CorpusRequest& r, size_t off) {
  bson::Document::Unchecked(std::span<const std::byte>(r.body).subspan(off)).AppendTo(r.elements);
}

// Reads the requests framed in one client stream.
void Frame(const std::string& flow, const std::vector<std::byte>& s, std::vector<CorpusRequest>& out) {
  size_t pos = 0;
  while (pos + 16 <= s.size()) {
    const int32_t len = Le32(s.data() + pos);
    if (len < 16 || pos + static_cast<size_t>(len) > s.size()) return;
    CorpusRequest r;
    r.flow = flow;
    r.request_id = Le32(s.data() + pos + 4);
    r.opcode = Le32(s.data() + pos + 12);
    std::span<const std::byte> body(s.data() + pos + 16, static_cast<size_t>(len) - 16);
    pos += static_cast<size_t>(len);
    if (r.opcode == 2012) {
      if (body.size() < 9) continue;
      r.opcode = Le32(body.data());
      const auto size = static_cast<size_t>(Le32(body.data() + 4));
      const auto id = static_cast<uint8_t>(body[8]);
      r.compressed = true;
      if (!Decompress(id, body.subspan(9), size, r.body)) continue;
    } else {
      r.body.assign(body.begin(), body.end());
    }
    const std::vector<std::byte>& b = r.body;
    if (r.opcode == 2004) {
      if (b.size() < 4) continue;
      const auto* name = reinterpret_cast<const char*>(b.data() + 4);
      const size_t nl = strnlen(name, b.size() - 4);
      r.ns.assign(name, nl);
      r.doc_offset = 4 + nl + 1 + 8;
      if (r.doc_offset + 5 > b.size()) continue;
      r.doc_size = static_cast<size_t>(Le32(b.data() + r.doc_offset));
      AddDocElements(r, r.doc_offset);
      out.push_back(std::move(r));
    } else if (r.opcode == 2013) {
      const uint32_t flags = static_cast<uint32_t>(Le32(b.data()));
      const size_t end = b.size() - ((flags & 1) ? 4 : 0);
      size_t p = 4;
      // Kind-0 first, as its elements lead the list whatever the section order.
      std::vector<size_t> seq_docs;
      while (p + 5 <= end) {
        const auto kind = static_cast<uint8_t>(b[p]);
        if (kind == 0) {
          r.doc_offset = p + 1;
          r.doc_size = static_cast<size_t>(Le32(b.data() + p + 1));
          p += 1 + r.doc_size;
        } else if (kind == 1) {
          const auto size = static_cast<size_t>(Le32(b.data() + p + 1));
          const size_t sec_end = p + 1 + size;
          const auto* ident = reinterpret_cast<const char*>(b.data() + p + 5);
          const size_t il = strnlen(ident, sec_end - p - 5);
          size_t q = p + 5 + il + 1;
          int count = 0;
          while (q + 5 <= sec_end) {
            seq_docs.push_back(q);
            q += static_cast<size_t>(Le32(b.data() + q));
            ++count;
          }
          r.sequences.emplace_back(std::string(ident, il), count);
          p = sec_end;
        } else {
          break;
        }
      }
      AddDocElements(r, r.doc_offset);
      for (size_t d : seq_docs) AddDocElements(r, d);
      out.push_back(std::move(r));
    }
  }
}

}  // namespace

std::vector<CorpusRequest> ReadCorpusRequests(const std::string& pcap_path, std::string* error) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(pcap_path.c_str(), err);
  if (p == nullptr) {
    *error = err;
    return {};
  }
  // Client streams keyed by "src>dst" text; the client is the side that sent the SYN.
  std::map<std::string, Stream> streams;
  std::vector<std::string> order;
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    if (h->caplen < 14) continue;
    const uint16_t et = Be16(d + 12);
    const u_char* ip = d + 14;
    size_t left = h->caplen - 14;
    std::string src, dst;
    const u_char* tcp;
    char a[64], b[64];
    if (et == 0x0800 && left >= 20) {
      const size_t ihl = (ip[0] & 15) * 4u;
      if (ip[9] != 6) continue;
      const size_t total = Be16(ip + 2);
      left = std::min(left, total);
      std::snprintf(a, sizeof a, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
      std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip[16], ip[17], ip[18], ip[19]);
      tcp = ip + ihl;
      left -= ihl;
    } else if (et == 0x86DD && left >= 40) {
      if (ip[6] != 6) continue;
      left = std::min(left, size_t{40} + Be16(ip + 4));
      std::snprintf(a, sizeof a, "[%02x%02x..%02x%02x]", ip[8], ip[9], ip[22], ip[23]);
      std::snprintf(b, sizeof b, "[%02x%02x..%02x%02x]", ip[24], ip[25], ip[38], ip[39]);
      tcp = ip + 40;
      left -= 40;
    } else {
      continue;
    }
    if (left < 20) continue;
    const size_t off = (tcp[12] >> 4) * 4u;
    if (off > left) continue;
    src = std::string(a) + ":" + std::to_string(Be16(tcp));
    dst = std::string(b) + ":" + std::to_string(Be16(tcp + 2));
    const uint8_t flags = tcp[13];
    const uint32_t seq = Be32(tcp + 4);
    const std::string key = src + ">" + dst;
    if ((flags & 0x02) && !(flags & 0x10)) {  // SYN: a client opens a stream
      Stream& s = streams[key];
      s = Stream{};
      s.started = true;
      s.next = seq + 1;
      order.push_back(key);
      continue;
    }
    auto it = streams.find(key);
    if (it == streams.end() || !it->second.started || it->second.broken) continue;
    Stream& s = it->second;
    const u_char* payload = tcp + off;
    size_t n = left - off;
    if (n == 0) continue;
    const auto delta = static_cast<int32_t>(seq - s.next);
    if (delta > 0) {
      s.broken = true;  // a gap: the rest of this stream is not used
      continue;
    }
    const auto skip = static_cast<size_t>(-delta);
    if (skip >= n) continue;  // a retransmission of bytes already held
    payload += skip;
    n -= skip;
    s.data.insert(s.data.end(), reinterpret_cast<const std::byte*>(payload), reinterpret_cast<const std::byte*>(payload) + n);
    s.next += static_cast<uint32_t>(n);
  }
  pcap_close(p);
  std::vector<CorpusRequest> out;
  for (const std::string& k : order) Frame(k, streams[k].data, out);
  return out;
}

}  // namespace qs::proto::mongo::parsebson::testing
