#include "variants.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <tuple>

namespace qs::tools::tcpvariants {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) { p[0] = v >> 8, p[1] = v & 0xff; }
void Put32(std::uint8_t* p, std::uint32_t v) { p[0] = v >> 24, p[1] = (v >> 16) & 0xff, p[2] = (v >> 8) & 0xff, p[3] = v & 0xff; }

// Where a frame's TCP segment sits, for Ethernet frames carrying IPv4 or IPv6 TCP.
struct Seg {
  std::size_t ip = 0;
  bool v6 = false;
  std::size_t tcp = 0;
  std::size_t payload = 0;
  std::size_t len = 0;
  std::uint32_t seq = 0;
  std::uint16_t flags = 0;
  std::string flow;  // both directions give the same text
  bool forward = false;
};

std::optional<Seg> Parse(const Frame& f) {
  const auto& d = f.data;
  if (d.size() < 14 || f.wire_len != d.size()) return std::nullopt;
  Seg s;
  std::size_t pos = 12;
  std::uint16_t type = Get16(&d[pos]);
  while ((type == 0x8100 || type == 0x88a8) && pos + 6 <= d.size()) {
    pos += 4;
    type = Get16(&d[pos]);
  }
  s.ip = pos + 2;
  std::string a, b;
  std::size_t ip_payload_end;
  if (type == 0x0800) {
    if (d.size() < s.ip + 20 || d[s.ip + 9] != 6) return std::nullopt;
    const std::size_t ihl = (d[s.ip] & 0x0f) * 4u;
    s.tcp = s.ip + ihl;
    a.assign(d.begin() + static_cast<long>(s.ip + 12), d.begin() + static_cast<long>(s.ip + 16));
    b.assign(d.begin() + static_cast<long>(s.ip + 16), d.begin() + static_cast<long>(s.ip + 20));
    ip_payload_end = s.ip + Get16(&d[s.ip + 2]);
  } else if (type == 0x86dd) {
    if (d.size() < s.ip + 40 || d[s.ip + 6] != 6) return std::nullopt;
    s.v6 = true;
    s.tcp = s.ip + 40;
    a.assign(d.begin() + static_cast<long>(s.ip + 8), d.begin() + static_cast<long>(s.ip + 24));
    b.assign(d.begin() + static_cast<long>(s.ip + 24), d.begin() + static_cast<long>(s.ip + 40));
    ip_payload_end = s.tcp + Get16(&d[s.ip + 4]);
  } else {
    return std::nullopt;
  }
  if (d.size() < s.tcp + 20 || ip_payload_end > d.size()) return std::nullopt;
  const std::size_t thl = (d[s.tcp + 12] >> 4) * 4u;
  s.payload = s.tcp + thl;
  if (s.payload > ip_payload_end) return std::nullopt;
  s.len = ip_payload_end - s.payload;
  s.seq = Get32(&d[s.tcp + 4]);
  s.flags = static_cast<std::uint16_t>(Get16(&d[s.tcp + 12]) & 0x1ff);
  a += std::string(reinterpret_cast<const char*>(&d[s.tcp]), 2);
  b += std::string(reinterpret_cast<const char*>(&d[s.tcp + 2]), 2);
  s.forward = a < b;
  s.flow = s.forward ? a + b : b + a;
  return s;
}

bool IsData(const Seg& s) { return s.len > 0 && (s.flags & 0x007) == 0; }

// A frame like f with its payload replaced (headers' lengths fixed; checksums left alone, as a
// loopback capture has them).
Frame WithPayload(const Frame& f, const Seg& s, std::uint32_t seq, const std::vector<std::uint8_t>& payload) {
  Frame out = f;
  out.data.assign(f.data.begin(), f.data.begin() + static_cast<long>(s.payload));
  out.data.insert(out.data.end(), payload.begin(), payload.end());
  out.wire_len = static_cast<std::uint32_t>(out.data.size());
  if (s.v6) {
    Put16(&out.data[s.ip + 4], static_cast<std::uint16_t>(out.data.size() - s.tcp));
  } else {
    Put16(&out.data[s.ip + 2], static_cast<std::uint16_t>(out.data.size() - s.ip));
  }
  Put32(&out.data[s.tcp + 4], seq);
  return out;
}

}  // namespace

std::expected<Capture, std::string> ReadCapture(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return std::unexpected(std::string(err));
  Capture c;
  c.dlt = pcap_datalink(p);
  c.snaplen = pcap_snapshot(p);
  pcap_pkthdr* h;
  const u_char* bytes;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    Frame f;
    f.sec = h->ts.tv_sec;
    f.usec = h->ts.tv_usec;
    f.wire_len = h->len;
    f.data.assign(bytes, bytes + h->caplen);
    c.frames.push_back(std::move(f));
  }
  pcap_close(p);
  return c;
}

std::expected<void, std::string> WriteCapture(const std::string& path, const Capture& c) {
  pcap_t* p = pcap_open_dead(c.dlt, c.snaplen);
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (d == nullptr) {
    std::string e = pcap_geterr(p);
    pcap_close(p);
    return std::unexpected(e);
  }
  for (const auto& f : c.frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = f.sec;
    h.ts.tv_usec = f.usec;
    h.caplen = static_cast<bpf_u_int32>(f.data.size());
    h.len = f.wire_len;
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data.data());
  }
  pcap_dump_close(d);
  pcap_close(p);
  return {};
}

Capture MakeVariant(const Capture& in, unsigned kinds, std::uint64_t seed, double rate) {
  Capture out = in;
  if (in.dlt != 1) return out;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::vector<Frame>& fr = out.frames;
  std::vector<std::optional<Seg>> segs;
  auto reparse = [&] {
    segs.clear();
    for (const auto& f : fr) segs.push_back(Parse(f));
  };
  // The next data frame of the same flow after i, and whether any data of the other direction
  // (or a SYN/FIN/RST of the flow) lies before it.
  auto next_same = [&](std::size_t i) -> std::optional<std::size_t> {
    for (std::size_t j = i + 1; j < fr.size(); ++j) {
      if (!segs[j] || segs[j]->flow != segs[i]->flow) continue;
      if ((segs[j]->flags & 0x007) != 0) return std::nullopt;
      if (segs[j]->len == 0) continue;
      if (segs[j]->forward != segs[i]->forward) return std::nullopt;
      return j;
    }
    return std::nullopt;
  };
  auto next_other = [&](std::size_t i) -> std::optional<std::size_t> {
    for (std::size_t j = i + 1; j < fr.size(); ++j) {
      if (!segs[j] || segs[j]->flow != segs[i]->flow) continue;
      if ((segs[j]->flags & 0x007) != 0) return std::nullopt;
      if (segs[j]->len > 0 && segs[j]->forward != segs[i]->forward) return j;
    }
    return std::nullopt;
  };

  if (kinds & kSplit) {
    reparse();
    std::vector<Frame> next;
    for (std::size_t i = 0; i < fr.size(); ++i) {
      if (!segs[i] || !IsData(*segs[i]) || segs[i]->len < 8 || coin(rng) >= rate) {
        next.push_back(fr[i]);
        continue;
      }
      const Seg& s = *segs[i];
      const std::size_t parts = 2 + rng() % 3;
      std::size_t from = 0;
      for (std::size_t k = 0; k < parts; ++k) {
        const std::size_t to = k + 1 == parts ? s.len : std::max(from + 1, s.len * (k + 1) / parts);
        if (to <= from) continue;
        std::vector<std::uint8_t> piece(fr[i].data.begin() + static_cast<long>(s.payload + from),
                                        fr[i].data.begin() + static_cast<long>(s.payload + to));
        next.push_back(WithPayload(fr[i], s, s.seq + static_cast<std::uint32_t>(from), piece));
        from = to;
      }
    }
    fr = std::move(next);
  }
  if (kinds & kCoalesce) {
    reparse();
    // Frame j is replaced by a re-send of segment i together with j's bytes.
    std::map<std::size_t, std::size_t> replace;  // j -> i
    std::vector<bool> used(fr.size(), false);
    for (std::size_t i = 0; i < fr.size(); ++i) {
      if (used[i] || !segs[i] || !IsData(*segs[i]) || coin(rng) >= rate) continue;
      auto j = next_same(i);
      if (!j || used[*j] || segs[*j]->seq != segs[i]->seq + segs[i]->len) continue;
      if (segs[i]->len + segs[*j]->len + segs[*j]->payload > 65000) continue;
      replace[*j] = i;
      used[i] = used[*j] = true;
    }
    std::vector<Frame> next;
    for (std::size_t k = 0; k < fr.size(); ++k) {
      auto it = replace.find(k);
      if (it == replace.end()) {
        next.push_back(fr[k]);
        continue;
      }
      const std::size_t i = it->second;
      std::vector<std::uint8_t> both(fr[i].data.begin() + static_cast<long>(segs[i]->payload), fr[i].data.end());
      both.insert(both.end(), fr[k].data.begin() + static_cast<long>(segs[k]->payload), fr[k].data.end());
      next.push_back(WithPayload(fr[k], *segs[k], segs[i]->seq, both));
    }
    fr = std::move(next);
  }
  if (kinds & kReorder) {
    reparse();
    for (std::size_t i = 0; i < fr.size(); ++i) {
      if (!segs[i] || !IsData(*segs[i]) || coin(rng) >= rate) continue;
      auto j = next_same(i);
      if (!j) continue;
      // Move i just behind j.
      Frame f = std::move(fr[i]);
      auto s = segs[i];
      fr.erase(fr.begin() + static_cast<long>(i));
      segs.erase(segs.begin() + static_cast<long>(i));
      fr.insert(fr.begin() + static_cast<long>(*j), std::move(f));
      segs.insert(segs.begin() + static_cast<long>(*j), s);
      i = *j;  // leave the moved one alone
    }
  }
  if (kinds & kDuplicate) {
    reparse();
    std::vector<Frame> next;
    for (std::size_t i = 0; i < fr.size(); ++i) {
      next.push_back(fr[i]);
      if (segs[i] && IsData(*segs[i]) && coin(rng) < rate) next.push_back(fr[i]);
    }
    fr = std::move(next);
  }
  if (kinds & kRetransmit) {
    reparse();
    // Copies to insert after given positions, applied back to front.
    std::vector<std::pair<std::size_t, Frame>> inserts;
    for (std::size_t i = 0; i < fr.size(); ++i) {
      if (!segs[i] || !IsData(*segs[i]) || coin(rng) >= rate) continue;
      if (auto j = next_other(i)) inserts.emplace_back(*j, fr[i]);
    }
    std::stable_sort(inserts.begin(), inserts.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [pos, f] : inserts) fr.insert(fr.begin() + static_cast<long>(pos) + 1, std::move(f));
  }
  return out;
}

Capture Synthesize(std::uint32_t conns, std::uint32_t fin_every) {
  Capture c;
  c.dlt = 1;
  c.snaplen = 65535;
  auto frame = [&](std::uint32_t client, std::uint16_t port, bool request, std::uint32_t seq, std::uint32_t ack,
                   std::uint16_t flags, const std::vector<std::uint8_t>& payload, std::int64_t t_us) {
    Frame f;
    f.sec = 1700000000 + t_us / 1000000;
    f.usec = t_us % 1000000;
    f.data.assign(14 + 20 + 20, 0);
    auto& d = f.data;
    d[12] = 0x08;  // IPv4
    std::uint8_t* ip = &d[14];
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<std::uint16_t>(40 + payload.size()));
    ip[8] = 64;
    ip[9] = 6;
    const std::uint8_t cl[4] = {10, static_cast<std::uint8_t>(1 + (client >> 16)), static_cast<std::uint8_t>(client >> 8),
                                static_cast<std::uint8_t>(client)};
    const std::uint8_t sv[4] = {10, 0, 0, 5};
    std::memcpy(ip + 12, request ? cl : sv, 4);
    std::memcpy(ip + 16, request ? sv : cl, 4);
    std::uint8_t* tcp = ip + 20;
    Put16(tcp, request ? port : 27017);
    Put16(tcp + 2, request ? 27017 : port);
    Put32(tcp + 4, seq);
    Put32(tcp + 8, ack);
    Put16(tcp + 12, static_cast<std::uint16_t>(5 << 12 | flags));
    d.insert(d.end(), payload.begin(), payload.end());
    f.wire_len = static_cast<std::uint32_t>(d.size());
    c.frames.push_back(std::move(f));
  };
  auto message = [](std::uint32_t len, std::uint32_t id) {
    std::vector<std::uint8_t> m(len, 'x');
    m[0] = len & 0xff, m[1] = (len >> 8) & 0xff, m[2] = 0, m[3] = 0;
    m[4] = id & 0xff, m[5] = (id >> 8) & 0xff, m[6] = (id >> 16) & 0xff, m[7] = id >> 24;
    return m;
  };
  std::int64_t t = 0;
  for (std::uint32_t i = 0; i < conns; ++i) {
    const std::uint32_t client = i / 50000;  // a new client address every 50,000 ports
    const auto port = static_cast<std::uint16_t>(10000 + i % 50000);
    const std::uint32_t cs = 1000 + i, ss = 500000 + i;
    const auto req = message(60, i), rsp = message(120, i);
    frame(client, port, true, cs, 0, 0x002, {}, t++);
    frame(client, port, false, ss, cs + 1, 0x012, {}, t++);
    frame(client, port, true, cs + 1, ss + 1, 0x010, {}, t++);
    frame(client, port, true, cs + 1, ss + 1, 0x018, req, t++);
    frame(client, port, false, ss + 1, cs + 1 + 60, 0x018, rsp, t++);
    if (fin_every != 0 && i % fin_every == 0) frame(client, port, true, cs + 61, ss + 121, 0x011, {}, t++);
  }
  return c;
}

}  // namespace qs::tools::tcpvariants
