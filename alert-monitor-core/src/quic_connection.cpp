/*
 * Runs one QUIC connection on top of ngtcp2 and GnuTLS and offers its streams to coroutines on a
 * strand. Datagrams go through on_packet into the library, whose callbacks fill per-stream buffers
 * and wake waiting readers; writes are queued per stream and turned into packets by flush, which
 * also sets the timer again. The library never blocks or owns a socket, so after reading packets,
 * a due deadline or new application data a flush has to follow. State is shared without locks,
 * which requires that calls, timer and socket handlers all run on the strand. closed_ means the
 * connection has ended and error_ says why, while stopped_ also ends the receive loop and waiting.
 * A stream's record lives until the library has closed it and the application has dropped it,
 * except that the peer's unidirectional streams go as soon as they are dropped.
 */
#include "quic_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic_wire.hpp"

namespace quorvane::core {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, with the cipher suites and groups QUIC allows; no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Bytes the peer may have outstanding per stream and in total. A stream's window reopens as its
// reader takes data, the connection's as soon as data arrives, so what a slow reader leaves
// buffered is bounded per stream: 2 MiB on a unidirectional one, 256 KiB on a bidirectional one.
constexpr std::uint64_t kStreamWindowUni = 2 * 1024 * 1024;
constexpr std::uint64_t kStreamWindowBidi = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;

// Nanoseconds of steady_clock. schedule_timer turns the library's deadlines back into time points
// of the same clock, so the two must change together.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// len must not exceed the 20 bytes a QUIC version 1 connection ID can hold; the callers use 17 and
// 18.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

// initial_ts has to come from the clock used for later calls, because the library measures its
// timeouts from it.
ngtcp2_settings default_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  return settings;
}

// Flow-control windows and limits we advertise to the peer.
ngtcp2_transport_params transport_params(const QuicConnection::Options& options) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = options.max_streams_uni;
  params.initial_max_streams_bidi = options.max_streams_bidi;
  params.initial_max_stream_data_bidi_local = kStreamWindowBidi;
  params.initial_max_stream_data_bidi_remote = kStreamWindowBidi;
  params.initial_max_stream_data_uni = kStreamWindowUni;
  params.initial_max_data = kConnectionWindow;
  // The option counts milliseconds and the library wants nanoseconds: 30000 becomes 30000 *
  // 1000000, or 30 seconds. Zero means no idle timeout.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return params;
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x178 gives alert 0x78, or
// 120. An alert GnuTLS has no name for is shown as its number, and the peer's reason text is added
// when it sent one.
std::string describe_close(const QuicPeerClose& c) {
  std::string text = c.application ? fmt::format("application error {}", c.code)
                                   : fmt::format("transport error 0x{:x}", c.code);
  if (!c.application && c.code >= 0x100 && c.code <= 0x1ff) {
    auto alert = static_cast<gnutls_alert_description_t>(c.code - 0x100);
    const char* name = gnutls_alert_get_strname(alert);
    text += fmt::format(" (TLS alert {})", name ? name : std::to_string(c.code - 0x100));
  }
  if (!c.reason.empty()) text += ": " + c.reason;
  return "connection closed by peer: " + text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Credentials

QuicCredentials::~QuicCredentials() {
  // cred_ is still null when allocation failed in client() or server().
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Returns the credentials or an error text. The shared pointer owns the half-built object from the
// start, so each early return also frees what was allocated.
std::variant<std::shared_ptr<QuicCredentials>, std::string> QuicCredentials::client(
    const std::optional<std::string>& extra_ca_file) {
  std::shared_ptr<QuicCredentials> c(new QuicCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) return gnutls_text(rv);
  // GnuTLS returns the number of certificates loaded here, so a positive result is success and a
  // negative one is an error.
  if (int rv = gnutls_certificate_set_x509_system_trust(c->cred_); rv < 0) {
    return "failed to load system trust roots: " + gnutls_text(rv);
  }
  if (extra_ca_file) {
    int rv = gnutls_certificate_set_x509_trust_file(c->cred_, extra_ca_file->c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return fmt::format("failed to load CA file '{}': {}", *extra_ca_file, gnutls_text(rv));
    // A file that parses but holds no certificate gives zero. It is refused here, since otherwise
    // the mistake would surface later as a failed verification.
    if (rv == 0) return fmt::format("no CA certificate found in '{}'", *extra_ca_file);
  }
  return c;
}

std::variant<std::shared_ptr<QuicCredentials>, std::string> QuicCredentials::server(const std::string& cert_file,
                                                                                   const std::string& key_file) {
  std::shared_ptr<QuicCredentials> c(new QuicCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) return gnutls_text(rv);
  int rv = gnutls_certificate_set_x509_key_file(c->cred_, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return fmt::format("failed to load certificate '{}' / key '{}': {}", cert_file, key_file, gnutls_text(rv));
  return c;
}

// ---------------------------------------------------------------------------------------------------
// Construction

QuicConnection::QuicConnection(asio::any_io_executor strand, std::shared_ptr<udp::socket> socket,
                               udp::endpoint remote, const Options& options)
    : strand_(strand),
      socket_(std::move(socket)),
      remote_(remote),
      options_(options),
      timer_(strand),
      wake_(strand) {
  // A timer that never expires by itself serves as a condition variable: wait() sleeps on it and
  // cancelling it wakes the sleepers.
  wake_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  // The local address must be filled in before set_path, which records its length as well as its
  // location.
  local_ = socket_->local_endpoint(ec);
  set_path();
}

// The overall total outlives this connection, so the streams still counted here are taken out of
// it.
QuicConnection::~QuicConnection() { library_streams_all_ -= library_streams_; }

// Uses just the sign of delta: a positive value adds one stream, anything else removes one. Both
// counters move together so the destructor can subtract exactly this connection's share.
void QuicConnection::count_library_stream(int delta) {
  if (delta > 0) {
    ++library_streams_;
    ++library_streams_all_;
  } else {
    --library_streams_;
    --library_streams_all_;
  }
}

// path_ holds pointers into local_ and remote_, not copies. The object must therefore stay at one
// address, and the lengths have to be set again if either endpoint changes.
void QuicConnection::set_path() {
  path_.local.addr = local_.data();
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path_.remote.addr = remote_.data();
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  path_.user_data = nullptr;
}

// The table the library calls back through. The ngtcp2_crypto_* entries drive the TLS handshake
// and packet protection; the on_* entries are this class's own and receive the connection as their
// user pointer. Client and server differ in how the first Initial is handled, and a client alone
// has to answer Retry.
ngtcp2_callbacks QuicConnection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.acked_stream_data_offset = on_acked;
  cb.handshake_completed = on_handshake_completed;
  // Both stream limits lead to one callback, since all it does is wake coroutines that check again
  // for themselves.
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  return cb;
}

// Builds the TLS session and ties it to conn_, which must therefore exist already. Returns an
// error text, or nothing on success.
std::optional<std::string> QuicConnection::init_tls(bool server) {
  gnutls_session_t s = nullptr;
  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv != 0) return "gnutls_init: " + gnutls_text(rv);
  // Ownership passes to session_ before anything else can fail, so the returns below release the
  // session.
  session_.reset(s);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return std::string("failed to configure the TLS session for QUIC");
  if (int r = gnutls_priority_set_direct(s, kPriority, nullptr); r != 0) return "gnutls priority: " + gnutls_text(r);
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, options_.credentials->get()); r != 0) {
    return "gnutls credentials: " + gnutls_text(r);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                      static_cast<unsigned>(options_.alpn.size())};
  // Mandatory makes the handshake fail when the two sides share no protocol. A peer that leaves
  // the extension out altogether is caught in on_handshake_completed.
  if (int r = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); r != 0) {
    return "gnutls ALPN: " + gnutls_text(r);
  }
  if (!server) {
    const std::string& name = options_.server_name;
    if (!is_ip_literal(name)) gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size());
    // Chain against the trust roots, and the host name or IP address against the certificate.
    gnutls_session_set_verify_cert(s, name.c_str(), 0);
  }
  // The crypto helpers are given just the TLS session; they reach this object through the session
  // pointer and conn_ref_, then call get_conn for the ngtcp2 connection. conn_ref_ is a member so
  // that it lives as long as the session uses it.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(s, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), s);
  return std::nullopt;
}

// Starts a client connection and sends its first packet; the handshake then still has to be
// awaited with handshake(). Returns an error text when setup or that first send fails.
std::variant<std::shared_ptr<QuicConnection>, std::string> QuicConnection::connect(
    asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, udp::endpoint remote, const Options& options) {
  // A shared pointer must own the object before flush runs, because the timer and posted work take
  // weak references to it.
  std::shared_ptr<QuicConnection> c(new QuicConnection(strand, std::move(socket), remote, options));
  // A client invents the first destination ID itself, and QUIC asks for at least 8 unpredictable
  // bytes. The server replaces it with an ID of its own choosing.
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(17);
  ngtcp2_settings settings = default_settings();
  ngtcp2_transport_params params = transport_params(options);
  auto cb = callbacks(false);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
  c->conn_.reset(conn);
  if (auto err = c->init_tls(false)) return *err;
  // One slot of kMaxDatagram bytes per packet of a batch; flush and the close packets write into
  // it, so it has to be sized before either can run.
  c->txbuf_.resize(kSendBatch * kMaxDatagram);
  c->flush();
  if (c->closed_) return c->error_;
  return c;
}

// Creates the server side from a client's first datagram. Anything ngtcp2_accept does not take as
// a client Initial is refused before any object is made.
std::variant<std::shared_ptr<QuicConnection>, std::string> QuicConnection::accept(
    asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, udp::endpoint remote,
    const std::uint8_t* packet, std::size_t length, const Options& options) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet, length) != 0) return std::string("not a client Initial packet");
  std::shared_ptr<QuicConnection> c(new QuicConnection(strand, std::move(socket), remote, options));
  c->server_ = true;
  // The peer is a client, whose unidirectional streams have the ids 2, 6, 10 and so on.
  c->next_remote_uni_ = 2;
  ngtcp2_cid scid = random_cid(18);
  ngtcp2_settings settings = default_settings();
  ngtcp2_transport_params params = transport_params(options);
  // The client compares this with the destination ID it first chose and ends the handshake if they
  // differ.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  auto cb = callbacks(true);
  ngtcp2_conn* conn = nullptr;
  // The client's source ID becomes the destination ID of what we send, and scid is the ID the
  // client will address us by.
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &c->path_, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) return std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
  c->conn_.reset(conn);
  if (auto err = c->init_tls(true)) return *err;
  c->txbuf_.resize(kSendBatch * kMaxDatagram);
  // The datagram that caused the connection also has to be read by it, as it carries the start of
  // the handshake. If that fails the connection is still returned, already closed and with error_
  // set.
  c->on_packet(packet, length);
  return c;
}

// ---------------------------------------------------------------------------------------------------
// Packet I/O and timer

void QuicConnection::start_receiving() {
  // Marks the socket as one this connection reads itself, which is what makes shutdown() close it.
  // A connection fed through on_packet alone leaves the shared socket open.
  receiving_ = true;
  // Datagrams that arrive back to back from the peer may be handed over as one buffer of equal-sized
  // segments (UDP GRO): one pass through the kernel's receive path for many packets. Without it (an older
  // kernel), each arrives on its own.
  const int on = 1;
  ::setsockopt(socket_->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  // Only the pages a datagram lands on are ever touched.
  rxbuf_.resize(kReceiveSlots * kReceiveSlotSize);
  receive_next();
}

// Keeps one wait outstanding and arms the next after each drain. The handler holds a strong
// reference, so a receiving connection stays alive until shutdown() closes the socket and the wait
// ends.
void QuicConnection::receive_next() {
  if (stopped_) return;
  socket_->async_wait(udp::socket::wait_read,
                      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                        if (self->stopped_) return;
                        // These errors mean the socket was cancelled or closed, and the loop
                        // stops. After other errors the socket is drained as usual.
                        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
                        self->drain_socket();
                        self->receive_next();
                      }));
}

void QuicConnection::drain_socket() {
  // Everything the socket holds now, up to kReceiveSlots datagrams (or coalesced buffers of them) a system
  // call, then one round of sending for all of it.
  constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int));
  // The kernel writes cmsghdr structures into these bytes, so they need that type's alignment.
  struct alignas(cmsghdr) Control {
    unsigned char bytes[kControlSize];
  };
  std::array<iovec, kReceiveSlots> iov{};
  std::array<mmsghdr, kReceiveSlots> msgs{};
  std::array<Control, kReceiveSlots> control{};
  std::size_t taken = 0;
  // The bound keeps a busy peer from holding the strand; whatever is left in the socket makes the
  // next wait complete again.
  while (taken < kReceiveBatch && !closed_) {
    // The headers are rebuilt for each call because the kernel overwrites the address length,
    // control length and flags with what it received.
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
      iov[i].iov_base = rxbuf_.data() + i * kReceiveSlotSize;
      iov[i].iov_len = kReceiveSlotSize;
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &rx_from_[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].bytes;
      msgs[i].msg_hdr.msg_controllen = kControlSize;
    }
    int rv = ::recvmmsg(socket_->native_handle(), msgs.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
    if (rv < 0 && errno == EINTR) continue;
    if (rv <= 0) break;  // would block, or an error reported for an earlier datagram: wait for more
    for (int i = 0; i < rv && !closed_; ++i) {
      auto& hdr = msgs[i].msg_hdr;
      udp::endpoint from;
      // Counted before the checks below, so datagrams that get discarded also use up the limit.
      ++taken;
      // A truncated datagram cannot be decrypted, and an address longer than an endpoint can hold
      // would overrun it.
      if (hdr.msg_namelen > from.capacity() || (hdr.msg_flags & MSG_TRUNC)) continue;
      std::memcpy(from.data(), &rx_from_[i], hdr.msg_namelen);
      from.resize(hdr.msg_namelen);
      // Other senders are ignored, which also means a peer that moves to a new address is not
      // followed.
      if (from != remote_) continue;
      // A coalesced buffer: segments of `segment` bytes, the last one possibly shorter.
      std::size_t segment = msgs[i].msg_len;
      // Without this control message the buffer is a single datagram, and segment keeps its full
      // length.
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* data = rxbuf_.data() + i * kReceiveSlotSize;
      // For 3000 bytes with a segment size of 1200 this passes on 1200, 1200 and 600 bytes.
      // Sending is held back until the whole drain is done, so one flush can acknowledge many
      // packets. A packet that closes the connection stops the loop.
      for (std::size_t at = 0; at < msgs[i].msg_len && !closed_; at += segment)
        on_packet(data + at, std::min<std::size_t>(segment, msgs[i].msg_len - at), false);
      taken += (msgs[i].msg_len - 1) / segment;  // the segments beyond the first
    }
  }
  flush();
}

// Feeds one datagram to the library, which runs the on_* callbacks before it returns. With send
// false the caller has to flush afterwards, or acknowledgements and replies wait for the next
// flush.
void QuicConnection::on_packet(const std::uint8_t* data, std::size_t length, bool send) {
  if (stopped_ || closed_ || !conn_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_, &pi, data, length, now_ts());
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  if (send) flush();
}

void QuicConnection::send_datagram(const std::uint8_t* data, std::size_t length) {
  boost::system::error_code ec;
  // A datagram the kernel cannot take now is lost like any other; the library retransmits.
  socket_->send_to(asio::buffer(data, length), remote_, 0, ec);
}

// Sends the first count packets of txbuf_, where packet i starts at i * stride and is
// tx_lengths_[i] bytes long. A lone packet needs no message arrays and takes the plain path.
void QuicConnection::send_batch(std::size_t count, std::size_t stride) {
  if (count == 0) return;
  if (count == 1) {
    send_datagram(txbuf_.data(), tx_lengths_[0]);
    return;
  }
  send_runs(0, count, stride);
}

void QuicConnection::send_runs(std::size_t first, std::size_t count, std::size_t stride) {
  // Runs of packets of one size (the last of a run may be shorter) go as one buffer each, which the
  // kernel cuts into datagrams of that size (UDP GSO): one pass through its send path for the run.
  // Without GSO every run is one packet.
  constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint16_t));
  constexpr std::size_t kMaxSegments = 64;  // the kernel's limit of segments in one buffer
  struct alignas(cmsghdr) Control {
    unsigned char bytes[kControlSize];
  };
  const std::span<const std::size_t> lengths(tx_lengths_.data() + first, count);
  std::array<iovec, kSendBatch> iov{};
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<Control, kSendBatch> control{};
  std::array<std::size_t, kSendBatch> run_start{};
  std::size_t runs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = txbuf_.data() + (first + i) * stride;
    iov[i].iov_len = lengths[i];
  }
  for (std::size_t i = 0; i < count;) {
    // Lengths of 1200, 1200, 900 and 1200 make two runs: the first three packets, ended by the
    // shorter one, and then the last. The kernel cuts at fixed distances, so a short packet can
    // only come at the end of a run.
    const std::size_t j = datagram_run_end(lengths, i, gso_ ? kMaxSegments : 1);
    auto& hdr = msgs[runs].msg_hdr;
    hdr = msghdr{};
    hdr.msg_name = remote_.data();
    hdr.msg_namelen = static_cast<socklen_t>(remote_.size());
    hdr.msg_iov = &iov[i];
    hdr.msg_iovlen = j - i;
    // A run of one carries no control data and goes out as an ordinary datagram, which also works
    // where GSO does not.
    if (j - i > 1) {
      hdr.msg_control = control[runs].bytes;
      hdr.msg_controllen = kControlSize;
      cmsghdr* c = CMSG_FIRSTHDR(&hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The first packet's length is the segment size for the whole run.
      const auto segment = static_cast<std::uint16_t>(lengths[i]);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    run_start[runs++] = i;
    i = j;
  }
  // Datagrams the kernel does not take are lost like any other; the library retransmits.
  std::size_t sent = 0;
  // The kernel may accept fewer messages than offered, so sending goes on from the first one not
  // taken.
  while (sent < runs) {
    int rv = ::sendmmsg(socket_->native_handle(), msgs.data() + sent, static_cast<unsigned>(runs - sent), 0);
    if (rv > 0) {
      sent += static_cast<std::size_t>(rv);
      continue;
    }
    if (rv < 0 && errno == EINTR) continue;
    // An error is reported for the first message of the call, so run number sent is the one
    // refused. If the runs start at packets 0 and 6 of 10 and the second is refused, packets 6 to
    // 9 are sent again singly. With gso_ now false the nested call cannot come back here.
    if (rv < 0 && gso_ && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      // The path cannot cut buffers into datagrams: from now on each packet goes on its own.
      gso_ = false;
      send_runs(first + run_start[sent], count - run_start[sent], stride);
    }
    break;
  }
}

// Writes packets until the library has nothing more to send or may not send now, filling them with
// data from the pending streams in order, and then sets the timer. It must not run inside a
// library callback, since it calls back into the same connection.
void QuicConnection::flush() {
  if (!conn_ || stopped_ || closed_) return;
  ngtcp2_conn* conn = conn_.get();
  const ngtcp2_tstamp ts = now_ts();
  // max is both the size limit of a packet and the distance between slots, so it is fixed for the
  // whole round. send_batch finds the packets by the same value.
  const std::size_t max = std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  std::size_t batch = 0;  // packets written into txbuf_ (slot i at i * max) and not sent yet
  std::size_t idx = 0;  // position in pending_tx_; streams before it are blocked for this round
  for (;;) {
    std::int64_t sid = -1;
    Stream* st = nullptr;
    // Finds the first stream from idx on that still has bytes or an end mark to send. Streams that
    // are gone or finished leave the list here, which is where entries are removed.
    while (idx < pending_tx_.size()) {
      auto it = streams_.find(pending_tx_[idx]);
      if (it == streams_.end() ||
          (it->second.tx_sent == it->second.tx_queued && (!it->second.tx_fin || it->second.tx_fin_sent))) {
        pending_tx_.erase(pending_tx_.begin() + static_cast<std::ptrdiff_t>(idx));
        continue;
      }
      sid = it->first;
      st = &it->second;
      break;
    }
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (st) {
      // Lets the library keep a packet open when this stream does not fill it, so that the next
      // stream's data can share the datagram.
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (st->tx_sent < st->tx_queued) {
        // tx_base is the stream offset of the oldest chunk still kept, and tx_sent is an absolute
        // offset too. With tx_base 100, chunks of 50 and 80 bytes and tx_sent 170, the second
        // chunk starts at 150, so at is 20 and 60 bytes are offered.
        std::uint64_t off = st->tx_base;
        for (auto& chunk : st->tx) {
          if (st->tx_sent < off + chunk.size()) {
            std::size_t at = static_cast<std::size_t>(st->tx_sent - off);
            vec.base = reinterpret_cast<std::uint8_t*>(chunk.data()) + at;
            vec.len = chunk.size() - at;
            vcnt = 1;
            break;
          }
          off += chunk.size();
        }
      }
      if (st->tx_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Stays at -1 when no stream frame was written, which differs from 0, a frame without data.
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf_.data() + batch * max, max,
                                                    &ndatalen, flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
    // This comes before nwrite is examined because the library takes stream bytes even when it
    // answers WRITE_MORE. Missing them would offer the same bytes twice.
    if (st && ndatalen >= 0) {
      st->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if (st->tx_fin && st->tx_sent == st->tx_queued &&
          (nwrite >= 0 || nwrite == NGTCP2_ERR_WRITE_MORE)) {
        st->tx_fin_sent = true;
      }
    }
    if (nwrite < 0) {
      // The packet is still open, so batch stays as it is and the next call continues in the same
      // slot. Once no stream is left, the call with stream -1 completes it.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // The stream has used up its flow-control window. It stays listed for a later flush, and
      // moving idx lets the streams behind it go ahead.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ++idx;
        continue;
      }
      // The library will take nothing more for this stream. Marking everything as sent makes the
      // search above drop it; otherwise the loop would offer it forever.
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (st) {
          st->tx_sent = st->tx_queued;
          st->tx_fin_sent = true;
        }
        continue;
      }
      // Finished packets go out first because fail_with_liberr writes its close packet over the
      // start of txbuf_.
      send_batch(batch, max);
      fail_with_liberr(static_cast<int>(nwrite));
      return;
    }
    // Nothing is left to send, or congestion control or pacing holds it back; streams not yet
    // served stay in the list.
    if (nwrite == 0) break;
    tx_lengths_[batch++] = static_cast<std::size_t>(nwrite);
    if (batch == kSendBatch) {
      send_batch(batch, max);
      batch = 0;
    }
  }
  send_batch(batch, max);
  // Tells the library when this round was sent so it can pace the next one. That can move its
  // deadline, so the timer is looked at afterwards.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  schedule_timer();
}

// Arms the timer for the library's next deadline, such as loss detection, a delayed
// acknowledgement, pacing or the idle timeout. UINT64_MAX means there is none.
void QuicConnection::schedule_timer() {
  if (!conn_ || stopped_ || closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  // The library's next deadline moves with nearly every packet. A wait already set for an earlier moment
  // is kept (it finds nothing due and sets the next one), so the timer is only set again when the
  // deadline comes sooner: setting it costs a system call.
  if (expiry == UINT64_MAX || (timer_set_ && timer_expiry_ <= expiry)) return;
  timer_set_ = true;
  timer_expiry_ = expiry;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  // The weak reference keeps a pending deadline from holding the connection alive.
  timer_.async_wait([self = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // replaced by a sooner deadline, or stopped
    if (auto s = self.lock()) {
      s->timer_set_ = false;
      s->on_timer();
    }
  });
}

// May run before anything is due, as an earlier wait is kept when the deadline moves back. The
// library then does nothing, and flush sets the timer for the real deadline.
void QuicConnection::on_timer() {
  if (!conn_ || stopped_ || closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ts());
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------------
// Failure and closing

void QuicConnection::fail(std::string text) {
  // The first reason stands: later failures do not replace error_, which every pending and future
  // operation reports.
  if (closed_) return;
  closed_ = true;
  error_ = std::move(text);
  timer_.cancel();
  // Wakes waiting coroutines, which then find closed_ set and return error_.
  notify();
}

// Chooses the most telling text available: our own protocol check first, then the certificate
// verdict, then the TLS alert, and last the library's name for the error.
std::string QuicConnection::describe_liberr(int rv) {
  if (!tls_error_.empty()) return tls_error_;
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    unsigned status = session_ ? gnutls_session_get_verify_cert_status(session_.get()) : 0;
    if (status != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
        // GnuTLS allocated the text, so it is released once copied.
        gnutls_free(out.data);
      }
      return text;
    }
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
    if (alert != 0) {
      const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      return fmt::format("TLS handshake failed: {}", name ? name : std::to_string(alert));
    }
  }
  return std::string("QUIC error: ") + ngtcp2_strerror(rv);
}

// Closes the connection after a library error. The cases that return early send nothing, because
// the connection is already over, timed out or being closed; for the others the peer is told with
// a CONNECTION_CLOSE packet.
void QuicConnection::fail_with_liberr(int rv) {
  if (closed_) return;
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
      fail("connection timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      fail("handshake timed out");
      return;
    case NGTCP2_ERR_DRAINING: {
      // The peer closed the connection. Its code and reason are kept in peer_close_ as well as in
      // the text, so callers can act on the code.
      const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_.get());
      QuicPeerClose pc;
      pc.application = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION;
      pc.code = ccerr.error_code;
      if (ccerr.reason != nullptr) pc.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      peer_close_ = pc;
      fail(describe_close(pc));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      fail("connection dropped");
      return;
    case NGTCP2_ERR_CLOSING:
      fail("connection closing");
      return;
    default:
      break;
  }
  std::string text = describe_liberr(rv);
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  // A TLS failure is reported to the peer as its alert, which lets it name the cause as
  // describe_close does here.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, txbuf_.data(), txbuf_.size(),
                                                      &ccerr, now_ts());
  if (n > 0) send_datagram(txbuf_.data(), static_cast<std::size_t>(n));
  fail(std::move(text));
}

// Ends the connection with an application code and reason. Data written but not yet flushed is not
// sent, because the posted flush does nothing once closed_ is set, and lost packets are no longer
// repeated.
void QuicConnection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (!conn_ || closed_ || stopped_) return;
  ngtcp2_conn* conn = conn_.get();
  // A close has already been sent or received in these periods, so no second one is written.
  if (!ngtcp2_conn_in_closing_period(conn) && !ngtcp2_conn_in_draining_period(conn)) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf_.data(), txbuf_.size(), &ccerr, now_ts());
    if (n > 0) send_datagram(txbuf_.data(), static_cast<std::size_t>(n));
  }
  fail("connection closed");
}

// Stops everything locally without telling the peer; call close() first if it should know. Waiters
// wake and get error_, which keeps an earlier failure's text if there was one.
void QuicConnection::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (!closed_) {
    closed_ = true;
    error_ = "connection shut down";
  }
  timer_.cancel();
  wake_.cancel();
  if (receiving_) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
}

// ---------------------------------------------------------------------------------------------------
// Application side

void QuicConnection::notify() {
  // Waking costs a cancellation and a hand-off through the scheduler: only when someone waits, once.
  if (!wake_armed_) return;
  // One cancel releases all coroutines waiting on the timer, so further notifications cost nothing
  // until someone waits again.
  wake_armed_ = false;
  wake_.cancel();
}

// Sleeps until the next notify() or shutdown() and does not say what happened, so callers check
// their condition in a loop. No wake-up is lost between check and sleep as long as both run on the
// strand. The cancellation arrives as an error code, which is the normal way to wake and is
// ignored.
asio::awaitable<void> QuicConnection::wait() {
  if (stopped_) co_return;
  wake_armed_ = true;
  boost::system::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::string>> QuicConnection::handshake() {
  while (!handshake_done_ && !closed_) co_await wait();
  // Completion is tested first, so a handshake that succeeded counts as success even if the
  // connection has closed since.
  if (handshake_done_) co_return std::nullopt;
  co_return error_;
}

// Returns the new stream's id, or an error text, for example when the peer's stream limit is
// reached.
std::variant<std::int64_t, std::string> QuicConnection::open_bidi_stream() {
  if (closed_) return error_;
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
  if (rv != 0) return std::string("cannot open stream: ") + ngtcp2_strerror(rv);
  // Creates the record with its defaults, which mark the stream as ours. The library reports only
  // the peer's streams through on_stream_open, so ours are recorded and counted here.
  streams_[id];
  count_library_stream(1);
  return id;
}

std::variant<std::int64_t, std::string> QuicConnection::open_uni_stream() {
  if (closed_) return error_;
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
  if (rv != 0) return std::string("cannot open stream: ") + ngtcp2_strerror(rv);
  streams_[id];
  count_library_stream(1);
  return id;
}

// Lets a caller wait for credit instead of meeting an error: on_extend_streams wakes waiters when
// the peer raises the limit.
bool QuicConnection::can_open_uni_stream() {
  return !closed_ && conn_ && ngtcp2_conn_get_streams_uni_left(conn_.get()) > 0;
}

// Queues data and returns at once; an error text means nothing was queued. With fin set this is
// the stream's last write and later ones are refused. The queue has no upper limit here.
std::optional<std::string> QuicConnection::write(std::int64_t stream, std::string data, bool fin) {
  if (closed_) return error_;
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.tx_fin) return std::string("stream is closed for writing");
  Stream& s = it->second;
  // Taken before the queue changes, so a stream already waiting is not listed twice. A second
  // write before the flush finds tx_sent below tx_queued and adds only its bytes.
  bool was_pending = s.tx_sent < s.tx_queued || (s.tx_fin && !s.tx_fin_sent);
  s.tx_queued += data.size();
  // Each write stays a chunk of its own, because the library keeps pointing at the bytes for
  // retransmission until they are acknowledged. Joining chunks could move them.
  if (!data.empty()) s.tx.push_back(std::move(data));
  s.tx_fin = fin;
  if (!was_pending) pending_tx_.push_back(stream);
  // Sent once the current handler is done, together with whatever else it writes.
  request_flush();
  return std::nullopt;
}

// Hands out the next stream the peer opened, or nothing. Bidirectional streams come first, in
// order of arrival.
std::optional<std::int64_t> QuicConnection::poll_stream() {
  if (!incoming_bidi_.empty()) {
    auto id = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    return id;
  }
  // Unidirectional streams in the order the peer opened them (their ids), whatever order their first
  // packets arrived in; a stream reset before it carried anything is passed over.
  while (!uni_window_.empty() && uni_window_.front() != UniSlot::Unseen) {
    const UniSlot slot = uni_window_.front();
    const std::int64_t id = next_remote_uni_;
    // The front slot stands for next_remote_uni_, so removing it and stepping the id by 4 belong
    // together.
    uni_window_.pop_front();
    next_remote_uni_ += 4;
    if (slot == UniSlot::Opened) return id;
  }
  return std::nullopt;
}

// Records what became of a unidirectional stream of the peer. With next_remote_uni_ at 3, id 11
// has index (11 - 3) / 4 = 2, and the window grows to three slots, leaving 3 and 7 unseen until
// they show up.
void QuicConnection::mark_remote_uni(std::int64_t id, UniSlot slot) {
  // Streams already handed out or passed over have left the window; a late reset of one ends here.
  if (id < next_remote_uni_) return;
  const auto index = static_cast<std::size_t>((id - next_remote_uni_) / 4);
  if (uni_window_.size() <= index) uni_window_.resize(index + 1, UniSlot::Unseen);
  // The first mark stays, so a stream that was opened is still delivered if it is reset
  // afterwards.
  if (uni_window_[index] == UniSlot::Unseen) uni_window_[index] = slot;
}

asio::awaitable<std::variant<std::int64_t, std::string>> QuicConnection::accept_stream() {
  for (;;) {
    // Streams that arrived before a close are still handed out; the error comes once none are
    // left.
    if (auto id = poll_stream()) co_return *id;
    if (closed_) co_return error_;
    co_await wait();
  }
}

// Causes go from the most specific to the least: a reset of this stream explains more than the
// connection's later end.
std::string QuicConnection::stream_end_text(const Stream& s) const {
  if (s.rx_reset) return fmt::format("stream reset by peer (code {})", *s.rx_reset);
  if (s.rx_fin) return "stream finished early";
  if (closed_) return error_;
  return "stream closed";
}

// Moves up to want unread bytes from s.rx to the end of out and returns false if there were none.
// rx_pos marks how much of rx has already been read.
bool QuicConnection::take_available(Stream& s, std::string& out, std::size_t want) {
  std::size_t avail = s.rx.size() - s.rx_pos;
  std::size_t n = std::min(avail, want);
  if (n == 0) return false;
  if (out.empty() && n == avail && avail > 64) {
    // The reader takes all that is buffered (typically a whole payload): hand over the buffer.
    s.rx.erase(0, s.rx_pos);
    out = std::move(s.rx);
    // A moved-from string has unspecified content, so the buffer is explicitly made empty for the
    // next data.
    s.rx = std::string();
    s.rx_pos = 0;
    return true;
  }
  // Reserves at most 1 MiB ahead: a want of 5 MiB does not claim that memory before the bytes have
  // come in.
  if (out.empty()) out.reserve(std::min<std::size_t>(want, 1 << 20));
  out.append(s.rx, s.rx_pos, n);
  s.rx_pos += n;
  // Read bytes stay at the front of rx until it is used up; resetting both here reuses the storage
  // and avoids shifting data on each read.
  if (s.rx_pos == s.rx.size()) {
    s.rx.clear();
    s.rx_pos = 0;
  }
  return true;
}

QuicConnection::Stream* QuicConnection::stream_to_read(std::int64_t stream, QuicRead& r) {
  auto it = streams_.find(stream);
  if (it != streams_.end()) return &it->second;
  r.status = QuicRead::Status::Ended;
  r.error = "unknown stream";
  return nullptr;
}

// Opens the stream's window by what the reader took, so a slow reader slows down its sender. The
// flush is needed for the peer to hear of it. A closed stream needs no more credit.
void QuicConnection::give_credit(std::int64_t stream, const Stream& s, std::size_t taken) {
  if (taken == 0 || s.closed || !conn_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream, taken);
  request_flush();
}

void QuicConnection::end_read(const Stream& s, QuicRead& r) {
  r.status = QuicRead::Status::Ended;
  r.error = stream_end_text(s);
}

// Takes what is buffered towards n bytes in r.data and returns true when the read is over,
// complete or not. If 4 of 10 bytes arrive and the stream then finishes, r holds the 4 bytes with
// status Ended.
bool QuicConnection::read_step(std::int64_t stream, Stream& s, std::size_t n, QuicRead& r) {
  std::size_t before = r.data.size();
  if (take_available(s, r.data, n - r.data.size())) give_credit(stream, s, r.data.size() - before);
  // Tested before the end conditions, so a read that gets its last byte together with the end of
  // the stream still succeeds.
  if (r.data.size() == n) return true;
  if (s.rx_reset || (s.rx_fin && s.rx_pos == s.rx.size()) || closed_) {
    end_read(s, r);
    return true;
  }
  return false;
}

// Reads without waiting: nothing is consumed or returned until all n bytes are there or the stream
// has ended. n must fit in the stream's receive window, since bytes left in the buffer give the
// peer no credit; read_exact takes them as they come and has no such limit.
std::optional<QuicRead> QuicConnection::try_read_exact(std::int64_t stream, std::size_t n) {
  QuicRead r;
  Stream* s = stream_to_read(stream, r);
  if (!s) return r;
  const bool ended = s->rx_reset || s->rx_fin || closed_;
  if (!ended && s->rx.size() - s->rx_pos < n) return std::nullopt;
  read_step(stream, *s, n, r);
  return r;
}

asio::awaitable<QuicRead> QuicConnection::read_exact(std::int64_t stream, std::size_t n) {
  QuicRead r;
  for (;;) {
    // Looked up again after each wait, because the record may have been erased meanwhile and the
    // old pointer would dangle.
    Stream* s = stream_to_read(stream, r);
    if (!s || read_step(stream, *s, n, r)) co_return r;
    co_await wait();
  }
}

asio::awaitable<QuicRead> QuicConnection::read_line(std::int64_t stream, std::size_t max) {
  QuicRead r;
  for (;;) {
    Stream* s = stream_to_read(stream, r);
    if (!s) co_return r;
    // Scans just the unread bytes and carries on from what earlier rounds put into r.data, so a
    // line may arrive in any number of pieces.
    const auto scan = scan_quic_line(std::string_view(s->rx).substr(s->rx_pos), r.data, max);
    s->rx_pos += scan.consumed;
    if (scan.status == QuicLineScan::Status::TooLarge) {
      r.status = QuicRead::Status::TooLarge;
      co_return r;
    }
    give_credit(stream, *s, scan.consumed);
    if (scan.status == QuicLineScan::Status::Complete) co_return r;
    if (s->rx_reset || s->rx_fin || closed_) {
      end_read(*s, r);
      co_return r;
    }
    co_await wait();
  }
}

// Called when the application is finished with a stream. Unread data is thrown away, and what
// still arrives is discarded in on_recv_stream_data. An unknown id does nothing, so dropping twice
// is harmless.
void QuicConnection::drop_stream(std::int64_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.dropped = true;
  s.rx.clear();
  s.rx_pos = 0;
  const bool remote = s.remote;
  if (!s.closed && conn_ && !closed_ && remote && !s.rx_fin && !s.rx_reset) {
    // Tell the peer to stop sending what nobody will read.
    ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, stream, 0);
    request_flush();
  }
  if (remote && !ngtcp2_is_bidi_stream(stream)) {
    // A unidirectional stream from the peer has no sending half here, so it is finished as soon as we
    // stop reading it: its credit is given back now. The library closes it on its own once it has all of
    // it (before or after this), and its close callback then finds nothing left to do.
    streams_.erase(stream);
    return_stream_credit(stream);
    return;
  }
  // Other streams may still have data on its way out, so their record stays until the library
  // closes them.
  maybe_erase(stream);
}

// Allows the peer to open one more stream of the same kind. Call it once per stream of the peer:
// more would raise the limit beyond what was advertised, and fewer would in the end stop it from
// opening streams.
void QuicConnection::return_stream_credit(std::int64_t id) {
  if (!conn_ || closed_) return;
  if (ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
  }
  // The MAX_STREAMS frame goes out with the next packet; make sure there is one soon.
  request_flush();
}

// Posts at most one flush at a time, so three writes in one handler share a single round of
// packets. The flag is cleared before flush runs, which lets new requests post again.
void QuicConnection::request_flush() {
  if (flush_posted_ || stopped_ || closed_) return;
  flush_posted_ = true;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto s = w.lock()) {
      s->flush_posted_ = false;
      s->flush();
    }
  });
}

// Removes a stream once it is both closed by the library and dropped by the application. It is
// tried from either side, and whichever happens last succeeds. Waiting for the close also keeps tx
// in place while the library may still point into it.
void QuicConnection::maybe_erase(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.closed || !it->second.dropped) return;
  bool remote = it->second.remote;
  streams_.erase(it);
  // Give the peer back the stream credit once we are done with its stream.
  if (remote) return_stream_credit(id);
}

// ---------------------------------------------------------------------------------------------------
// Library callbacks

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                         void*) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // The connection's window reopens on arrival, so one unread stream cannot stall the others. The
  // stream's own window waits for its reader in give_credit.
  ngtcp2_conn_extend_max_offset(conn, len);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second.dropped) {
    // Nobody reads this stream any more (late data after we stopped reading it).
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    return 0;
  }
  Stream& s = it->second;
  // The library delivers a stream's bytes in order and without gaps, so appending is enough.
  s.rx.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  self->notify();
  return 0;
}

// The library calls this for streams the peer opens, before their first data is delivered, so the
// record exists when on_recv_stream_data looks for it.
int QuicConnection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->count_library_stream(1);
  self->streams_[id].remote = true;
  if (ngtcp2_is_bidi_stream(id)) {
    self->incoming_bidi_.push_back(id);
  } else {
    self->mark_remote_uni(id, UniSlot::Opened);
  }
  self->notify();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Counted before the lookup, because drop_stream may have erased the record while the library
  // still had the stream.
  self->count_library_stream(-1);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // The record stays until it is dropped, so a reader can still fetch what is left in rx.
  it->second.closed = true;
  self->notify();
  if (it->second.dropped) {
    // Erasing gives back stream credit, which must not happen inside a callback; defer it.
    asio::post(self->strand_, [w = self->weak_from_this(), id] {
      if (auto s = w.lock()) {
        s->maybe_erase(id);
        s->flush();
      }
    });
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                                    void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) {
    // Reset before it carried anything (the library then opens no stream): nothing will come on it.
    if (!ngtcp2_is_bidi_stream(id) && !self->is_local_stream(id)) self->mark_remote_uni(id, UniSlot::Skipped);
    self->notify();
    return 0;
  }
  // Bytes received before the reset stay readable; read_step hands them out before it reports the
  // reset.
  it->second.rx_reset = code;
  self->notify();
  return 0;
}

// Releases chunks that are acknowledged in full. With tx_base 0, chunks of 50 and 80 bytes and 100
// bytes acknowledged, the first goes and tx_base becomes 50; the second ends at 130 and has to
// stay.
int QuicConnection::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  Stream& s = it->second;
  std::uint64_t acked = offset + len;
  while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= acked) {
    s.tx_base += s.tx.front().size();
    s.tx.pop_front();
  }
  return 0;
}

// Accepts the handshake only if the expected application protocol was agreed on. Otherwise the
// returned failure comes out of ngtcp2_conn_read_pkt, and describe_liberr reports the text stored
// here.
int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->session_.get(), &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != self->options_.alpn) {
    self->tls_error_ = fmt::format("server did not select the application protocol {}", self->options_.alpn);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->handshake_done_ = true;
  self->notify();
  return 0;
}

// Changes no state: a coroutine waiting for stream credit wakes and asks can_open_uni_stream
// again.
int QuicConnection::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<QuicConnection*>(user)->notify();
  return 0;
}

// Streams blocked on their window are still in pending_tx_, and the flush that follows the
// incoming packets tries them again; this just wakes waiters.
int QuicConnection::on_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
  static_cast<QuicConnection*>(user)->notify();
  return 0;
}

}  // namespace quorvane::core
