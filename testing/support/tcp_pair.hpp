// A connected TCP pair on loopback for tests that drive one end as a plain blocking descriptor (the
// local application) and hand the other to the code under test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dorv_test {

struct LoopbackTcpPair {
  int client = -1;  // blocking; a read gives up after 5 s so that a lost byte fails the test, not hangs it
  boost::asio::ip::tcp::socket accepted;
};

inline LoopbackTcpPair loopback_tcp_pair(const boost::asio::any_io_executor& ex) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acc(ex, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(acc.local_endpoint().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {client, acc.accept()};
}

}  // namespace dorv_test
