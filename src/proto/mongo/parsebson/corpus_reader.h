// Test support: the MongoDB requests of a capture file from the corpus, cut out of the client's
// byte streams (Ethernet, IPv4/IPv6, in-order loopback TCP) and decompressed, so that tests can
// digest the documents real drivers sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bson/bson.h"

namespace qs::proto::mongo::parsebson::testing {

struct CorpusRequest {
  std::string flow;       // client endpoint, for messages
  int32_t request_id = 0;
  int32_t opcode = 0;     // after decompression: 2004 OP_QUERY or 2013 OP_MSG
  bool compressed = false;
  std::string ns;         // OP_QUERY full collection name
  std::vector<std::byte> body;  // message body after the header (decompressed)
  // Within body: the OP_QUERY query document or the OP_MSG kind-0 document.
  size_t doc_offset = 0;
  size_t doc_size = 0;
  // The OP_MSG element list: the kind-0 document's elements followed by those of every
  // kind-1 document. For OP_QUERY, the query document's elements. Points into body.
  std::vector<bson::Element> elements;
  // The kind-1 sections as identifier and document count.
  std::vector<std::pair<std::string, int>> sequences;

  std::span<const std::byte> Doc() const { return std::span(body).subspan(doc_offset, doc_size); }
};

// Reads every OP_QUERY and OP_MSG request of the capture; errors are reported in *error.
std::vector<CorpusRequest> ReadCorpusRequests(const std::string& pcap_path, std::string* error);

}  // namespace qs::proto::mongo::parsebson::testing
