// The loopback ports the lab fixtures hand their servers: a port handed out is the process's own
// until its server binds it, so two servers of one lab, or of two tests running side by side,
// never end up on one port (where a client would reach the wrong one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "support/lab_relay.hpp"

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// What another process's server asking for any port gets.
std::uint16_t any_port_bound() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(FreeLoopbackPort, NoOtherCallOrBindGetsAPortHandedOutAndItsServerStillCan) {
  // A few hundred: with ports that are merely free for a moment, two alike among them is all but
  // certain (about 14,000 to choose from).
  std::set<std::uint16_t> handed;
  for (int i = 0; i < 600; ++i) {
    const std::uint16_t p = dorv_test::free_loopback_port();
    EXPECT_TRUE(handed.insert(p).second) << "port " << p << " handed out twice";
  }
  for (int i = 0; i < 2000; ++i) {
    const std::uint16_t p = any_port_bound();
    ASSERT_EQ(handed.count(p), 0u) << "a bind to any port got " << p << " before its server bound it";
  }

  const std::uint16_t server_port = *handed.begin(), idle_port = *handed.rbegin();
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = loopback(server_port);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server, 1), 0) << std::strerror(errno);
  for (const auto& [port, reached] : {std::pair{server_port, true}, std::pair{idle_port, false}}) {
    SCOPED_TRACE(port);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = loopback(port);
    EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, reached) << std::strerror(errno);
    ::close(c);
  }
  ::close(server);
}

}  // namespace
