/*
 * Runs a GnuTLS session with no socket underneath. The caller passes received bytes to push_input,
 * drives the session through get(), and sends on whatever take_output returns. The library's
 * transport callbacks work on two byte vectors in Buffers, a heap object whose address stays the
 * same when the MemoryTlsSession is moved.
 */
#include "dorv/turn/tls_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dorv/turn/pinning.hpp"

namespace dorv_turn {

struct MemoryTlsSession::Buffers {
  gnutls_session_t session = nullptr;
  std::vector<std::uint8_t> in;
  std::size_t in_pos = 0;
  std::vector<std::uint8_t> out;

  ~Buffers() {
    if (session) gnutls_deinit(session);
  }

  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
    auto* b = static_cast<Buffers*>(ptr);
    const auto* p = static_cast<const std::uint8_t*>(data);
    b->out.insert(b->out.end(), p, p + len);
    return static_cast<ssize_t>(len);
  }

  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
    auto* b = static_cast<Buffers*>(ptr);
    std::size_t avail = b->in.size() - b->in_pos;
    if (avail == 0) {
      // An empty buffer means "not yet", so GnuTLS gets EAGAIN and can be called again after more
      // input. Returning 0 would mean end of stream.
      gnutls_transport_set_errno(b->session, EAGAIN);
      return -1;
    }
    std::size_t n = std::min(avail, len);
    std::memcpy(data, b->in.data() + b->in_pos, n);
    b->in_pos += n;
    // Bytes are consumed by moving in_pos, not by erasing. With 10 bytes buffered, two reads of 5
    // take in_pos to 5 and then 10, where both are reset.
    if (b->in_pos == b->in.size()) {
      b->in.clear();
      b->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static int pull_timeout(gnutls_transport_ptr_t ptr, unsigned /*ms*/) {
    auto* b = static_cast<Buffers*>(ptr);
    return b->in.size() > b->in_pos ? 1 : 0;
  }
};

MemoryTlsSession::MemoryTlsSession(std::unique_ptr<Buffers> b) : b_(std::move(b)) {}
MemoryTlsSession::MemoryTlsSession(MemoryTlsSession&&) noexcept = default;
MemoryTlsSession& MemoryTlsSession::operator=(MemoryTlsSession&&) noexcept = default;
MemoryTlsSession::~MemoryTlsSession() = default;

dorv::Result<MemoryTlsSession> MemoryTlsSession::create(unsigned init_flags) {
  DORV_TRY(tls_library_ready());
  auto b = std::make_unique<Buffers>();
  int rc = gnutls_init(&b->session, init_flags);
  if (rc < 0) {
    // Keeps ~Buffers from calling gnutls_deinit on a session that was never set up.
    b->session = nullptr;
    return dorv::Error("creating a TLS session: " + tls_error_text(rc));
  }
  gnutls_transport_set_ptr(b->session, b.get());
  gnutls_transport_set_push_function(b->session, &Buffers::push);
  gnutls_transport_set_pull_function(b->session, &Buffers::pull);
  gnutls_transport_set_pull_timeout_function(b->session, &Buffers::pull_timeout);
  // The carrier bounds every wait itself; the library's own clock must not end a slow handshake.
  gnutls_handshake_set_timeout(b->session, 0);
  return MemoryTlsSession(std::move(b));
}

gnutls_session_t MemoryTlsSession::get() const { return b_->session; }

void MemoryTlsSession::push_input(std::span<const std::uint8_t> bytes) {
  b_->in.insert(b_->in.end(), bytes.begin(), bytes.end());
}

bool MemoryTlsSession::input_pending() const { return b_->in.size() > b_->in_pos; }

std::vector<std::uint8_t> MemoryTlsSession::take_output() {
  std::vector<std::uint8_t> out;
  // The swap leaves the session's buffer empty, so each byte is handed out once.
  out.swap(b_->out);
  return out;
}

}  // namespace dorv_turn
