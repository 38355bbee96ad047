#pragma once
// One QUIC connection over ngtcp2 and GnuTLS, driven on a single Asio strand.
//
// The connection is a state machine around the C library: datagrams go in through on_packet(), packets
// come out through the UDP socket, the library's timer is an Asio steady_timer, and the application side
// (a coroutine) waits for state changes with wait() and reads buffered stream data. Every member
// function must be called on the connection's strand.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace quorvane::core {

// GnuTLS certificate credentials (trust store for clients, certificate and key for servers).
class QuicCredentials {
 public:
  // The platform's trust roots, plus the CA certificates in `extra_ca_file` (PEM) when given.
  static std::variant<std::shared_ptr<QuicCredentials>, std::string> client(
      const std::optional<std::string>& extra_ca_file);
  // A certificate chain and its private key, both PEM files.
  static std::variant<std::shared_ptr<QuicCredentials>, std::string> server(const std::string& cert_file,
                                                                           const std::string& key_file);

  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;
  ~QuicCredentials();

  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  QuicCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// How the peer ended the connection.
struct QuicPeerClose {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

// Result of a stream read.
struct QuicRead {
  enum class Status { Ok, Ended, TooLarge };
  Status status = Status::Ok;
  std::string data;   // the bytes read (Ok)
  std::string error;  // why the read failed (Ended)
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using udp = boost::asio::ip::udp;

  struct Options {
    std::string alpn;
    std::shared_ptr<QuicCredentials> credentials;
    std::chrono::milliseconds idle_timeout{30000};
    std::uint64_t max_streams_uni = 100;   // streams the peer may open towards us
    std::uint64_t max_streams_bidi = 0;
    std::string server_name;               // client: name the certificate must carry
  };

  // Starts a client connection to `remote` from the bound `socket`, which the connection then reads.
  static std::variant<std::shared_ptr<QuicConnection>, std::string> connect(
      boost::asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, udp::endpoint remote,
      const Options& options);

  // Creates a server connection from a client's first Initial packet (which is then processed).
  // The caller keeps reading the shared socket and hands this peer's datagrams to on_packet().
  static std::variant<std::shared_ptr<QuicConnection>, std::string> accept(
      boost::asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, udp::endpoint remote,
      const std::uint8_t* packet, std::size_t length, const Options& options);

  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // Streams the QUIC library keeps for the connections of this process: opened, and not yet closed by it
  // (each takes some hundred bytes until then).
  static std::size_t library_streams() { return library_streams_all_.load(); }

  // Client: starts reading datagrams from the socket.
  void start_receiving();
  // Processes one datagram from the peer, then sends what is due unless `send` is false (the caller then
  // calls send_pending() once after a batch of datagrams).
  void on_packet(const std::uint8_t* data, std::size_t length, bool send = true);
  void send_pending() { flush(); }

  // Waits until something changed (handshake, stream data, new stream, closure). Cancellable.
  boost::asio::awaitable<void> wait();

  // Waits for the end of the handshake. Returns the error text when it failed.
  boost::asio::awaitable<std::optional<std::string>> handshake();

  bool handshake_done() const { return handshake_done_; }
  bool is_closed() const { return closed_; }
  // Why the connection ended (empty while open).
  const std::string& error() const { return error_; }
  // Set when the peer closed the connection with CONNECTION_CLOSE.
  const std::optional<QuicPeerClose>& peer_close() const { return peer_close_; }
  const udp::endpoint& remote() const { return remote_; }

  std::variant<std::int64_t, std::string> open_bidi_stream();
  std::variant<std::int64_t, std::string> open_uni_stream();
  // True when the peer lets us open another unidirectional stream now.
  bool can_open_uni_stream();

  // Queues bytes for sending on a stream (optionally ending it) and sends what flow control allows.
  std::optional<std::string> write(std::int64_t stream, std::string data, bool fin);

  // Waits for the next stream opened by the peer. Returns the error text when the connection ended.
  boost::asio::awaitable<std::variant<std::int64_t, std::string>> accept_stream();
  // Next stream opened by the peer, if one is waiting.
  std::optional<std::int64_t> poll_stream();

  // Reads exactly `n` bytes from a stream.
  boost::asio::awaitable<QuicRead> read_exact(std::int64_t stream, std::size_t n);
  // read_exact() when it can complete without waiting (the bytes are there, or the stream or the
  // connection has ended); nothing otherwise, and then nothing is taken.
  std::optional<QuicRead> try_read_exact(std::int64_t stream, std::size_t n);
  // Reads one line (without its line feed); a line longer than `max` bytes gives TooLarge.
  boost::asio::awaitable<QuicRead> read_line(std::int64_t stream, std::size_t max);

  // The application is done with a stream: stops reading it and frees its buffers once the library
  // has finished with it. Queued data is still sent.
  void drop_stream(std::int64_t stream);

  // Closes the connection with an application error code and reason, sending CONNECTION_CLOSE.
  void close(std::uint64_t app_error_code, std::string_view reason);
  // Stops timers and reading; the object can then be destroyed. Safe to call more than once.
  void shutdown();

 private:
  enum class UniSlot : std::uint8_t { Unseen, Opened, Skipped };

  struct Stream {
    std::string rx;
    std::size_t rx_pos = 0;
    bool rx_fin = false;
    std::optional<std::uint64_t> rx_reset;
    bool closed = false;
    bool dropped = false;
    bool remote = false;
    // Send buffers stay unchanged until acknowledged: the library refers to them for retransmission.
    // A list: chunks must not move (short strings keep their bytes inline), and unlike a deque an empty
    // list allocates nothing (most streams never send).
    std::list<std::string> tx;
    std::uint64_t tx_base = 0;  // stream offset of tx.front()
    std::uint64_t tx_queued = 0;
    std::uint64_t tx_sent = 0;
    bool tx_fin = false;
    bool tx_fin_sent = false;
  };

  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };
  struct SessionDeleter {
    void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
  };

  QuicConnection(boost::asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, udp::endpoint remote,
                 const Options& options);

  std::optional<std::string> init_tls(bool server);
  static ngtcp2_callbacks callbacks(bool server);
  void set_path();
  void flush();
  void send_datagram(const std::uint8_t* data, std::size_t length);
  void send_batch(std::size_t count, std::size_t stride);
  void count_library_stream(int delta);
  // Packets first .. first+count-1 of txbuf_, in runs of one size as one buffer each while gso_ holds.
  void send_runs(std::size_t first, std::size_t count, std::size_t stride);
  void drain_socket();
  void schedule_timer();
  void on_timer();
  void fail(std::string text);
  void fail_with_liberr(int rv);
  std::string describe_liberr(int rv);
  void notify();
  void receive_next();
  bool take_available(Stream& s, std::string& out, std::size_t want);
  // The stream a read is for; nullptr, with `r` ended as an unknown stream, when there is none.
  Stream* stream_to_read(std::int64_t stream, QuicRead& r);
  // Gives the peer back the credit of `taken` bytes the application read from the stream.
  void give_credit(std::int64_t stream, const Stream& s, std::size_t taken);
  // Ends a read at the end of its stream or connection.
  void end_read(const Stream& s, QuicRead& r);
  // One step of read_exact(): takes what is buffered; true when the read is over (done or failed).
  bool read_step(std::int64_t stream, Stream& s, std::size_t n, QuicRead& r);
  void maybe_erase(std::int64_t id);
  void return_stream_credit(std::int64_t id);
  void mark_remote_uni(std::int64_t id, UniSlot slot);
  bool is_local_stream(std::int64_t id) const { return ((id & 1) != 0) == server_; }
  // Sends what is due once the current handler is done (batches the effect of many small reads).
  void request_flush();
  std::string stream_end_text(const Stream& s) const;

  // ngtcp2 callbacks
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void* stream_user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t max_streams, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data, void* user,
                                   void* stream_user);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                  void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint remote_;
  udp::endpoint local_;
  Options options_;
  bool server_ = false;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path path_{};
  std::unique_ptr<gnutls_session_int, SessionDeleter> session_;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;

  std::unordered_map<std::int64_t, Stream> streams_;
  // Streams opened by the peer and not yet accepted: bidirectional ones in arrival order; unidirectional
  // ones by id, starting at next_remote_uni_ (each slot one id, the ids going up in steps of 4).
  std::deque<std::int64_t> incoming_bidi_;
  std::deque<UniSlot> uni_window_;
  std::int64_t next_remote_uni_ = 3;
  std::deque<std::int64_t> pending_tx_;

  boost::asio::steady_timer timer_;
  boost::asio::steady_timer wake_;
  static constexpr std::size_t kReceiveBatch = 64;  // datagrams read before sending again (or GRO buffers)
  static constexpr std::size_t kSendBatch = 32;  // datagrams handed to the kernel in one call
  static constexpr std::size_t kMaxDatagram = 1500;
  static constexpr std::size_t kReceiveSlots = 16;       // datagrams taken by one recvmmsg call
  static constexpr std::size_t kReceiveSlotSize = 65536;  // room for the largest UDP payload
  std::vector<std::uint8_t> rxbuf_;  // kReceiveSlots slots, allocated when reading starts
  std::array<sockaddr_storage, kReceiveSlots> rx_from_{};
  std::vector<std::uint8_t> txbuf_;  // kSendBatch slots of kMaxDatagram bytes
  std::array<std::size_t, kSendBatch> tx_lengths_{};
  bool gso_ = true;  // hand runs of equal-sized packets to the kernel as one buffer (UDP_SEGMENT)
  std::size_t library_streams_ = 0;  // this connection's share of library_streams_all_
  static inline std::atomic<std::size_t> library_streams_all_{0};
  bool timer_set_ = false;
  ngtcp2_tstamp timer_expiry_ = 0;

  bool handshake_done_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  bool receiving_ = false;
  bool flush_posted_ = false;
  bool wake_armed_ = false;  // someone waits in wait(): notify() has something to wake
  std::string error_;
  std::string tls_error_;
  std::optional<QuicPeerClose> peer_close_;
};

}  // namespace quorvane::core
