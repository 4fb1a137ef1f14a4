/*
 * Moves UDP datagrams through Boost.Asio coroutines and converts between socket addresses, text
 * and STUN addresses. Sends go through the platform helpers on the native handle, while receives
 * go through Asio. Most failures come back as results, but a cancelled receive throws. The probe
 * uses these parts in order: it resolves a target, binds a fresh IPv4 socket, sends one request
 * and waits briefly for an answer.
 */
#include "dorv/turn/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <charconv>

#include "dorv/common/log.hpp"
#include "dorv/platform/udp_batch.hpp"
#include "dorv/platform/udp_socket.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

UdpSocket::UdpSocket(udp::socket socket) : socket_(std::move(socket)) {}

UdpSocket::~UdpSocket() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Cuts the batch into runs that one segmented send can carry: equal sizes, then at most one
// shorter datagram. Sizes 1200, 1200, 500, 1200 give a first run of 2900 bytes and (2900 + 1199) /
// 1200 = 3 datagrams, then a second run of one. `data` holds the datagrams back to back in the
// order of `sizes`, and both spans must outlive the coroutine's waits.
awaitable<void> UdpSocket::send_batch(const SocketAddr& to, std::span<const std::uint8_t> data,
                                      std::span<const std::size_t> sizes) {
  std::size_t i = 0, off = 0;
  while (i < sizes.size()) {
    const std::size_t seg = sizes[i];
    std::size_t j = i + 1, len = seg;
    while (j < sizes.size() && sizes[j] == seg) len += sizes[j++];
    if (j < sizes.size() && sizes[j] < seg) len += sizes[j++];
    // The run's datagrams: `seg` bytes each, the last perhaps shorter.
    const std::size_t count = seg == 0 ? 0 : (len + seg - 1) / seg;  // an empty datagram is not sent
    for (std::size_t sent = 0; sent < count;) {
      // The socket may have been closed while the coroutine was suspended below, so this is
      // checked before each use of the handle.
      if (!socket_.is_open()) co_return;
      // Only the last datagram of a run can be short, so those already sent take exactly `seg`
      // bytes each.
      const std::size_t skip = sent * seg;
      auto r = dorv::platform::udp_send_segments(socket_.native_handle(), to.data(), static_cast<socklen_t>(to.size()),
                                                 data.subspan(off + skip, len - skip), seg);
      if (r.error == 0) {
        if (r.value <= 0) break;
        // A run larger than one call takes can go out in part when the socket fills part-way:
        // the rest waits for room instead of being dropped.
        sent += static_cast<std::size_t>(r.value);
        if (sent >= count) break;
      } else if (r.error != EAGAIN && r.error != EWOULDBLOCK && r.error != ENOBUFS) {
        break;  // refused: dropped, as a single datagram would be
      }
      // Reached after a partial send or a full buffer; the loop then resumes at the first unsent
      // datagram. A failed wait ends the whole batch, not just this run.
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    // Advances past the whole run even if it was dropped, so the next run still starts at its own
    // bytes.
    off += len;
    i = j;
  }
}

dorv::Result<SocketAddr> UdpSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return io_error(ec, "local address of the UDP socket");
  return ep;
}

awaitable<dorv::Result<Received>> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  Received r;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), r.from,
                                                     asio::as_tuple(asio::use_awaitable));
  // Cancellation leaves as an exception so that a receive which lost a `||` race does not count as
  // a successful completion; other errors are returned.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // Where the system reports a cut datagram as an error, it is still a datagram.
  if (ec == asio::error::message_size) ec = {}, n = buf.size();
  if (ec) co_return io_error(ec, "UDP receive");
  r.size = n;
  co_return r;
}

dorv::Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddr& to) {
  // The helper returns a byte count, or a negated errno value that is turned back into an error
  // code below.
  long n = dorv::platform::udp_send_to(const_cast<udp::socket&>(socket_).native_handle(), data.data(), data.size(),
                                       to.data(), static_cast<socklen_t>(to.size()));
  if (n < 0) return io_error(std::error_code(static_cast<int>(-n), std::generic_category()), "UDP send");
  return static_cast<std::size_t>(n);
}

namespace winsock {
void disable_udp_connreset(UdpSocket& socket) {
  if (!dorv::platform::disable_udp_connreset(socket.raw().native_handle()))
    DORV_LOG_DEBUG("dorv_turn::winsock", "SIO_UDP_CONNRESET could not be disabled (read loops tolerate it)");
}
}  // namespace winsock

awaitable<dorv::Result<std::shared_ptr<UdpSocket>>> bind_udp_any() {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port. Binding is skipped after a failed open, so `ec` keeps
  // the first error.
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return io_error(ec, "bind 0.0.0.0:0");
  auto shared = std::make_shared<UdpSocket>(std::move(s));
  winsock::disable_udp_connreset(*shared);
  co_return shared;
}

std::array<std::uint8_t, 20> stun_probe_request() {
  std::array<std::uint8_t, 20> req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // The transaction ID comes from a formula, not a random source: 7, 38, 69 and so on, wrapping
  // from 255 to 30 at i = 9. Every call therefore builds the same request.
  for (int i = 0; i < 12; ++i) req[8 + i] = static_cast<std::uint8_t>((7 + 31 * i) % 256);
  return req;
}

awaitable<bool> stun_probe(std::string target) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The last colon separates the port, so `[::1]:3478` gives host `[::1]`, whose brackets are then
  // removed for the resolver.
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) co_return false;
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return false;
  udp::endpoint to = results.begin()->endpoint();  // only the first address is tried

  auto sock = co_await bind_udp_any();
  if (!sock) co_return false;
  auto req = stun_probe_request();
  if (!(*sock)->send_to(req, to)) co_return false;

  // Any datagram counts, whatever its source, content or length (a cut one included).
  std::array<std::uint8_t, 64> buf{};
  asio::steady_timer timer(ex, std::chrono::milliseconds(1500));
  auto got = co_await ((*sock)->recv_from(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means the receive finished before the 1.5 s timer; it may still have finished with an
  // error, which counts as no answer.
  if (got.index() == 0) co_return std::get<0>(got).ok();
  co_return false;
}

// Accepts literal addresses only and never looks up a name. The port is required, and port 0 is
// accepted.
dorv::Result<SocketAddr> parse_socket_addr(std::string_view text) {
  auto bad = [&] { return dorv::Error("invalid socket address `" + std::string(text) + "`"); };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits: `80x` stops early, `70000` exceeds the range, and a number
  // too big for `unsigned` sets `pec`.
  if (pec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || addr.is_v6() != bracketed) return bad();
  return SocketAddr(addr, static_cast<std::uint16_t>(port));
}

std::string format_socket_addr(const SocketAddr& a) { return to_stun_addr(a).to_string(); }

// An IPv4 address fills only the first four bytes of `ip`, with `v6` telling how many count. An
// IPv6 scope id is not carried over, so a round trip through `to_socket_addr` loses it.
stun::Addr to_stun_addr(const SocketAddr& a) {
  stun::Addr out;
  out.port = a.port();
  if (a.address().is_v4()) {
    auto b = a.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    out.v6 = true;
    auto b = a.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  }
  return out;
}

SocketAddr to_socket_addr(const stun::Addr& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return SocketAddr(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.begin(), a.ip.end(), b.begin());
  return SocketAddr(asio::ip::address_v6(b), a.port);
}

}  // namespace dorv_turn
