/*
 * Runs HTTP requests for coroutines on an Asio io_context, with one libcurl multi handle per
 * context and no thread per request. http_exchange checks the request and hands it to CurlMulti,
 * which waits on the sockets and the timer libcurl asks for and reports readiness back through
 * act(). When a hop ends, drain() passes it to hop_done(), which starts the next hop of a redirect
 * or completes the waiting coroutine. While the context runs, transfers, sockets and the multi
 * handle are worked on from one strand and so need no lock.
 */
#include "http_client.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Runs once per process, however many contexts create a CurlMulti, and before the first multi
// handle exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes above 0x7f can be.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Header values must not carry control characters (they would end the header line).
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Scheme, host and port of an absolute URL (the port filled in from the scheme when not written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  // The text is libcurl's allocation: it is copied for the caller and freed here.
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower(*scheme), lower(*host), *port};
}

// The absolute URL a Location header points to, resolved against the URL that answered.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL, 0);
}

// A redirect is followed within the same scheme, host and port, or from http to https on the same host.
bool redirect_allowed(const Origin& from, const Origin& to) {
  if (from.host != to.host) return false;
  if (from.scheme == to.scheme) return from.port == to.port;
  return from.scheme == "http" && to.scheme == "https";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request, possibly over several hops (redirects). Lives on the service's strand.
struct Transfer {
  HttpRequest request;
  std::function<void(HttpExchange)> complete;
  // Set once in start(), so all hops share one time budget.
  std::chrono::steady_clock::time_point deadline;
  std::string url;  // of the current hop
  // Method and send_body begin as the request's own and may change on a redirect, while the
  // request stays as it was given.
  HttpMethod method = HttpMethod::Get;
  bool send_body = false;
  int redirects = 0;

  // Declared before the handle that points to them, so that they outlive it.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy;

  // The current hop's answer.
  bool head_done = false;
  bool stopped = false;    // ended on purpose after the head
  bool too_large = false;  // the body passed request.max_body
  long status = 0;
  std::optional<std::string> location;
  std::string body;
};

// libcurl calls this with one complete header line at a time, line end included. Returning
// anything but the full length makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (starts_with_nocase(line, "HTTP/")) {
    t->location.reset();  // a new head begins (after an interim answer)
    return len;
  }
  if (starts_with_nocase(line, "location:")) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->location = std::string(value);
    return len;
  }
  // Only the empty line that ends a head gets past this point, so the Location header, if there is
  // one, has been seen by then.
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // interim answer (or a proxy's CONNECT reply): the real head follows
  t->head_done = true;
  t->status = code;
  // The body is not needed when a redirect will be followed or the request declines it for this
  // status. The abort makes libcurl report a write error, and the stopped flag tells hop_done that
  // it was intended.
  if ((is_redirect(code) && t->location) || !t->request.wants_body(code)) {
    t->stopped = true;
    return 0;  // ends the transfer
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Tested before appending, so the body never grows past the limit. With a limit of 10 bytes, 8
  // held and 4 arriving, 12 is too many: the transfer ends and the 8 bytes are still handed over,
  // along with a body_error.
  if (t->body.size() + len > t->request.max_body) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// The multi handle of one io_context and the Asio objects that drive it. Every member below the
// constructor runs on `strand_`.
class CurlMulti final : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit CurlMulti(asio::io_context& io)
      : asio::io_context::service(io), strand_(asio::make_strand(io.get_executor())), timer_(strand_) {
    // The descriptor service is registered before this one, so that it is still there when this one shuts
    // down and lets go of its descriptors.
    asio::posix::stream_descriptor probe(strand_);
    global_init();
    multi_.reset(curl_multi_init());
    // If creation failed, multi_ stays null and add() answers with a client error instead.
    if (multi_) {
      curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
      curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
      curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    }
  }

  // Touches only a transfer that nobody else can see yet, then posts to the strand. The clock
  // starts here, so time spent queued for the strand counts against the timeout.
  void start(HttpRequest request, std::function<void(HttpExchange)> complete) {
    auto t = std::make_shared<Transfer>();
    t->deadline = std::chrono::steady_clock::now() + request.timeout;
    t->url = request.url;
    t->method = request.method;
    t->send_body = request.json_body.has_value();
    // Moved only now, because the lines above still read from it.
    t->request = std::move(request);
    t->complete = std::move(complete);
    asio::post(strand_, [this, t] { add(t); });
  }

 private:
  // Shared, because a pending wait holds on to its Socket even after libcurl has dropped the
  // descriptor and the map entry is gone.
  struct Socket {
    Socket(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t fd)
        : fd(fd), descriptor(strand) {}
    // The socket belongs to libcurl: it is let go, never closed, here.
    ~Socket() {
      if (descriptor.is_open()) (void)descriptor.release();
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    // The poll mask libcurl asked for last. The two flags below record the waits still
    // outstanding, so that arm() does not start a second one in the same direction.
    int want = 0;
    bool waiting_in = false;
    bool waiting_out = false;
  };

  // Called when the io_context goes away. Easy handles must leave the multi handle before they are
  // cleaned up, and the descriptors are let go before the multi handle closes its connections.
  // Transfers still running are dropped without calling their complete function.
  void shutdown() override {
    timer_.cancel();
    for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_.get(), easy);
    transfers_.clear();
    for (auto& [fd, s] : sockets_) (void)s->descriptor.release();
    sockets_.clear();
    multi_.reset();
  }

  static void finish_with(const std::shared_ptr<Transfer>& t, HttpExchange ex) {
    // Moved out first, so the callback and what it holds are released as soon as it has run, not
    // when the transfer goes.
    auto complete = std::move(t->complete);
    if (complete) complete(std::move(ex));
  }

  static HttpExchange transport_failure(std::string text) {
    HttpExchange ex;
    ex.transport_error = std::move(text);
    return ex;
  }

  // Starts the transfer's current hop.
  void add(const std::shared_ptr<Transfer>& t) {
    if (!multi_) return finish_with(t, HttpExchange{"could not create the HTTP client", {}, 0, {}, {}});
    // Worked out anew for each hop: of a 10 second timeout with 4 seconds used by earlier hops,
    // this one gets 6000 ms. Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit, so a
    // spent budget ends the transfer here.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return finish_with(t, transport_failure(fmt::format("Operation timed out after {} milliseconds",
                                                          t->request.timeout.count())));
    }
    // A new handle for each hop keeps options such as the body or the DELETE method from carrying
    // over. The previous one has already been taken out of the multi handle by drain().
    // Connections can still be reused, since their pool belongs to the multi handle.
    t->easy.reset(curl_easy_init());
    if (!t->easy) return finish_with(t, HttpExchange{"could not create the HTTP client", {}, 0, {}, {}});
    t->headers.reset();
    auto add_header = [&](const std::string& line) {
      // For a list that is not empty, append returns the same head again. Ownership is therefore
      // released before it is set anew, or reset() would free the list still in use. On null the
      // old list stays owned and unchanged.
      curl_slist* next = curl_slist_append(t->headers.get(), line.c_str());
      if (next != nullptr) {
        (void)t->headers.release();
        t->headers.reset(next);
      }
    };
    // Sent on each hop. The host check in redirect_allowed keeps it from going to a different host
    // than the first.
    if (t->request.api_key && !t->request.api_key->empty()) add_header("X-API-Key: " + *t->request.api_key);
    if (t->send_body) add_header("Content-Type: application/json");
    t->head_done = t->stopped = t->too_large = false;
    t->status = 0;
    t->location.reset();
    t->body.clear();
    t->errbuf[0] = '\0';

    CURL* c = t->easy.get();
    curl_easy_setopt(c, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed here
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    // libcurl keeps this raw pointer; the entry in transfers_ keeps the transfer alive while the
    // handle is attached.
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    if (t->headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
    if (t->send_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->request.json_body->size()));
      // The bytes are not copied, so json_body has to stay in place until the hop ends. This
      // option also turns the request into a POST.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request.json_body->c_str());
    }
    // Replaces only the method word, so a DELETE can still carry the JSON body set above.
    if (t->method == HttpMethod::Delete) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");

    // Entered before the handle is added, since drain() finds a transfer by its handle and ignores
    // one it does not know.
    transfers_[c] = t;
    if (CURLMcode mc = curl_multi_add_handle(multi_.get(), c); mc != CURLM_OK) {
      transfers_.erase(c);
      finish_with(t, transport_failure(curl_multi_strerror(mc)));
    }
  }

  // The hop has ended: follow a redirect, or hand the answer over.
  void hop_done(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    // The buffer holds the more specific text when libcurl filled it; otherwise the general text
    // for the code is used.
    const std::string error_text = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(rc);
    if (t->stopped && t->location && is_redirect(t->status)) {
      auto next = resolve_location(t->url, *t->location);
      if (!next) return finish_with(t, transport_failure("invalid redirect location: " + *t->location));
      // Counted before the comparison, so exactly kMaxRedirects redirects are followed and the
      // next one fails.
      if (++t->redirects > kMaxRedirects)
        return finish_with(t, transport_failure(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
      auto from = origin_of(t->url);
      auto to = origin_of(*next);
      if (!from || !to || !redirect_allowed(*from, *to))
        return finish_with(t, transport_failure("redirect to another origin refused: " + *next));
      // 303 asks for a GET; so do 301 and 302 after a POST, as browsers do.
      if (t->status == 303 || ((t->status == 301 || t->status == 302) && t->method == HttpMethod::Post)) {
        // With 307 and 308, or 301 and 302 after another method, both method and body stay as they
        // are.
        t->method = HttpMethod::Get;
        t->send_body = false;
      }
      t->url = std::move(*next);
      return add(t);
    }
    HttpExchange ex;
    // Without a complete head there is no status to report, so the whole exchange failed. After
    // one, status and body are handed over, and a later failure goes into body_error beside them.
    if (!t->head_done) {
      ex.transport_error = rc == CURLE_OK ? std::string("no response received") : error_text;
    } else {
      ex.status = t->status;
      ex.body = std::move(t->body);
      if (t->too_large) {
        ex.body_error = fmt::format("response body larger than {} bytes", t->request.max_body);
      } else if (rc != CURLE_OK && !t->stopped) {
        ex.body_error = error_text;
      }
    }
    finish_with(t, std::move(ex));
  }

  // Hands every finished transfer over.
  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied out now, because removing the handle below makes msg invalid.
      const CURLcode rc = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      // This reference keeps the transfer and its easy handle alive once the map entry is erased.
      auto t = it->second;
      transfers_.erase(it);
      curl_multi_remove_handle(multi_.get(), easy);
      hop_done(t, rc);
    }
  }

  // Lets libcurl read, write and check its time-outs. Finished transfers are announced only in its
  // message queue, hence the drain after each call.
  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, flags, &running);
    drain();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<CurlMulti*>(self)->socket_changed(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* self) {
    static_cast<CurlMulti*>(self)->timer_changed(ms);
    return 0;
  }

  void socket_changed(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // Let go of the descriptor before libcurl closes it; pending waits end with operation_aborted and
      // find the socket gone.
      if (auto it = sockets_.find(fd); it != sockets_.end()) {
        (void)it->second->descriptor.release();
        sockets_.erase(it);
      }
      return;
    }
    // A new descriptor gets an empty slot here, which is why a failed assign has to erase it
    // again.
    auto& s = sockets_[fd];
    if (!s) {
      s = std::make_shared<Socket>(strand_, fd);
      boost::system::error_code ec;
      s->descriptor.assign(fd, ec);
      if (ec) {
        sockets_.erase(fd);
        return;  // libcurl's own time-outs end the transfer
      }
    }
    s->want = what;
    arm(s);
  }

  void arm(const std::shared_ptr<Socket>& s) {
    // CURL_POLL_INOUT carries both bits, so both waits may be started.
    if ((s->want & CURL_POLL_IN) && !s->waiting_in) wait(s, true);
    if ((s->want & CURL_POLL_OUT) && !s->waiting_out) wait(s, false);
  }

  // Asio's reactor reports a descriptor's readiness once per change (edge-triggered), while libcurl may
  // leave data unread between two calls; a socket that is ready already is therefore served at once.
  void wait(const std::shared_ptr<Socket>& s, bool in) {
    (in ? s->waiting_in : s->waiting_out) = true;
    auto ready = [this, s, in](boost::system::error_code ec) { on_ready(s, in, ec); };
    // A zero time-out makes this a mere look at the current state; it does not block the strand.
    pollfd p{s->fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      // Posted rather than called: this can run inside curl_multi_socket_action, which must not be
      // entered again from its own callback.
      asio::post(strand_, [ready] { ready({}); });
      return;
    }
    s->descriptor.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                             std::move(ready));
  }

  void on_ready(const std::shared_ptr<Socket>& s, bool in, boost::system::error_code ec) {
    (in ? s->waiting_in : s->waiting_out) = false;
    // Compares the object and not just the number, since the system may give a closed descriptor's
    // number to a new socket.
    auto current = [&] {
      auto it = sockets_.find(s->fd);
      return it != sockets_.end() && it->second == s;
    };
    if (!current()) return;  // removed by libcurl meanwhile (perhaps replaced by a new socket)
    int flags = in ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    // A failed wait is passed on as a socket error, so that libcurl decides what becomes of the
    // transfer.
    if (ec) flags |= CURL_CSELECT_ERR;
    act(s->fd, flags);
    // Each wait reports once and has to be renewed. The check is repeated because act() may have
    // removed or replaced the socket.
    if (current()) arm(s);
  }

  void timer_changed(long ms) {
    // A negative value is libcurl's request to drop the timer.
    if (ms < 0) {
      timer_.cancel();
      return;
    }
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
    // nothing, so one timer is enough for all transfers. A delay of 0 also goes through the timer
    // and so does not re-enter libcurl from its callback.
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  // Owns the transfer of each hop in progress, keyed by its easy handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

asio::io_context::id CurlMulti::id;

// The io_context behind an executor of the runtime (plain, or a strand over one).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  // target() matches only the exact type stored, so each supported form needs its own test. A
  // strand over any_io_executor is unwrapped and looked at again; for other executors the result
  // is null.
  if (auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return &strand->get_inner_executor().context();
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

// None means the scheme is accepted; a text is the error to report.
std::optional<std::string> unsupported_scheme(const std::string& url) {
  if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://")) return std::nullopt;
  return "only http:// and https:// URLs are allowed, not \"" + url + "\"";
}

// The request is taken by value, so it lives in the coroutine and does not depend on the caller's
// object across suspension.
asio::awaitable<HttpExchange> http_exchange(HttpRequest request) {
  if (auto error = unsupported_scheme(request.url)) {
    HttpExchange ex;
    ex.transport_error = std::move(*error);
    co_return ex;
  }
  if (request.api_key && !valid_header_value(*request.api_key)) {
    HttpExchange ex;
    ex.transport_error = "invalid value for header X-API-Key";
    co_return ex;
  }
  asio::io_context* io = io_context_of(co_await asio::this_coro::executor);
  if (io == nullptr) {
    HttpExchange ex;
    ex.client_error = "the HTTP client needs the program's runtime";
    co_return ex;
  }
  // The first call for a context creates its CurlMulti; later calls return the same one.
  CurlMulti& multi = asio::use_service<CurlMulti>(*io);
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(HttpExchange)>(
      [&multi](auto handler, HttpRequest req) {
        // std::function needs a copyable target, while the coroutine's handler can only be moved,
        // so it is held through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        multi.start(std::move(req), [shared](HttpExchange result) {
          // The result is posted to the waiting coroutine's own executor, so the coroutine does
          // not resume inside hop_done() or occupy the strand.
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(request));
  HttpExchange result = co_await std::move(op);
  co_return result;
}

}  // namespace quorvane::gui
