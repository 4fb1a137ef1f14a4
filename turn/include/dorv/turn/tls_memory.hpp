// A GnuTLS session whose records travel through two byte buffers instead of a socket: bytes from
// the peer are queued with push_input, bytes for the peer are collected with take_output. The
// caller carries them however it likes (inside control messages, for the end-to-end handshake).
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_turn {

class MemoryTlsSession {
 public:
  // `init_flags` as for gnutls_init (GNUTLS_CLIENT or GNUTLS_SERVER, plus options).
  static dorv::Result<MemoryTlsSession> create(unsigned init_flags);

  MemoryTlsSession(MemoryTlsSession&&) noexcept;
  MemoryTlsSession& operator=(MemoryTlsSession&&) noexcept;
  ~MemoryTlsSession();

  gnutls_session_t get() const;
  void push_input(std::span<const std::uint8_t> bytes);
  bool input_pending() const;
  std::vector<std::uint8_t> take_output();

 private:
  struct Buffers;
  explicit MemoryTlsSession(std::unique_ptr<Buffers> b);
  std::unique_ptr<Buffers> b_;
};

}  // namespace dorv_turn
