// A SOCKS5 proxy's answers (greeting, authentication, connect reply) are bytes from the network:
// whatever they hold, the client ends with a connection or an error and reads no further than
// what it was sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "xnet/proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size > 0) (void)!::write(sv[1], data, size);
  ::shutdown(sv[1], SHUT_WR);
  const bool with_user = size > 0 && (data[0] & 1) != 0;
  (void)qs::xnet::proxy::Socks5Handshake(sv[0], "proxy:1080", with_user ? "user" : "", with_user ? "pw" : "",
                                         "api.example.com:443");
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
