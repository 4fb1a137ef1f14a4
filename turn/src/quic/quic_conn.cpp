#include "dorv/turn/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "dorv/turn/quic_protect.hpp"

namespace dorv_turn::quic {

namespace {

constexpr std::uint64_t kUnlimited = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kAppNoError = 0;
// A receive buffer this large that overflows is one whose reader is behind at full speed.
constexpr std::size_t kGrowToWindowFrom = 64 * 1024;

void random_bytes(std::uint8_t* out, std::size_t n) { randombytes_buf(out, n); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

ngtcp2_path path_of(const Address& local, const Address& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(local.sa());
  p.local.addrlen = local.len;
  p.remote.addr = const_cast<sockaddr*>(remote.sa());
  p.remote.addrlen = remote.len;
  return p;
}

std::string lib_error(int rv) { return ngtcp2_strerror(rv); }

// Set on this thread for the length of one library write of a batch: application packets written
// meanwhile are recorded in `jobs` (offsets from `base`) instead of being sealed at once.
struct SealRecorder {
  std::vector<SealJob>* jobs;
  const std::uint8_t* base;
  std::size_t room;
  std::size_t first;  // jobs before this one belong to earlier writes
};
thread_local SealRecorder* t_recorder = nullptr;

// Set on this thread for the length of one library read of a datagram: the library's decrypt
// callback is given no connection of its own.
struct RecvContext {
  QuicConn* conn;
  const OpenedPacket* opened;  // the datagram's packet opened already, or null
};
thread_local RecvContext* t_recv = nullptr;

// The provider's list with AES-128-GCM first: every packet is sealed on its own, and with the
// processor's AES instructions the 128-bit key costs a third less per packet than the 256-bit one
// (the library's default first choice). Both sides still accept the other suites.
constexpr const char* kQuicPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Built once; null when the library refuses the list (the provider's own list stays in force).
gnutls_priority_t quic_priority() {
  static const gnutls_priority_t cache = [] {
    gnutls_priority_t p = nullptr;
    if (!tls_library_ready().ok()) return gnutls_priority_t{nullptr};
    if (gnutls_priority_init2(&p, kQuicPriorities, nullptr, 0) < 0) return gnutls_priority_t{nullptr};
    return p;
  }();
  return cache;
}

// A ClientHello without the ALPN extension gets through GnuTLS's mandatory-ALPN setting; refuse
// it once the hello has been parsed.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
  if (!incoming) return 0;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// The device side without a pinned operator key still insists on one raw public key.
int require_raw_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  return certs && count == 1 ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

std::string describe_tls(int rc) {
  if (rc == GNUTLS_E_CERTIFICATE_ERROR || rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
    return "invalid peer certificate: application verification failure";
  return tls_error_text(rc);
}

std::string describe_peer_close(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string out;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    out = "closed by peer: " + std::to_string(e.error_code);
  } else if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code < NGTCP2_CRYPTO_ERROR + 256) {
    const auto alert = static_cast<gnutls_alert_description_t>(e.error_code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    out = "the cryptographic handshake failed: peer sent alert " + std::to_string(e.error_code - NGTCP2_CRYPTO_ERROR) +
          (name ? std::string(" (") + name + ")" : std::string());
  } else {
    out = "closed by peer with transport error " + std::to_string(e.error_code);
  }
  if (!reason.empty()) out += ": " + reason;
  return out;
}

}  // namespace

// --- Address ---

Address Address::from(const sockaddr* sa, socklen_t len) {
  Address a;
  a.len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, a.len);
  return a;
}

bool Address::operator==(const Address& o) const {
  return dorv::platform::same_socket_address(storage, len, o.storage, o.len);
}

std::string Address::text() const { return dorv::platform::socket_address_text(storage); }

// --- callbacks ---

struct QuicConn::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
  QuicConn* self = nullptr;
};

struct QuicConn::Callbacks {
  static QuicConn& me(void* user) { return *static_cast<QuicConn*>(user); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnRef*>(ref->user_data)->self->conn_;
  }

  // Drives GnuTLS itself instead of ngtcp2_crypto_recv_crypto_data_cb, which drops GnuTLS's error.
  static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* user) {
    QuicConn& c = me(user);
    const auto glevel = ngtcp2_crypto_gnutls_from_ngtcp2_level(level);
    int rc = gnutls_handshake_write(c.tls_, glevel, data, len);
    if (rc != 0) {
      if (!gnutls_error_is_fatal(rc)) return 0;
      c.tls_failure_ = describe_tls(rc);
      gnutls_alert_send_appropriate(c.tls_, rc);
      return NGTCP2_ERR_CRYPTO;
    }
    if (!ngtcp2_conn_get_handshake_completed(conn)) {
      rc = gnutls_handshake(c.tls_);
      if (rc < 0) {
        if (!gnutls_error_is_fatal(rc)) return 0;
        c.tls_failure_ = describe_tls(rc);
        gnutls_alert_send_appropriate(c.tls_, rc);
        return NGTCP2_ERR_CRYPTO;
      }
      ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user) {
    QuicConn& c = me(user);
    c.check_alpn();
    if (c.server_) c.confirmed_ = true;
    if (c.state_ == ConnState::handshaking && !c.tls_failure_) c.state_ = ConnState::established;
    c.changes_.state = true;
    return c.tls_failure_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user) {
    QuicConn& c = me(user);
    c.confirmed_ = true;
    c.changes_.state = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    QuicConn& c = me(user);
    if (!ngtcp2_is_bidi_stream(id)) {
      // Nothing here uses unidirectional streams; their data is read and dropped.
      c.streams_[id].released = true;
      return 0;
    }
    c.streams_[id];
    c.incoming_.push_back(id);
    c.changes_.accepted = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
    QuicConn& c = me(user);
    Stream* s = c.find(id);
    if (!s) return 0;
    if (s->released || s->read_stopped) {
      // Nobody will read it: hand the credit straight back.
      if (len) c.deferred_credit_.emplace_back(id, len);
    } else {
      if (s->recv.size() + len > s->recv.capacity() && s->recv.capacity() >= kGrowToWindowFrom) {
        // Grow once to what the peer may send unread rather than by doubling: each doubling
        // copies everything buffered, and a reader that falls behind at full speed would have
        // its data copied twice over. A buffer still small (a stream that has moved little, its
        // preamble read by copy) grows as usual.
        s->recv.reserve(std::max({s->recv.size() + len, 2 * s->recv.capacity(),
                                  static_cast<std::size_t>(c.options_.stream_window)}));
      }
      s->recv.insert(s->recv.end(), data, data + len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c.mark(id);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user, void*) {
    QuicConn& c = me(user);
    Stream* s = c.find(id);
    if (!s) return 0;
    // ngtcp2 reports acknowledgements in order, contiguous from the start of the stream.
    const std::uint64_t end = offset + len;
    if (end <= s->acked) return 0;
    const std::uint64_t newly = end - s->acked;
    s->acked = end;
    c.buffered_ -= std::min(c.buffered_, newly);
    while (!s->chunks.empty() && s->base + s->chunks.front().size() <= s->acked) {
      s->base += s->chunks.front().size();
      c.recycle(std::move(s->chunks.front()));
      s->chunks.pop_front();
    }
    c.mark(id);
    // Room freed on one stream may let another one write again.
    c.changes_.credit = true;
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                          void*) {
    QuicConn& c = me(user);
    Stream* s = c.find(id);
    if (!s) return 0;
    s->closed_by_library = true;
    if (!s->fin_received && !s->reset_received) {
      s->reset_received = true;
      s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
    // Whatever was not acknowledged will never be.
    const std::uint64_t left = s->written - std::min(s->written, s->acked);
    c.buffered_ -= std::min(c.buffered_, left);
    s->chunks.clear();
    s->base = s->acked = s->written;
    s->stopped = s->stopped || !s->fin_sent;
    if (!ngtcp2_conn_is_local_stream(c.conn_, id) && ngtcp2_is_bidi_stream(id)) ++c.pending_streams_credit_;
    c.mark(id);
    c.changes_.credit = true;
    if (s->released) c.reaped_.push_back(id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    QuicConn& c = me(user);
    Stream* s = c.find(id);
    if (!s) return 0;
    if (!s->fin_received) {
      s->reset_received = true;
      s->reset_code = code;
      s->recv.clear();
      s->recv_head = 0;
    }
    c.mark(id);
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
    me(user).changes_.credit = true;
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    QuicConn& c = me(user);
    if (Stream* s = c.find(id)) {
      s->write_blocked = false;
      c.send_queue_.push_back(id);
      c.mark(id);
    }
    return 0;
  }

  // --- packet protection ---
  // The application keys' contexts are this connection's own (see quic_protect.hpp); every
  // other level's go to the TLS library's callbacks as before.

  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const std::uint8_t* plain, std::size_t plainlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen) {
    auto* own = own_object<AeadRef>(ctx->native_handle);
    if (!own) return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plain, plainlen, nonce, noncelen, aad, aadlen);
    // Within a batch write the packet stays in the clear, to be sealed with the rest of its batch.
    // The library lays it out in place: the header, then the payload, then room for the tag.
    if (SealRecorder* r = t_recorder; r && dest == plain && aad + aadlen == dest && aad >= r->base &&
                                      noncelen == kPacketIv && dest + plainlen + kPacketTag <= r->base + r->room) {
      SealJob job;
      job.offset = static_cast<std::size_t>(aad - r->base);
      job.header = aadlen;
      job.payload = plainlen;
      std::memcpy(job.nonce.data(), nonce, kPacketIv);
      job.aead = own->p.get();
      if (r->jobs->empty() || r->jobs->back().aead != job.aead) job.keep_aead = own->p;
      r->jobs->push_back(std::move(job));
      std::memset(dest + plainlen, 0, kPacketTag);
      return 0;
    }
    return own->p->seal(dest, {plain, plainlen}, {nonce, noncelen}, {aad, aadlen}) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const std::uint8_t* sealed, std::size_t sealedlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen) {
    auto* own = own_object<AeadRef>(ctx->native_handle);
    if (!own) return ngtcp2_crypto_decrypt_cb(dest, aead, ctx, sealed, sealedlen, nonce, noncelen, aad, aadlen);
    // Opened already when it was these bytes under this key, nonce and header: the same result.
    const OpenedPacket* o = t_recv ? t_recv->opened : nullptr;
    if (o && o->opened && o->aead && o->aead == own->twin.get() && o->sealed == sealed && o->sealed_len == sealedlen &&
        noncelen == kPacketIv && same_bytes(o->nonce.data(), nonce, kPacketIv) && o->header_len == aadlen &&
        same_bytes(o->header.data(), aad, aadlen))
      std::memcpy(dest, o->plain, sealedlen - kPacketTag);
    else if (!own->p->open(dest, {sealed, sealedlen}, {nonce, noncelen}, {aad, aadlen}))
      return NGTCP2_ERR_DECRYPT;
    if (t_recv && noncelen == kPacketIv && aadlen > 0) t_recv->conn->note_opened(*own, nonce, aad[0]);
    return 0;
  }

  static int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
                     const std::uint8_t* sample) {
    auto* own = own_object<MaskRef>(ctx->native_handle);
    if (!own) return ngtcp2_crypto_hp_mask_cb(dest, hp, ctx, sample);
    // A received packet's mask, computed already from this sample with this key.
    if (const OpenedPacket* o = t_recv ? t_recv->opened : nullptr;
        o && o->opened && o->mask_key && o->sample == sample && o->mask_key == own->twin.get()) {
      std::memcpy(dest, o->mask.data(), kMaskSample);
      return 0;
    }
    // The packet just recorded (see encrypt): its header stays as it is until it is sealed.
    if (SealRecorder* r = t_recorder; r && r->jobs->size() > r->first && !r->jobs->back().mask) {
      SealJob& job = r->jobs->back();
      const std::uint8_t* p = r->base + job.offset;
      const std::size_t pn_len = static_cast<std::size_t>(p[0] & 0x03) + 1;
      if (!(p[0] & 0x80) && job.header > pn_len && sample == p + job.header - pn_len + 4) {
        job.mask = own->p.get();
        const auto n = r->jobs->size();
        if (n < 2 || (*r->jobs)[n - 2].mask != job.mask) job.keep_mask = own->p;
        std::memset(dest, 0, kMaskSample);
        return 0;
      }
    }
    return own->p->mask(dest, sample) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user) {
    if (auto* own = own_object<AeadRef>(ctx->native_handle)) {
      delete own;
      ctx->native_handle = nullptr;
      return;
    }
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, user);
  }

  static void delete_cipher_ctx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user) {
    if (auto* own = own_object<MaskRef>(ctx->native_handle)) {
      delete own;
      ctx->native_handle = nullptr;
      return;
    }
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, user);
  }

  // What the TLS library's secret function does, except that the application level's keys get
  // this connection's own contexts when the negotiated suite allows.
  static int secret(gnutls_session_t session, gnutls_record_encryption_level_t glevel, const void* rx, const void* tx,
                    std::size_t len) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    QuicConn& c = *static_cast<ConnRef*>(ref->user_data)->self;
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
    const auto* r = static_cast<const std::uint8_t*>(rx);
    const auto* t = static_cast<const std::uint8_t*>(tx);
    if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION) {
      if (auto suite = c.own_suite_ ? c.own_suite_ : app_suite(c)) {
        if (r && !install_own(c, *suite, true, r, len)) return -1;
        if (t && !install_own(c, *suite, false, t, len)) return -1;
        c.own_suite_ = suite;
        return 0;
      }
    }
    if (r && ngtcp2_crypto_derive_and_install_rx_key(c.conn_, nullptr, nullptr, nullptr, level, r, len) != 0) return -1;
    if (t && ngtcp2_crypto_derive_and_install_tx_key(c.conn_, nullptr, nullptr, nullptr, level, t, len) != 0) return -1;
    return 0;
  }

  static std::optional<PacketSuite> app_suite(const QuicConn& c) {
    if (!c.options_.own_packet_protection || ngtcp2_conn_get_negotiated_version(c.conn_) != NGTCP2_PROTO_VER_V1)
      return std::nullopt;
    switch (gnutls_cipher_get(c.tls_)) {
      case GNUTLS_CIPHER_AES_128_GCM: return PacketSuite::aes_128_gcm;
      case GNUTLS_CIPHER_AES_256_GCM: return PacketSuite::aes_256_gcm;
      case GNUTLS_CIPHER_CHACHA20_POLY1305: return PacketSuite::chacha20_poly1305;
      default: return std::nullopt;  // AES-128-CCM stays with the TLS library
    }
  }

  static bool expand(std::uint8_t* out, std::size_t n, const ngtcp2_crypto_md& md, const std::uint8_t* secret,
                     std::size_t len, std::string_view label) {
    return ngtcp2_crypto_hkdf_expand_label(out, n, &md, secret, len, reinterpret_cast<const std::uint8_t*>(label.data()),
                                           label.size()) == 0;
  }

  // Derives one direction's packet key and IV from `secret` (version 1's labels) and makes its
  // AEAD; also its header protection when `hp` is given. A receiving key gets a twin of each for
  // the opening thread: every object serves one thread at a time, and the two open side by side.
  static std::unique_ptr<PacketAead> derive(const QuicConn& c, PacketSuite suite, bool rx, const std::uint8_t* secret,
                                            std::size_t len, std::uint8_t* iv, std::unique_ptr<HeaderMask>* hp,
                                            std::unique_ptr<PacketAead>* twin = nullptr,
                                            std::unique_ptr<HeaderMask>* hp_twin = nullptr) {
    const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c.conn_);
    const std::size_t keylen = key_length(suite);
    if (ngtcp2_crypto_aead_keylen(&ctx->aead) != keylen || ngtcp2_crypto_packet_protection_ivlen(&ctx->aead) != kPacketIv)
      return nullptr;
    std::uint8_t key[32];
    std::unique_ptr<PacketAead> aead;
    if (expand(key, keylen, ctx->md, secret, len, "quic key") && expand(iv, kPacketIv, ctx->md, secret, len, "quic iv"))
      aead = PacketAead::create(suite, {key, keylen}, !rx);
    if (aead && twin) *twin = PacketAead::create(suite, {key, keylen}, !rx);
    if (aead && hp) {
      if (expand(key, keylen, ctx->md, secret, len, "quic hp")) *hp = HeaderMask::create(suite, {key, keylen});
      if (*hp && hp_twin) *hp_twin = HeaderMask::create(suite, {key, keylen});
      if (!*hp) aead.reset();
    }
    sodium_memzero(key, sizeof key);
    return aead;
  }

  static bool install_own(QuicConn& c, PacketSuite suite, bool rx, const std::uint8_t* secret, std::size_t len) {
    std::uint8_t iv[kPacketIv];
    std::unique_ptr<HeaderMask> hp, hp_twin;
    std::unique_ptr<PacketAead> twin;
    auto aead = rx ? derive(c, suite, rx, secret, len, iv, &hp, &twin, &hp_twin) : derive(c, suite, rx, secret, len, iv, &hp);
    if (!aead) return false;
    auto aref = std::make_unique<AeadRef>(AeadRef{std::move(aead)});
    std::memcpy(aref->iv.data(), iv, kPacketIv);
    aref->twin = std::move(twin);
    auto mref = std::make_unique<MaskRef>(MaskRef{std::move(hp)});
    mref->twin = std::move(hp_twin);
    if (rx) c.rx_mask_ = mref->twin;
    const ngtcp2_crypto_aead_ctx actx{own_handle(aref.get())};
    const ngtcp2_crypto_cipher_ctx hctx{own_handle(mref.get())};
    const int rv = rx ? ngtcp2_conn_install_rx_key(c.conn_, secret, len, &actx, iv, kPacketIv, &hctx)
                      : ngtcp2_conn_install_tx_key(c.conn_, secret, len, &actx, iv, kPacketIv, &hctx);
    if (rv != 0) return false;
    aref.release();  // the library owns them now and hands them back to delete_*_ctx
    mref.release();
    return true;
  }

  // A key update: the next secrets ("quic ku") and their keys; header protection stays.
  static int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                        ngtcp2_crypto_aead_ctx* rx_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx,
                        std::uint8_t* tx_iv, const std::uint8_t* current_rx, const std::uint8_t* current_tx,
                        std::size_t len, void* user) {
    QuicConn& c = me(user);
    if (!c.own_suite_)
      return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_ctx, rx_iv, tx_ctx, tx_iv, current_rx,
                                         current_tx, len, user);
    const ngtcp2_crypto_md& md = ngtcp2_conn_get_crypto_ctx(conn)->md;
    if (!expand(rx_secret, len, md, current_rx, len, "quic ku") || !expand(tx_secret, len, md, current_tx, len, "quic ku"))
      return NGTCP2_ERR_CALLBACK_FAILURE;
    std::unique_ptr<PacketAead> rx_twin;
    auto rx = derive(c, *c.own_suite_, true, rx_secret, len, rx_iv, nullptr, &rx_twin);
    auto tx = derive(c, *c.own_suite_, false, tx_secret, len, tx_iv, nullptr);
    if (!rx || !tx) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto* rx_ref = new AeadRef{std::move(rx)};
    std::memcpy(rx_ref->iv.data(), rx_iv, kPacketIv);
    rx_ref->twin = std::move(rx_twin);
    rx_ctx->native_handle = own_handle(rx_ref);
    tx_ctx->native_handle = own_handle(new AeadRef{std::move(tx)});
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = recv_crypto_data;
    cb.encrypt = encrypt;
    cb.decrypt = decrypt;
    cb.hp_mask = hp_mask;
    cb.update_key = update_key;
    cb.delete_crypto_aead_ctx = delete_aead_ctx;
    cb.delete_crypto_cipher_ctx = delete_cipher_ctx;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.extend_max_stream_data = extend_max_stream_data;
    return cb;
  }

  static void settings_and_params(const TransportOptions& o, Timestamp now, ngtcp2_settings& s,
                                  ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now;
    s.initial_rtt = o.initial_rtt_ms * kMillis;
    // Measured on loopback: CUBIC and BBR2 move one stream equally fast here; BBR2 keeps growing
    // its window where 0.12.1's CUBIC stops at a delivery-rate target on faster paths.
    s.cc_algo = NGTCP2_CC_ALGO_BBR2;
    s.max_tx_udp_payload_size = kDatagramSize;
    s.no_pmtud = 1;
    s.max_window = o.stream_window;
    s.max_stream_window = o.stream_window;
    s.handshake_timeout = o.idle_timeout_ms * kMillis;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = o.stream_window;
    p.initial_max_stream_data_bidi_remote = o.stream_window;
    p.initial_max_stream_data_uni = o.stream_window;
    p.initial_max_data = kUnlimited;
    p.initial_max_streams_bidi = o.max_streams_bidi;
    p.initial_max_streams_uni = o.max_streams_uni;
    p.max_idle_timeout = o.idle_timeout_ms * kMillis;
    p.max_udp_payload_size = 1472;
    p.active_connection_id_limit = 4;
  }
};

// --- construction ---

dorv::Result<void> QuicConn::init_tls_client(TlsClientConfig& tls) {
  DORV_TRY(tls_library_ready());
  int rc = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) {
    tls_ = nullptr;
    return dorv::Error("starting the QUIC TLS session: " + tls_error_text(rc));
  }
  client_tls_ = std::move(tls);
  client_tls_.alpn = {"dorv/1"};
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0)
    return dorv::Error("the TLS library cannot carry QUIC");
  gnutls_handshake_set_secret_function(tls_, Callbacks::secret);
  DORV_TRY(configure_client_session(client_tls_, tls_, "dorv"));
  if (options_.tls_priorities) {
    if (gnutls_priority_set_direct(tls_, options_.tls_priorities, nullptr) < 0)
      return dorv::Error("the TLS library refuses the QUIC priority list");
  } else if (auto p = quic_priority()) {
    gnutls_priority_set(tls_, p);
  }
  gnutls_session_set_ptr(tls_, &conn_ref_->ref);
  return {};
}

dorv::Result<void> QuicConn::init_tls_server() {
  DORV_TRY(tls_library_ready());
  int rc = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rc < 0) {
    tls_ = nullptr;
    return dorv::Error("starting the QUIC TLS session: " + tls_error_text(rc));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0)
    return dorv::Error("the TLS library cannot carry QUIC");
  gnutls_handshake_set_secret_function(tls_, Callbacks::secret);
  const auto& cfg = *server_tls_;
  if (options_.tls_priorities)
    rc = gnutls_priority_set_direct(tls_, options_.tls_priorities, nullptr);
  else
    rc = gnutls_priority_set(tls_, quic_priority() ? quic_priority() : cfg.provider->priority());
  if (rc >= 0) rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cfg.identity->credentials());
  if (rc >= 0 && !cfg.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : cfg.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    rc = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rc >= 0) gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  if (rc < 0) return dorv::Error("configuring the QUIC TLS session: " + tls_error_text(rc));
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  if (cfg.client_pin)
    cfg.client_pin->attach(tls_);
  else
    gnutls_session_set_verify_function(tls_, require_raw_key);
  gnutls_session_set_ptr(tls_, &conn_ref_->ref);
  return {};
}

dorv::Result<std::unique_ptr<QuicConn>> QuicConn::client(TlsClientConfig tls, const Address& local,
                                                         const Address& remote, Timestamp now,
                                                         TransportOptions options) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->options_ = options;
  c->local_ = local;
  c->remote_ = remote;
  c->conn_ref_ = std::make_unique<ConnRef>();
  c->conn_ref_->ref.get_conn = Callbacks::get_conn;
  c->conn_ref_->ref.user_data = c->conn_ref_.get();
  c->conn_ref_->self = c.get();

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(options, now, settings, params);
  const auto cb = Callbacks::make(false);
  const auto path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) {
    c->conn_ = nullptr;
    return dorv::Error("creating the QUIC connection: " + lib_error(rv));
  }
  DORV_TRY(c->init_tls_client(tls));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  if (options.keep_alive_ms) ngtcp2_conn_set_keep_alive_timeout(c->conn_, options.keep_alive_ms * kMillis);
  return c;
}

dorv::Result<std::unique_ptr<QuicConn>> QuicConn::accept(std::shared_ptr<const ServerTlsConfig> tls,
                                                         std::span<const std::uint8_t> first, const Address& local,
                                                         const Address& remote, Timestamp now,
                                                         TransportOptions options) {
  if (!tls || !tls->provider || !tls->identity) return dorv::Error("the QUIC server configuration is incomplete");
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return dorv::Error("not the first packet of a QUIC connection");
  if (hd.version != NGTCP2_PROTO_VER_V1) return dorv::Error("unsupported QUIC version");

  std::unique_ptr<QuicConn> c(new QuicConn());
  c->server_ = true;
  c->server_tls_ = std::move(tls);
  c->options_ = options;
  c->local_ = local;
  c->remote_ = remote;
  c->conn_ref_ = std::make_unique<ConnRef>();
  c->conn_ref_->ref.get_conn = Callbacks::get_conn;
  c->conn_ref_->ref.user_data = c->conn_ref_.get();
  c->conn_ref_->self = c.get();

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Callbacks::settings_and_params(options, now, settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const auto cb = Callbacks::make(true);
  const auto path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) {
    c->conn_ = nullptr;
    return dorv::Error("creating the QUIC connection: " + lib_error(rv));
  }
  DORV_TRY(c->init_tls_server());
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  if (options.keep_alive_ms) ngtcp2_conn_set_keep_alive_timeout(c->conn_, options.keep_alive_ms * kMillis);
  c->on_datagram(first, now);
  return c;
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// --- helpers ---

QuicConn::Stream* QuicConn::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicConn::Stream* QuicConn::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void QuicConn::check_alpn() {
  if (server_) return;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) < 0 || selected.size != 6 ||
      std::memcmp(selected.data, "dorv/1", 6) != 0)
    tls_failure_ = "the peer does not speak protocol dorv/1";
}

void QuicConn::enter_closed() {
  if (state_ == ConnState::closed) return;
  state_ = ConnState::closed;
  changes_.state = true;
  changes_.credit = true;
  changes_.accepted = true;
  for (auto& [id, s] : streams_) {
    if (!s.fin_received && !s.reset_received) {
      s.reset_received = true;
      s.reset_code = 0;
    }
    s.stopped = true;
    mark(id);
  }
}

// Ends the connection because of a library error. A fatal error that has an immediate close
// frame to send (a TLS failure, a protocol violation) keeps the connection for the closing period.
void QuicConn::fail(dorv::Error why, Timestamp now, bool send_close) {
  if (state_ == ConnState::closing || state_ == ConnState::draining || state_ == ConnState::closed) return;
  if (!close_error_) close_error_ = std::move(why);
  changes_.state = true;
  if (send_close) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (last_liberr_ == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_))
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, last_liberr_, nullptr, 0);
    close_packet_.resize(kDatagramSize);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, close_packet_.data(), close_packet_.size(),
                                                &ccerr, now);
    if (n > 0) {
      close_packet_.resize(static_cast<std::size_t>(n));
      close_resend_ = true;
      state_ = ConnState::closing;
      close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
      return;
    }
    close_packet_.clear();
  }
  enter_closed();
}

void QuicConn::after_library_call() {
  if (pending_streams_credit_ && conn_ && state_ == ConnState::established) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, pending_streams_credit_);
    pending_streams_credit_ = 0;
  }
  if (conn_ && (state_ == ConnState::established || state_ == ConnState::handshaking)) {
    for (auto [id, n] : deferred_credit_) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  }
  deferred_credit_.clear();
  for (auto id : reaped_) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.released) streams_.erase(it);
  }
  reaped_.clear();
}

// --- packets ---

void QuicConn::on_datagram(std::span<const std::uint8_t> datagram, Timestamp now) {
  on_datagram(datagram, remote_, now);
}

void QuicConn::on_datagram(std::span<const std::uint8_t> datagram, const Address& from, Timestamp now) {
  on_datagram(datagram, from, now, nullptr);
}

void QuicConn::note_opened(const AeadRef& key, const std::uint8_t* nonce, std::uint8_t first) {
  // Only a short header carries a key phase; the newest packet's keys are the ones in use.
  if (first & 0x80) return;
  std::uint64_t pn = 0;
  for (std::size_t i = kPacketIv - 8; i < kPacketIv; ++i) pn = pn << 8 | static_cast<std::uint8_t>(nonce[i] ^ key.iv[i]);
  if (!rx_mask_) return;
  if (!rx_open_) rx_open_ = std::make_unique<OpenKeys>();
  OpenKeys& k = *rx_open_;
  if (k.aead && pn < k.largest_pn) return;
  if (!key.twin) return;
  if (k.aead != key.twin) {
    k.aead = key.twin;
    k.iv = key.iv;
    k.mask = rx_mask_;
  }
  k.key_phase = (first & 0x04) != 0;
  k.largest_pn = pn;
}

void QuicConn::on_datagram(std::span<const std::uint8_t> datagram, const Address& from, Timestamp now,
                           const OpenedPacket* opened) {
  udp_rx_ += datagram.size();
  ++udp_rx_count_;
  if (state_ == ConnState::closed || state_ == ConnState::draining) return;
  if (state_ == ConnState::closing) {
    // Every datagram of a peer that has not heard the close yet gets it again.
    close_resend_ = true;
    return;
  }
  const auto path = path_of(local_, server_ ? from : remote_);
  ngtcp2_pkt_info pi{};
  RecvContext ctx{this, opened};
  t_recv = &ctx;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  t_recv = nullptr;
  if (rv == 0 && any_write_blocked_) retry_write_blocked_ = true;
  if (server_ && rv == 0 && !(from == remote_)) {
    // A client on a new path: the library has moved its own path there (or kept it, for a packet
    // it did not take as a move).
    const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_);
    remote_ = Address::from(cur->remote.addr, cur->remote.addrlen);
  }
  if (rv != 0) {
    last_liberr_ = rv;
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      if (!close_error_) close_error_ = dorv::Error(describe_peer_close(ccerr));
      state_ = ConnState::draining;
      close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
      changes_.state = true;
      enter_closed_streams();
    } else if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DROP_CONN) {
      if (rv == NGTCP2_ERR_DROP_CONN) {
        if (!close_error_) close_error_ = dorv::Error("the QUIC connection was dropped");
        enter_closed();
      }
    } else if (rv == NGTCP2_ERR_CRYPTO || tls_failure_) {
      std::string text = tls_failure_ ? *tls_failure_ : lib_error(rv);
      if (!tls_failure_ && ngtcp2_conn_get_tls_alert(conn_)) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
        text = name ? name : text;
      }
      fail(dorv::Error("the cryptographic handshake failed: " + text), now, true);
    } else {
      fail(dorv::Error("the QUIC connection failed: " + lib_error(rv)), now, true);
    }
  }
  after_library_call();
}

void QuicConn::enter_closed_streams() {
  for (auto& [id, s] : streams_) {
    if (!s.fin_received && !s.reset_received) {
      s.reset_received = true;
      s.reset_code = 0;
    }
    s.stopped = true;
    mark(id);
  }
  changes_.credit = true;
  changes_.accepted = true;
}

std::size_t QuicConn::write_datagrams(Timestamp now, DatagramBuf& out, std::vector<std::size_t>& sizes,
                                      std::size_t max_datagrams, Address* to, std::vector<SealJob>* unsealed) {
  std::vector<SealJob>& jobs = unsealed ? *unsealed : seal_now_;
  jobs.clear();
  const std::size_t start = out.size();
  std::size_t count = 0;
  auto count_one = [&](std::size_t n) {
    sizes.push_back(n);
    udp_tx_ += n;
    ++udp_tx_count_;
    ++count;
  };
  auto emit = [&](const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
    count_one(n);
  };
  if (to) *to = remote_;
  if (state_ == ConnState::closing) {
    if (close_resend_ && !close_packet_.empty() && max_datagrams) emit(close_packet_.data(), close_packet_.size());
    close_resend_ = false;
    return count;
  }
  if (state_ != ConnState::handshaking && state_ != ConnState::established) return 0;
  // Where this batch goes: the path of its first datagram.
  std::optional<Address> batch_to;
  if (!carry_.empty() && max_datagrams) {
    batch_to = carry_to_;
    emit(carry_.data(), carry_.size());
    carry_.clear();
  }

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The pacer decides when the library stops handing out packets; a burst is as large as the
  // caller's batch, so one offloaded send carries it.
  const std::size_t burst = max_datagrams;
  std::size_t tried = 0;  // streams looked at since the last packet, to stop at blocked ones
  if (retry_write_blocked_) {
    retry_write_blocked_ = any_write_blocked_ = false;
    for (auto& [id, st] : streams_)
      if (st.write_blocked && !st.stopped) {
        st.write_blocked = false;
        send_queue_.push_back(id);
      }
  }
  std::optional<std::size_t> open_at;

  while (count < burst) {
    // The next stream with something to send.
    std::int64_t sid = -1;
    Stream* s = nullptr;
    while (!send_queue_.empty() && tried <= send_queue_.size()) {
      const std::int64_t id = send_queue_.front();
      Stream* cand = find(id);
      if (cand && !cand->stopped && !cand->write_blocked &&
          (cand->sent < cand->written || (cand->fin_wanted && !cand->fin_sent))) {
        sid = id;
        s = cand;
        break;
      }
      send_queue_.pop_front();
    }
    ngtcp2_vec vec[4];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      // Unsent data lies in the chunks from offset `sent` on: step over the ones already sent
      // (and waiting for their acknowledgement), then take up to four.
      std::uint64_t off = s->base;
      auto ch = s->chunks.begin();
      while (ch != s->chunks.end() && off + ch->size() <= s->sent) off += (ch++)->size();
      for (; ch != s->chunks.end() && nvec < 4; ++ch) {
        const std::size_t skip = static_cast<std::size_t>(s->sent > off ? s->sent - off : 0);
        vec[nvec].base = ch->data() + skip;
        vec[nvec].len = ch->size() - skip;
        ++nvec;
        off += ch->size();
      }
      // The chunks were filled on another thread, so the library's copy of them into the packet
      // waits on cache misses: ask for the packet after this one now, while the library does the
      // rest of this one's work.
      if (nvec) {
        constexpr std::size_t kLine = 64, kAhead = kDatagramSize;
        std::size_t at = 0;  // of vec[v] in the data the vectors hold
        for (std::size_t v = 0; v < nvec && at < 2 * kAhead; at += vec[v++].len)
          for (std::size_t i = at < kAhead ? kAhead - at : 0; i < vec[v].len && at + i < 2 * kAhead; i += kLine)
            __builtin_prefetch(vec[v].base + i);
      }
      if (s->fin_wanted) {
        // FIN only goes with the last of the data.
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
        if (s->sent + covered == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    // The library writes straight into the batch: room for one more datagram at its end. A
    // packet it may have begun (more to add, or a stream that could add nothing) stays where it
    // is for the next call.
    const std::size_t at = open_at ? *open_at : out.size();
    if (!open_at) {
      out.resize(at + kDatagramSize);
      // The batch's buffer was last written by the sealing thread (it seals in place), so its
      // lines sit modified in that thread's cache: claim the next packet's room for writing now,
      // while the library builds this one, not line by line as it copies into it.
      if (out.capacity() >= at + 2 * kDatagramSize)
        for (std::size_t i = 0; i < kDatagramSize; i += 64) __builtin_prefetch(out.data() + at + kDatagramSize + i, 1);
    }
    SealRecorder recorder{&jobs, out.data(), out.size(), jobs.size()};
    t_recorder = &recorder;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out.data() + at, kDatagramSize, &ndatalen, flags,
                                             sid, nvec ? vec : nullptr, nvec, now);
    t_recorder = nullptr;
    if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      open_at = at;
    } else {
      open_at.reset();
      out.resize(n > 0 ? at + static_cast<std::size_t>(n) : at);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
        // Round robin: the stream goes to the back of the queue.
        send_queue_.pop_front();
        send_queue_.push_back(sid);
        ++tried;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->write_blocked = any_write_blocked_ = true;
        send_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer asked us to stop sending (the library has reset the stream for us).
        if (s) {
          s->stopped = true;
          mark(sid);
        }
        send_queue_.pop_front();
        continue;
      }
      last_liberr_ = static_cast<int>(n);
      fail(dorv::Error("the QUIC connection failed: " + lib_error(static_cast<int>(n))), now, true);
      break;
    }
    if (n == 0) break;  // congestion-limited, or nothing to send
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      send_queue_.pop_front();
      send_queue_.push_back(sid);
    }
    tried = 0;
    // Nearly every packet goes where the one before it went: the library copies the path's
    // address bytes as given, so a byte compare settles it without building an address.
    const ngtcp2_addr& dest_raw = ps.path.remote;
    const bool same_bytes = batch_to && dest_raw.addrlen == batch_to->len &&
                            std::memcmp(dest_raw.addr, batch_to->sa(), dest_raw.addrlen) == 0;
    if (!batch_to) {
      batch_to = Address::from(dest_raw.addr, dest_raw.addrlen);
    } else if (!same_bytes && !(Address::from(dest_raw.addr, dest_raw.addrlen) == *batch_to)) {
      // For another path: it leads the next batch, sealed now (it leaves with another batch).
      const auto first = static_cast<std::size_t>(
          std::find_if(jobs.begin(), jobs.end(), [at](const SealJob& j) { return j.offset >= at; }) - jobs.begin());
      const bool sealed = seal_packets(out, std::span<const SealJob>(jobs).subspan(first));
      jobs.resize(first);
      if (sealed) carry_.assign(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
      carry_to_ = Address::from(dest_raw.addr, dest_raw.addrlen);
      out.resize(at);
      break;
    }
    count_one(static_cast<std::size_t>(n));
  }
  if (to && batch_to) *to = *batch_to;
  if (!unsealed && !jobs.empty()) {
    // Sealed here and now; a batch that cannot be is not sent at all (loss recovery resends it).
    if (!seal_packets(out, jobs)) {
      out.resize(start);
      sizes.resize(sizes.size() - count);
      count = 0;
    }
    jobs.clear();
  }
  if (count && state_ != ConnState::closing) {
    // ngtcp2 0.12.1 paces the handshake with its initial RTT guess; until it has measured a round
    // trip, leaving the pacing clock alone keeps the handshake from stalling for tens of ms.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.first_rtt_sample_ts != UINT64_MAX && st.first_rtt_sample_ts != 0) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }
  if (probe_wanted_ && count) {
    probe_wanted_ = false;
    ngtcp2_conn_set_keep_alive_timeout(conn_, options_.keep_alive_ms * kMillis);  // 0: none
  }
  after_library_call();
  return count;
}

Timestamp QuicConn::expiry() const {
  if (state_ == ConnState::closed) return kNever;
  if (state_ == ConnState::closing || state_ == ConnState::draining) return close_deadline_;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicConn::handle_expiry(Timestamp now) {
  if (state_ == ConnState::closed) return;
  if (state_ == ConnState::closing || state_ == ConnState::draining) {
    if (now >= close_deadline_) enter_closed();
    return;
  }
  if (now < ngtcp2_conn_get_expiry(conn_)) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    last_liberr_ = rv;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      if (!close_error_) close_error_ = dorv::Error("the QUIC connection timed out (no answer from the peer)");
      enter_closed();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      if (!close_error_) close_error_ = dorv::Error("the QUIC handshake timed out");
      enter_closed();
    } else {
      fail(dorv::Error("the QUIC connection failed: " + lib_error(rv)), now, true);
    }
  }
  after_library_call();
}

void QuicConn::probe_path(Timestamp now) {
  if (state_ != ConnState::established) return;
  // The library sends a PING when the connection has been idle for its keep-alive time; a time
  // of one nanosecond makes the next write carry one, and the write puts the real time back.
  probe_wanted_ = true;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  if (ngtcp2_conn_get_expiry(conn_) <= now) handle_expiry(now);
}

bool QuicConn::initiate_key_update(Timestamp now) {
  return state_ == ConnState::established && ngtcp2_conn_initiate_key_update(conn_, now) == 0;
}

// --- streams ---

std::optional<std::int64_t> QuicConn::open_bidi() {
  if (state_ != ConnState::established) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  streams_[id];
  return id;
}

std::optional<std::int64_t> QuicConn::accept_stream() {
  while (!incoming_.empty()) {
    const auto id = incoming_.front();
    incoming_.pop_front();
    if (find(id)) return id;
  }
  return std::nullopt;
}

ReadResult QuicConn::stream_read(std::int64_t id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s) return {ReadStatus::reset, 0, 0};
  if (s->recv.size() > s->recv_head) {
    const std::size_t n = std::min(out.size(), s->recv.size() - s->recv_head);
    std::memcpy(out.data(), s->recv.data() + s->recv_head, n);
    s->recv_head += n;
    if (s->recv_head == s->recv.size()) {
      s->recv.clear();
      s->recv_head = 0;
    } else if (s->recv_head > s->recv.size() / 2) {
      s->recv.erase(s->recv.begin(), s->recv.begin() + static_cast<std::ptrdiff_t>(s->recv_head));
      s->recv_head = 0;
    }
    return_credit(id, *s, n);
    return {ReadStatus::data, n, 0};
  }
  return read_status(*s);
}

ReadResult QuicConn::stream_read_whole(std::int64_t id, Bytes& out) {
  Stream* s = find(id);
  if (!s) return {ReadStatus::reset, 0, 0};
  if (s->recv.size() > s->recv_head) {
    std::size_t n = 0;
    if (s->recv_head == 0) {
      // The caller's buffer takes the next data in turn.
      out.swap(s->recv);
      s->recv.clear();
      n = out.size();
    } else {
      out.assign(s->recv.begin() + static_cast<std::ptrdiff_t>(s->recv_head), s->recv.end());
      n = out.size();
      s->recv.clear();
      s->recv_head = 0;
    }
    return_credit(id, *s, n);
    return {ReadStatus::data, n, 0};
  }
  return read_status(*s);
}

Bytes QuicConn::take_spare_chunk() {
  if (spare_chunks_.empty()) return {};
  Bytes out = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  return out;
}

void QuicConn::return_credit(std::int64_t id, const Stream& s, std::size_t n) {
  if (state_ == ConnState::established && !s.fin_received && !s.closed_by_library)
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
}

ReadResult QuicConn::read_status(const Stream& s) const {
  if (s.reset_received) return {ReadStatus::reset, 0, s.reset_code};
  if (s.fin_received) return {ReadStatus::end, 0, 0};
  return {ReadStatus::would_block, 0, 0};
}

WriteResult QuicConn::stream_write_whole(std::int64_t id, Bytes& chunk) {
  Stream* s = find(id);
  if (state_ != ConnState::established && state_ != ConnState::handshaking) return {WriteStatus::closed, 0};
  if (!s) return {WriteStatus::closed, 0};
  if (s->stopped || s->fin_wanted) return {WriteStatus::stopped, 0};
  const std::uint64_t n = chunk.size();
  if (buffered_ + n > options_.send_window || s->written - s->acked + n > options_.stream_send_buffer)
    return {WriteStatus::would_block, 0};
  if (n == 0) return {WriteStatus::accepted, 0};
  s->chunks.push_back(std::move(chunk));
  chunk.clear();
  const bool was_idle = s->sent == s->written;
  s->written += n;
  buffered_ += n;
  if (was_idle) send_queue_.push_back(id);
  return {WriteStatus::accepted, static_cast<std::size_t>(n)};
}

WriteResult QuicConn::stream_write(std::int64_t id, std::span<const std::uint8_t> data) {
  Stream* s = find(id);
  if (state_ != ConnState::established && state_ != ConnState::handshaking) return {WriteStatus::closed, 0};
  if (!s) return {WriteStatus::closed, 0};
  if (s->stopped || s->fin_wanted) return {WriteStatus::stopped, 0};
  const std::uint64_t in_stream = s->written - s->acked;
  if (buffered_ >= options_.send_window || in_stream >= options_.stream_send_buffer) return {WriteStatus::would_block, 0};
  const std::uint64_t room = std::min(options_.send_window - buffered_, options_.stream_send_buffer - in_stream);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
  if (n == 0) return {WriteStatus::accepted, 0};
  Bytes chunk;
  if (!spare_chunks_.empty()) {
    chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
  }
  chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s->chunks.push_back(std::move(chunk));
  const bool was_idle = s->sent == s->written;
  s->written += n;
  buffered_ += n;
  if (was_idle) send_queue_.push_back(id);
  return {WriteStatus::accepted, n};
}

void QuicConn::stream_finish(std::int64_t id) {
  Stream* s = find(id);
  if (!s || s->fin_wanted || s->stopped) return;
  s->fin_wanted = true;
  send_queue_.push_back(id);
}

void QuicConn::stream_stop_sending(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (!s || s->read_stopped) return;
  s->read_stopped = true;
  s->recv.clear();
  s->recv_head = 0;
  if (state_ == ConnState::established && !s->fin_received && !s->reset_received && !s->closed_by_library)
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
}

void QuicConn::stream_reset(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (!s || s->stopped) return;
  s->stopped = true;
  if (state_ == ConnState::established && !s->closed_by_library) ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}

void QuicConn::stream_release(std::int64_t id) {
  Stream* s = find(id);
  if (!s) return;
  s->released = true;
  if (!s->closed_by_library && state_ == ConnState::established) {
    if (!s->fin_wanted && !s->stopped) ngtcp2_conn_shutdown_stream_write(conn_, id, kAppNoError);
    if (!s->fin_received && !s->reset_received && !s->read_stopped)
      ngtcp2_conn_shutdown_stream_read(conn_, id, kAppNoError);
  }
  s->recv.clear();
  s->recv_head = 0;
  if (s->closed_by_library || state_ != ConnState::established) streams_.erase(id);
}

std::uint64_t QuicConn::stream_unacked(std::int64_t id) const {
  const Stream* s = find(id);
  return s ? s->written - s->acked : 0;
}

bool QuicConn::stream_all_acked(std::int64_t id) const {
  const Stream* s = find(id);
  return !s || (s->acked == s->written && (!s->fin_wanted || s->closed_by_library));
}

void QuicConn::close(std::uint64_t app_error_code, std::string_view reason, Timestamp now) {
  if (state_ == ConnState::closing || state_ == ConnState::draining || state_ == ConnState::closed) return;
  if (!close_error_) close_error_ = dorv::Error("closed locally");
  changes_.state = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, app_error_code,
                                                      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_packet_.resize(kDatagramSize);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, close_packet_.data(), close_packet_.size(),
                                              &ccerr, now);
  enter_closed_streams();
  if (n > 0) {
    close_packet_.resize(static_cast<std::size_t>(n));
    close_resend_ = true;
    state_ = ConnState::closing;
    close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    return;
  }
  close_packet_.clear();
  enter_closed();
}

Changes QuicConn::take_changes() {
  Changes c = std::move(changes_);
  changes_ = Changes{};
  std::sort(c.streams.begin(), c.streams.end());
  c.streams.erase(std::unique(c.streams.begin(), c.streams.end()), c.streams.end());
  return c;
}

std::vector<std::vector<std::uint8_t>> QuicConn::local_cids() const {
  std::vector<std::vector<std::uint8_t>> out;
  if (!conn_) return out;
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  const auto n = ngtcp2_conn_get_scid(conn_, cids.data());
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(cids[i].data, cids[i].data + cids[i].datalen);
  return out;
}

}  // namespace dorv_turn::quic
