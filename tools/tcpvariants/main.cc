// tcpvariants: writes reassembly test variants of a capture, or a synthetic capture.
//   tcpvariants variant IN.pcap OUT.pcap [split|reorder|duplicate|retransmit|coalesce|all] [SEED] [RATE]
//   tcpvariants synth OUT.pcap CONNS [FIN_EVERY]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "variants.h"

using namespace qs::tools::tcpvariants;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "variant" && argc >= 4) {
    auto in = ReadCapture(argv[2]);
    if (!in) {
      std::fprintf(stderr, "tcpvariants: %s\n", in.error().c_str());
      return 1;
    }
    const std::string kind = argc > 4 ? argv[4] : "all";
    unsigned kinds = kind == "reorder" ? kReorder
                     : kind == "duplicate" ? kDuplicate
                     : kind == "retransmit" ? kRetransmit
                     : kind == "coalesce" ? kCoalesce
                     : kind == "split"    ? kSplit
                                          : kAll;
    const std::uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    const double rate = argc > 6 ? std::strtod(argv[6], nullptr) : 0.3;
    if (auto r = WriteCapture(argv[3], MakeVariant(*in, kinds, seed, rate)); !r) {
      std::fprintf(stderr, "tcpvariants: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "synth" && argc >= 4) {
    const auto conns = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto fin_every = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 2u;
    if (auto r = WriteCapture(argv[2], Synthesize(conns, fin_every)); !r) {
      std::fprintf(stderr, "tcpvariants: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: tcpvariants variant IN OUT [split|reorder|duplicate|retransmit|coalesce|all] [SEED] [RATE]\n"
               "       tcpvariants synth OUT CONNS [FIN_EVERY]\n");
  return 2;
}
