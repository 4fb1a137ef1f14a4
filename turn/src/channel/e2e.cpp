/*
 * Runs a TLS handshake with raw public keys over in-memory buffers, then exports one
 * ChaCha20-Poly1305 key per direction and uses them to seal and open numbered records. The client
 * starts with start_e2e_client and alternates take_handshake_output and feed_handshake until
 * hs.complete is set. Then derive_channel builds the channel, and split hands its sending and
 * receiving halves to separate owners. Each half carries its own key, cipher context and counter.
 * The opener accepts just the next number in line, so records must be opened in the order they
 * were sealed.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <string>

#include "dorv/turn/channel.hpp"

namespace dorv_turn::channel {
namespace {

// Fills from the last byte back, so the result does not depend on the machine's byte order: 0x0102
// gives six zero bytes, then 01 02.
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The alert goes into the session's output, so take_handshake_output still has something to
// deliver after this error.
dorv::Error handshake_failed(E2eHandshake& hs, int rc) {
  // GnuTLS sends no alert by itself; without one the device would wait for our next flight.
  gnutls_alert_send_appropriate(hs.tls.get(), rc);
  std::string text = tls_error_text(rc);
  // The peer's refusal arrives as an alert; its name says what the peer disliked.
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    if (const char* name = gnutls_alert_get_name(gnutls_alert_get(hs.tls.get()))) text += std::string(" (") + name + ")";
  }
  return dorv::Error("E2E handshake failed: " + text);
}

// A TLS handshake can complete without any ALPN agreement, so this has to run after completion.
// The size is compared before the bytes, which keeps memcmp within what the peer selected.
dorv::Result<void> check_protocol(const E2eHandshake& hs) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(hs.tls.get(), &selected) < 0 || selected.size != kAlpn.size() ||
      std::memcmp(selected.data, kAlpn.data(), kAlpn.size()) != 0)
    return dorv::Error("E2E handshake: the peer does not speak protocol dorv/1");
  return {};
}

// The context is the channel id, high byte first (0x0102 gives 01 02), so two channels of one
// session get different keys under the same label. Both ends must pass the same label and id to
// arrive at the same key.
dorv::Result<ChannelKey> export_key(const E2eHandshake& hs, std::string_view label, std::uint16_t channel_id) {
  const char context[2] = {static_cast<char>(channel_id >> 8), static_cast<char>(channel_id & 0xff)};
  std::uint8_t out[32];
  int rc = gnutls_prf_rfc5705(hs.tls.get(), label.size(), label.data(), sizeof context, context, sizeof out,
                              reinterpret_cast<char*>(out));
  if (rc < 0) return dorv::Error("exporting channel keys: " + tls_error_text(rc));
  ChannelKey key(std::span<const std::uint8_t, 32>(out, 32));
  // ChannelKey has its own copy by now and wipes it itself; this clears the one left on the stack.
  sodium_memzero(out, sizeof out);
  return key;
}

}  // namespace

ChannelKey::ChannelKey(std::span<const std::uint8_t, 32> bytes) {
  // Readies the library the key handling and the handshake's key material use, once.
  static const bool sodium_ready = sodium_init() >= 0;
  (void)sodium_ready;
  std::memcpy(bytes_.data(), bytes.data(), 32);
}
// Moving a std::array only copies it, so the source is zeroed by hand. A moved-from key is all
// zeros and must not be used for sealing or opening.
ChannelKey::ChannelKey(ChannelKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}
ChannelKey& ChannelKey::operator=(ChannelKey&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}
ChannelKey::~ChannelKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
// Compares in constant time, so the duration does not tell how many leading bytes match.
bool ChannelKey::equals(const ChannelKey& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

E2eHandshake::E2eHandshake(std::shared_ptr<const void> keep_, MemoryTlsSession tls_, Side side_)
    : keep(std::move(keep_)), tls(std::move(tls_)), side(side_) {}

// Uses up the channel: its keys are zeroed by the move, while the counters carry on in the halves
// where they stood.
std::pair<E2eSealer, E2eOpener> E2eChannel::split() && {
  E2eSealer sealer{std::move(send_key), send_counter, channel_id, send_dir};
  E2eOpener opener{std::move(recv_key), last_accepted, channel_id, recv_dir};
  return {std::move(sealer), std::move(opener)};
}

dorv::Result<E2eHandshake> start_e2e_client(std::span<const std::uint8_t, 32> device_key,
                                            std::shared_ptr<const RawKeyIdentity> identity) {
  DORV_TRY_AS(auto config, device_spki(device_key, std::move(identity)));
  config.alpn = {std::string(kAlpn)};
  auto shared = std::make_shared<const TlsClientConfig>(std::move(config));

  DORV_TRY_AS(auto tls, MemoryTlsSession::create(GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS));
  DORV_TRY(configure_client_session(*shared, tls.get(), std::string(kServerName)));
  // The handshake object takes the shared config along with the session, so the config lives on
  // after this function returns.
  E2eHandshake hs(shared, std::move(tls), Side::client);
  // Queues the ClientHello for the first take_handshake_output.
  int rc = gnutls_handshake(hs.tls.get());
  // With no server bytes yet, GNUTLS_E_AGAIN is the expected result here, not a failure.
  if (rc < 0 && rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
    return dorv::Error("starting the E2E handshake: " + tls_error_text(rc));
  return hs;
}

dorv::Result<std::vector<std::uint8_t>> take_handshake_output(E2eHandshake& hs) {
  return hs.tls.take_output();
}

// Takes any slice of the peer's bytes, however the flights are cut up. Success does not mean the
// handshake is done: it is also returned when more input is needed, so callers look at
// hs.complete. Once complete, later calls still go through the loop for late alerts.
dorv::Result<void> feed_handshake(E2eHandshake& hs, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return hs.complete ? check_protocol(hs) : dorv::Result<void>();
  hs.tls.push_input(bytes);
  gnutls_session_t s = hs.tls.get();
  while (!hs.complete) {
    int rc = gnutls_handshake(s);
    if (rc == GNUTLS_E_SUCCESS) {
      hs.complete = true;
    } else if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // One call may stop while unread input remains, so it is repeated until the input runs out.
      // Other non-fatal codes, such as a warning alert, also go round again.
      if (!hs.tls.input_pending()) return {};
    } else if (gnutls_error_is_fatal(rc)) {
      return handshake_failed(hs, rc);
    }
  }
  // Bytes after the peer's last flight: an alert (the device refusing our key reaches us this way
  // in TLS 1.3) or post-handshake messages. Application data has no place in this session.
  while (hs.tls.input_pending()) {
    std::uint8_t buf[512];
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n > 0) {
      sodium_memzero(buf, sizeof buf);
      return dorv::Error("E2E handshake failed: the peer sent application data");
    }
    if (n == 0) return dorv::Error("E2E handshake failed: the peer closed the session");
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(static_cast<int>(n)))
      return handshake_failed(hs, static_cast<int>(n));
  }
  return check_protocol(hs);
}

// The two ends mirror each other: the client sends under the label and direction (0) with which
// the other side receives, and receives with direction 1. If both ends took the same side, no
// record would open.
dorv::Result<E2eChannel> derive_channel(const E2eHandshake& hs, std::uint16_t channel_id) {
  if (!hs.complete) return dorv::Error("the E2E channel is still handshaking");
  const bool client = hs.side == Side::client;
  const std::string_view send_label = client ? kOperatorToAgentLabel : kAgentToOperatorLabel;
  const std::string_view recv_label = client ? kAgentToOperatorLabel : kOperatorToAgentLabel;
  DORV_TRY_AS(auto send_key, export_key(hs, send_label, channel_id));
  DORV_TRY_AS(auto recv_key, export_key(hs, recv_label, channel_id));
  E2eChannel ch;
  ch.channel_id = channel_id;
  ch.send_key = std::move(send_key);
  ch.recv_key = std::move(recv_key);
  ch.send_dir = client ? 0 : 1;
  ch.recv_dir = ch.send_dir ^ 1;
  return ch;
}

// Binds a record to its channel, direction and position without sending the first two. Channel
// 0x0102, direction 1, counter 5 gives 01 02 01, seven zero bytes, then 05.
std::array<std::uint8_t, 11> record_aad(std::uint16_t channel_id, std::uint8_t direction, std::uint64_t counter) {
  std::array<std::uint8_t, 11> aad{};
  aad[0] = static_cast<std::uint8_t>(channel_id >> 8);
  aad[1] = static_cast<std::uint8_t>(channel_id);
  aad[2] = direction;
  put_be64(aad.data() + 3, counter);
  return aad;
}

namespace {

constexpr std::size_t kNonceBytes = 12;
// Far above any WebSocket message the session accepts; keeps the cipher's int lengths exact.
constexpr std::size_t kMaxRecordData = std::size_t{1} << 30;

// The channel half's cipher context, keyed with `key` on first use. Null when the TLS library
// cannot give one.
evp_cipher_ctx_st* keyed(CipherContext& ctx, const ChannelKey& key, bool encrypt) {
  if (!ctx) {
    CipherContext fresh(EVP_CIPHER_CTX_new());
    if (!fresh || EVP_CipherInit_ex(fresh.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                                    encrypt ? 1 : 0) != 1)
      return nullptr;
    ctx = std::move(fresh);
  }
  return ctx.get();
}

// Four zero bytes, then the counter as it stands in the record. A nonce must not repeat under one
// key, which holds as long as the counter does not.
std::array<std::uint8_t, kNonceBytes> record_nonce(const std::uint8_t* counter_bytes) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::memcpy(nonce.data() + 4, counter_bytes, 8);
  return nonce;
}

}  // namespace

void CipherContextFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The caller has already put the data at kRecordDataOffset; this fills in the rest around it:
// counter (8 bytes, in clear), kind and data (encrypted), tag. With a 16-byte tag, 5 data bytes
// need a 30-byte record. After an error the buffer may be half written.
dorv::Result<void> seal_in_place(E2eSealer& sealer, std::uint8_t kind, std::span<std::uint8_t> record) {
  if (record.size() < kRecordOverhead || record.size() - kRecordOverhead > kMaxRecordData)
    return dorv::Error("sealing a record of " + std::to_string(record.size()) + " bytes");
  // The largest value is never used, so the increment below cannot wrap to 0 and repeat a nonce.
  if (sealer.send_counter == std::numeric_limits<std::uint64_t>::max())
    return dorv::Error("record counter exhausted");
  std::uint8_t* p = record.data();
  const int plain = static_cast<int>(record.size() - kRecordOverhead + 1);  // kind and data
  put_be64(p, sealer.send_counter);
  p[8] = kind;
  const auto nonce = record_nonce(p);
  const auto aad = record_aad(sealer.channel_id, sealer.send_dir, sealer.send_counter);
  evp_cipher_ctx_st* ctx = keyed(sealer.cipher, sealer.send_key, true);
  int len = 0;
  // The null cipher and key keep those set by keyed(). The additional data goes in first, with no
  // output buffer, and the tag can be read only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, p + 8, &len, p + 8, plain) != 1 || EVP_EncryptFinal_ex(ctx, p + 8 + plain, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kRecordTag), p + 8 + plain) != 1)
    return dorv::Error("sealing a record");
  ++sealer.send_counter;
  return {};
}

dorv::Result<std::vector<std::uint8_t>> seal_record(E2eSealer& sealer, std::uint8_t kind,
                                                    std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(kRecordOverhead + data.size());
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + kRecordDataOffset, data.data(), data.size());
  DORV_TRY(seal_in_place(sealer, kind, out));
  return out;
}

// Decrypts within `record`, so the returned view points into the caller's buffer and lasts no
// longer than it. Any error leaves last_accepted as it was.
dorv::Result<OpenedView> open_in_place(E2eOpener& opener, std::span<std::uint8_t> record) {
  if (record.size() < kRecordOverhead)
    return dorv::Error("record too short: " + std::to_string(record.size()) + " bytes");
  if (record.size() - kRecordOverhead > kMaxRecordData)
    return dorv::Error("record too long: " + std::to_string(record.size()) + " bytes");
  std::uint8_t* p = record.data();
  const std::uint64_t counter = get_be64(p);
  // The counter is not yet authenticated here; this only turns away old numbers before any
  // decryption. After 4, a record numbered 4 stops here, 5 goes through, and 7 is decrypted and
  // then refused as a gap.
  if (opener.last_accepted && counter <= *opener.last_accepted)
    return dorv::Error("replayed or reordered record (counter " + std::to_string(counter) +
                       " <= " + std::to_string(*opener.last_accepted) + ")");

  const auto nonce = record_nonce(p);
  const auto aad = record_aad(opener.channel_id, opener.recv_dir, counter);
  // Covers the kind byte and the data, so it is at least 1: a 30-byte record with a 16-byte tag
  // gives 6, the kind and 5 data bytes.
  const int clen = static_cast<int>(record.size() - 8 - kRecordTag);
  std::uint8_t* tag = p + 8 + clen;
  evp_cipher_ctx_st* ctx = keyed(opener.cipher, opener.recv_key, false);
  int len = 0;
  if (!ctx) return dorv::Error("opening a record");
  const bool authentic =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, p + 8, &len, p + 8, clen) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kRecordTag), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, tag, &len) == 1;
  if (!authentic) {
    // Decryption writes its output before the tag is checked, so the unverified plaintext is wiped
    // from the caller's buffer.
    OPENSSL_cleanse(p + 8, static_cast<std::size_t>(clen));
    return dorv::Error("record failed authentication");
  }

  // The records ride one ordered, reliable connection: an authentic record after a gap means the
  // relay (or something on the way) dropped records, and the stream's bytes would silently be lost.
  const std::uint64_t expected = opener.last_accepted ? *opener.last_accepted + 1 : 0;
  if (counter != expected)
    return dorv::Error("missing records before counter " + std::to_string(counter) + " (expected counter " +
                       std::to_string(expected) + ")");
  const std::uint8_t kind = p[8];
  if (kind != kKindData && kind != kKindEnd)
    return dorv::Error("unknown record kind " + std::to_string(kind));

  opener.last_accepted = counter;
  return OpenedView{kind, record.subspan(kRecordDataOffset, record.size() - kRecordOverhead)};
}

// Leaves the input untouched by opening a copy. The data is copied out again because the view
// points into that local copy.
dorv::Result<OpenedRecord> open_record(E2eOpener& opener, std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  DORV_TRY_AS(auto view, open_in_place(opener, copy));
  return OpenedRecord{view.kind, std::vector<std::uint8_t>(view.data.begin(), view.data.end())};
}

}  // namespace dorv_turn::channel
