/*
 * Provides the default behaviour of a datagram connection, error construction and a per-thread
 * store of payload buffers. The defaults build burst receive and burst send out of the
 * single-datagram calls, so a connection with no faster way needs just those. Errors carry a kind
 * beside their text, and receive loops can use that kind to tell passing errors from others.
 */
#include "dorv/turn/datagram_conn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "dorv/turn/demux.hpp"

namespace dorv_turn {

namespace {
// What the default burst receive reads a datagram into.
constexpr std::size_t kDefaultBatchRead = 2048;
// Spare payload buffers per thread: a few bursts' worth (at most ~1 MiB).
constexpr std::size_t kSparePayloads = 512;
// A spare keeps at most this much room; a larger buffer is freed instead.
constexpr std::size_t kSpareRoom = 2048;

std::vector<std::vector<std::uint8_t>>& spare_payloads() {
  // Being thread_local, the list needs no lock; a buffer joins the spares of the thread that gives
  // it back, whichever thread took it.
  thread_local std::vector<std::vector<std::uint8_t>> spares;
  return spares;
}
}  // namespace

std::vector<std::uint8_t> take_payload(std::span<const std::uint8_t> data) {
  auto& spares = spare_payloads();
  std::vector<std::uint8_t> v;
  if (!spares.empty()) {
    v = std::move(spares.back());
    spares.pop_back();
  }
  v.assign(data.begin(), data.end());
  return v;
}

void give_payload(std::vector<std::uint8_t>&& payload) {
  auto& spares = spare_payloads();
  // A buffer without capacity would save no allocation later, so it is not worth a slot.
  if (payload.capacity() == 0 || payload.capacity() > kSpareRoom || spares.size() >= kSparePayloads) return;
  if (spares.capacity() == 0) spares.reserve(kSparePayloads);
  payload.clear();
  spares.push_back(std::move(payload));
}

dorv::Error io_error(std::error_code ec, std::string_view what) {
  std::string_view kind = kIoError;
  if (ec == std::errc::connection_refused) kind = kConnRefused;
  else if (ec == std::errc::connection_reset) kind = kConnReset;
  std::string text = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return dorv::Error(std::move(text), std::string(kind));
}

dorv::Error io_error(std::string message, std::string_view kind) {
  return dorv::Error(std::move(message), std::string(kind));
}

boost::asio::awaitable<dorv::Result<void>> DatagramConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  if (max == 0) co_return dorv::Ok{};
  std::vector<std::uint8_t> buf(kDefaultBatchRead);
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  // Shrinks the buffer to the bytes received; on the error path above, nothing has been added to
  // out.
  buf.resize(r->size);
  out.push_back(Datagram{std::move(buf), r->from});
  co_return dorv::Ok{};
}

std::shared_ptr<UdpSocket> DatagramConn::send_socket(const SocketAddr&) const { return nullptr; }

std::unique_ptr<demux::DirectReads> DatagramConn::take_reads(const boost::asio::any_io_executor&) { return nullptr; }

boost::asio::awaitable<void> DatagramConn::send_batch_to(std::span<const std::uint8_t> data,
                                                         std::span<const std::size_t> sizes, SocketAddr to) {
  std::size_t off = 0;
  for (auto n : sizes) {
    (void)co_await send_to(data.subspan(off, n), to);
    // The offset advances even when a send fails, so later datagrams keep their boundaries: sizes
    // 1200, 1200 and 300 start at 0, 1200 and 2400. The sizes must not add up to more than data
    // holds.
    off += n;
  }
}

bool is_transient_recv_error(const dorv::Error& e) { return e.has_kind(kConnRefused) || e.has_kind(kConnReset); }

}  // namespace dorv_turn
