// A TCP proxy on loopback in front of a test server, on a thread of its
// own, that can stop passing bytes on chosen connections: a peer that
// hangs without closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::testing {

class Proxy {
public:
  // Listens on 127.0.0.1 (a free port) and passes each connection on to
  // target_host:target_port.
  Proxy(std::string target_host, std::uint16_t target_port);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t port() const;

  // The number of the last connection (counted from 0 in accept order)
  // whose client sent bytes containing marker, or -1.
  int ConnectionThatSent(std::string_view marker) const;

  // How many bytes the client has sent on connection conn (stalled bytes
  // included); 0 for a connection not accepted yet.
  std::size_t BytesSentBy(int conn) const;

  // From now on no byte passes either way on any connection but `keep`,
  // including connections made later.
  void StallAllBut(int keep);

private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace qv::testing
