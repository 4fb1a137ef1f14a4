// The end-to-end record channel: when a stream crosses the relay's WebSocket instead of QUIC, its
// bytes travel as sealed records the relay can neither read nor change. Keys come from a TLS 1.3
// raw-public-key handshake with the device agent whose bytes the session carries in control
// messages; each stream gets its own pair of keys exported with its 16-bit channel id.
//
// Sealed record: counter (u64 big-endian) ‖ ChaCha20-Poly1305 ciphertext of (kind ‖ data) ‖ 16-byte
// tag. Nonce: 4 zero bytes ‖ the counter bytes. Additional data: channel id (u16 BE) ‖ direction
// byte ‖ counter (u64 BE).
//
// The data path seals and opens records where they lie (seal_in_place, open_in_place): a sender
// reads its data straight into a buffer with room for the counter and kind before it and the tag
// after it, a receiver hands on the opened data without moving it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/signed.hpp"

struct evp_cipher_ctx_st;
#include "dorv/common/error.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/turn/tls_memory.hpp"

namespace dorv_turn::channel {

inline constexpr std::string_view kAlpn = "dorv/1";
inline constexpr std::string_view kServerName = "dorv";
inline constexpr std::string_view kOperatorToAgentLabel = "dorv-e2e-v1 operator->agent";
inline constexpr std::string_view kAgentToOperatorLabel = "dorv-e2e-v1 agent->operator";

inline constexpr std::uint8_t kKindData = 1;
inline constexpr std::uint8_t kKindEnd = 2;
// Counter, kind byte and tag: the length of a record with no data, the shortest valid one.
inline constexpr std::size_t kRecordOverhead = 25;
// Where a record's data begin (after the counter and the kind byte), and the tag after them.
inline constexpr std::size_t kRecordDataOffset = 9;
inline constexpr std::size_t kRecordTag = 16;

// Which side of the handshake a value plays. The operator is the client; the device agent the
// server. The side picks the sending label and direction byte of every channel.
enum class Side { client, server };

// A 32-byte ChaCha20-Poly1305 key, wiped when it goes away. Move-only so no stray copy lingers.
class ChannelKey {
 public:
  ChannelKey() = default;
  explicit ChannelKey(std::span<const std::uint8_t, 32> bytes);
  ChannelKey(ChannelKey&& other) noexcept;
  ChannelKey& operator=(ChannelKey&& other) noexcept;
  ChannelKey(const ChannelKey&) = delete;
  ChannelKey& operator=(const ChannelKey&) = delete;
  ~ChannelKey();

  const std::uint8_t* data() const { return bytes_.data(); }
  // Constant-time equality, for tests that compare the two peers' keys.
  bool equals(const ChannelKey& other) const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

struct E2eHandshake {
  // `keep` holds whatever the session's credentials and verifier live in; it must outlive `tls`.
  E2eHandshake(std::shared_ptr<const void> keep, MemoryTlsSession tls, Side side);

  std::shared_ptr<const void> keep;  // declared first so it is destroyed after the session
  MemoryTlsSession tls;
  Side side;
  bool complete = false;
};

// The cipher context of one half, keyed on its first record and kept for the channel's life.
struct CipherContextFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextFree>;

// Sending half: owned by the stream's relay pump.
struct E2eSealer {
  ChannelKey send_key;
  std::uint64_t send_counter = 0;
  std::uint16_t channel_id = 0;
  std::uint8_t send_dir = 0;
  CipherContext cipher;
};

// Receiving half: owned by the session's map of openers.
struct E2eOpener {
  ChannelKey recv_key;
  std::optional<std::uint64_t> last_accepted;
  std::uint16_t channel_id = 0;
  std::uint8_t recv_dir = 1;
  CipherContext cipher;
};

struct E2eChannel {
  std::uint16_t channel_id = 0;
  ChannelKey send_key;
  ChannelKey recv_key;
  std::uint64_t send_counter = 0;
  std::optional<std::uint64_t> last_accepted;
  std::uint8_t send_dir = 0;
  std::uint8_t recv_dir = 1;

  std::pair<E2eSealer, E2eOpener> split() &&;
};

struct OpenedRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> data;
};

// An opened record's data where they lie in the record's own bytes.
struct OpenedView {
  std::uint8_t kind = 0;
  std::span<std::uint8_t> data;
};

// Starts the operator's side of the handshake with the device's pinned 32-byte Ed25519 key and
// this machine's raw-key identity.
dorv::Result<E2eHandshake> start_e2e_client(std::span<const std::uint8_t, 32> device_key,
                                            std::shared_ptr<const RawKeyIdentity> identity);

// Every byte the session has queued for the peer, in order (empty when nothing is queued).
dorv::Result<std::vector<std::uint8_t>> take_handshake_output(E2eHandshake& hs);

// Hands the peer's handshake bytes to the session and processes them; once the handshake is
// complete, insists on the application protocol "dorv/1".
dorv::Result<void> feed_handshake(E2eHandshake& hs, std::span<const std::uint8_t> bytes);

// A fresh channel for `channel_id` from the finished handshake.
dorv::Result<E2eChannel> derive_channel(const E2eHandshake& hs, std::uint16_t channel_id);

dorv::Result<std::vector<std::uint8_t>> seal_record(E2eSealer& sealer, std::uint8_t kind,
                                                    std::span<const std::uint8_t> data);

// Seals the record that fills `record`: its data already stand at kRecordDataOffset, followed by
// kRecordTag bytes of room; the counter, kind, ciphertext and tag are written in place.
dorv::Result<void> seal_in_place(E2eSealer& sealer, std::uint8_t kind, std::span<std::uint8_t> record);

// Opens the next record of the stream. Records cross the relay over one ordered, reliable
// connection, so only the next counter is accepted: a replayed or older one and a record after a
// gap (the relay deleted some) are refused alike.
dorv::Result<OpenedRecord> open_record(E2eOpener& opener, std::span<const std::uint8_t> record);

// open_record without a copy: decrypts `record` where it lies (a refused record's bytes are left
// wiped, never half opened).
dorv::Result<OpenedView> open_in_place(E2eOpener& opener, std::span<std::uint8_t> record);

std::array<std::uint8_t, 11> record_aad(std::uint16_t channel_id, std::uint8_t direction,
                                        std::uint64_t counter);

// Runs the org's vouch check for a device key (the key as it travels) before the session trusts it
// in a locked org; on success the 32-byte key the vouch covers.
dorv::Result<std::array<std::uint8_t, 32>> check_device_vouch(const dorv_protocol::control::VerifyingKey& org_key,
                                                              std::string_view device_id,
                                                              std::string_view device_key,
                                                              const dorv_protocol::control::DeviceVouch& vouch);

}  // namespace dorv_turn::channel
