// Blocking loopback socket calls for the fuzz harnesses. libFuzzer's timeout
// alarm (SIGALRM, once a second) interrupts whatever blocking call is under
// way, so each call here carries on after an interruption instead of failing
// the run on the harness's own side.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string_view>

namespace ostrel::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline bool interrupted(const boost::system::error_code& ec) {
  return ec == asio::error::interrupted;
}

inline void connect_loopback(tcp::socket& socket, const tcp::endpoint& to) {
  boost::system::error_code ec;
  socket.connect(to, ec);
  // An interrupted connect goes on in the kernel: wait until it is made.
  while (interrupted(ec)) socket.wait(tcp::socket::wait_write, ec);
  if (!ec) socket.remote_endpoint(ec);
  if (ec) throw boost::system::system_error(ec, "connect");
}

inline tcp::socket accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket socket = acceptor.accept(ec);
    if (!interrupted(ec)) {
      if (ec) throw boost::system::system_error(ec, "accept");
      return socket;
    }
  }
}

// Writes all of `bytes` unless the connection fails.
inline void write_all(tcp::socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec && !interrupted(ec)) return;
  }
}

// Up to `size` bytes; 0 once the connection ended or failed.
inline std::size_t read_some(tcp::socket& socket, char* into, std::size_t size) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(into, size), ec);
    if (n > 0 || !interrupted(ec)) return n;
  }
}

}  // namespace ostrel::fuzz
