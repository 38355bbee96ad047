/*
 * Reads the command line into a ServerOptions, or into a message and exit code when the program
 * should stop at once. parse_command_line lets Boost.Program_options fill the fields, then applies
 * the checks the library does not make: ranges, options that belong together, and the syntax of
 * fault rules. Values the user leaves out keep the defaults written in ServerOptions, and the demo
 * rates replace them only where no rate was given. The help text is written by hand and shares
 * nothing with the parser's option table, so a new or changed option has to be edited in both.
 */
#include "options.hpp"

#include <boost/program_options.hpp>
#include <sstream>

#include "control.hpp"

namespace quorvane::server {
namespace po = boost::program_options;

namespace {

constexpr const char* kUsage = "Usage: alert-server [OPTIONS]\n";

// The line break right after the opening parenthesis is part of the text and gives the blank line
// below the usage line.
constexpr const char* kIntro = R"(
The local alert server: serves the monitor's three WebSocket streams (/api/ws/alerts, /api/ws/news,
/api/ws/patterns) and its HTTP queries under /api/ with synthetic market data made from a seed, for the
integration tests, end-to-end tests, benchmarks and demos. It is a test tool and listens on loopback by
default.

On start the first line on standard output is, and stays, the one machine-readable line
  LISTENING http=PORT
followed by " https=PORT" when a certificate is given (the same port then also serves https and wss:
each connection is sniffed for a TLS hello) and " quic=PORT" when the QUIC listener runs. Log lines go
to standard error. SIGINT and SIGTERM stop the server cleanly (exit status 0).
)";

// This describes behaviour implemented elsewhere, so a change to a fault rule, a control endpoint
// or a default needs an edit here too. As a raw string it ends at the first closing parenthesis
// followed directly by a double quote; that pair must not appear in the text. As a reading aid,
// alerts:flood=10000,20000 means 20000 alerts a second for 10 seconds, about 200000 on each
// connection.
constexpr const char* kDetails = R"(
HTTP queries (GET unless noted; JSON answers; with --api-key every /api/ endpoint needs the header
X-API-Key, streams need the query parameter api_key, and both answer 401 without the right key):
  /api/alerts/recent?limit=N                   recent alert records, newest first (limit 50)
  /api/symbols/SYM/alerts?page=P&per_page=N    {symbol,page,per_page,pages,total,alerts:[...]}
  /api/symbols/SYM/news?page=P&per_page=N      {symbol,page,per_page,pages,total,articles:[...]}
  /api/symbols/SYM/profile                     profile; 404 for an unknown symbol
  /api/news/recent?limit=N                     recent articles (limit 20)
  /api/news?symbols=A,B&limit=N                articles for the symbols (limit 50)
  /api/news/ID                                 one article with its HTML body; 404 when unknown
  /api/candles/SYM?timeframe=TF&limit=N        bars newest first (timeframe 5s, limit 500); timeframes
                                               1s 5s 10s 15s 30s 1m 2m 5m 15m 30m 1h 4h D 1d W 1w;
                                               400 for another timeframe, 404 for an unknown symbol
  /api/watchlist/symbols/patterns              GET the list; POST/DELETE {"symbols":["SYM"]} add or
                                               remove (200; DELETE of an absent symbol 404; bad body 400)
Fixed data: symbols AAPL MSFT TSLA NVDA AMD BRK.B SPY QQQ IWM always exist; NEWL has a profile but no
bars, alerts or news; article "xss-test-article" has a body with a <script> element and an onerror
attribute (for sanitiser tests).

Faults (--fault RULE, repeatable; the same RULE text is accepted by POST /control/fault):
  RULE is [TARGET:]NAME[=ARGS]; TARGET is alerts, news, patterns, streams (all three, the default) or
  http. MS is milliseconds.
  ping=MS                    application {"type":"Ping"} every MS (default 1000)
  status-flip=MS             {"type":"Status","data":{"connected":false}}, then true, alternating every MS
  malformed=MS               every MS one of: cut-off JSON, an unknown type, a lower-case type, not JSON
  bad-record=MS              every MS a message whose record breaks its rules: an Alert without "symbol",
                             an Article without "headline", a Pattern with a string "entry_price"
  binary=MS                  a binary frame every MS
  ws-ping=MS[,PAYLOAD]       a WebSocket ping frame with PAYLOAD (default "keepalive") every MS
  close=MS[,CODE[,REASON]]   a close frame MS after each connection opens (default 4000 "scripted close")
  drop=MS                    TCP close without a close frame MS after each connection opens
  oversized=MS[,BYTES]       one text frame of BYTES (default 20971520) MS after each connection opens
  refuse[=STATUS[,BYTES]]    streams: the handshake is answered with STATUS (default 503) instead of 101;
                             http: every /api/ query is answered with STATUS; with BYTES the JSON body is
                             padded to that size (http:refuse=500,52428800: a 500 with a 50 MB body)
  slow=MS                    the handshake (streams) or every /api/ answer (http) waits MS first; a large MS
                             is a server that accepts and never answers the upgrade
  redirect=URL               the handshake (streams) or every /api/ query (http) is answered 302 with
                             Location URL followed by the request's target (another origin, say)
  not-json                   (http only) every /api/ query is answered 200 with a body that is not JSON
  bad-json                   (http only) every /api/ answer is cut in half (malformed JSON, still 200 JSON)
  bad-utf8=MS                every MS a real message with a byte 0xFF in a string (a text frame not UTF-8)
  wrong-type=MS              every MS a message with a field of the wrong JSON type: an Alert whose
                             "symbol" is a number, an Article whose "headline" is an array, a Pattern
                             whose "symbol" is true
  huge-header=MS             MS after each connection opens, a text frame header announcing 2^62 bytes
                             and a few bytes of it; nothing more is written on that connection
  fragments=MS[,COUNT]       MS after each connection opens, one alert message (on news and patterns, the
                             next message) in COUNT frames (default 10000; later ones empty when short)
  cut-frame=MS               MS after each connection opens, half of an alert's frame, then TCP close
  flood[=MS[,RATE]]          once per connection, alerts at RATE a second (default 20000) for MS (default
                             10000), from the moment the fault is set or the connection opens
  Examples: --fault news:refuse  --fault alerts:ping=500  --fault http:slow=12000  --fault close=2000,4001,bye
            --fault alerts:flood=10000,20000  --fault http:redirect=http://127.0.0.2:8080

Control endpoints (on the same port, never behind the API key; ?stream=alerts|news|patterns, all three
when left out; answers are JSON):
  GET    /control/stats       per stream: connections_opened, connections_open, auth_failures, refused,
                              messages_sent, text_pongs (texts {"type":"Pong"} received), ws_pings_received,
                              ws_pongs (payloads of pong frames received), close_frames ([{code,reason}]
                              received), other_texts (other text frames received), binary_frames_received,
                              rate; http: requests, auth_failures, recent ([{method,target,has_api_key,
                              body,status}] of /api/ requests); watchlist
  POST   /control/reset       zero the statistics
  GET    /control/faults      active faults
  POST   /control/fault       add a fault: body (or ?rule=) is a fault RULE as above
  DELETE /control/fault       clear faults: ?stream=alerts|news|patterns|http and ?name=NAME narrow it
  POST   /control/rate?stream=S&per_second=R   change the message rate of open and later connections
  POST   /control/send?stream=S[&binary=1]     the request body as one text (or binary) frame to every
                                               open connection of the stream
  POST   /control/emit?stream=S&count=N        N generated messages right away
  POST   /control/status?stream=S&connected=true|false   a Status message
  POST   /control/app-ping?stream=S            an application {"type":"Ping"}
  POST   /control/ws-ping?stream=S&payload=P   a WebSocket ping frame
  POST   /control/close?stream=S&code=C&reason=R   a close frame (default 1000, no reason)
  POST   /control/drop?stream=S                TCP close without a close frame
  Frame-sending endpoints answer {"connections":N}, the number of open connections reached.
)";

}  // namespace

// Joins the usage line, the introduction, the option list and the details into one string. The
// defaults quoted in the option list are plain text, so they must be kept equal to the
// initialisers in ServerOptions (320 symbols, 2 alerts a second and so on) and to the demo rates
// set in parse_command_line.
std::string help_text() {
  std::ostringstream os;
  os << kUsage << kIntro << "\nOptions:\n"
     << "  --help                 show this text\n"
     << "  --host ADDR            address to listen on (default 127.0.0.1)\n"
     << "  --port N               TCP port; 0 lets the system choose (default 0)\n"
     << "  --seed N               seed of the synthetic data (default 1)\n"
     << "  --symbols N            size of the symbol universe (default 320, at least 10)\n"
     << "  --api-key KEY          require KEY on every stream and /api/ query\n"
     << "  --log-requests         log each stream handshake's raw query string (including api_key, so\n"
     << "                         for tests only) and each HTTP request line to standard error\n"
     << "  --quiet                log warnings and errors only\n"
     << "  --tls-cert FILE        PEM certificate chain; with --tls-key the port also serves https/wss\n"
     << "  --tls-key FILE         PEM private key\n"
     << "  --alert-rate R         alert-stream messages per second per connection (default 2; 0 = none)\n"
     << "  --news-rate R          news articles per second per connection (default 0.2)\n"
     << "  --pattern-rate R       pattern alerts per second per connection (default 0.1)\n"
     << "  --burst N              send N alerts back-to-back when an alert connection (WebSocket or QUIC)\n"
     << "                         opens, as fast as the client reads, with the news contexts that fire\n"
     << "                         with them; then go on at --alert-rate\n"
     << "  --demo                 a pleasant mix for a first look: irregular timing, more breaking news,\n"
     << "                         alerts 1.5/s, news 0.25/s, patterns 0.25/s unless rates are given\n"
     << "  --fault RULE           a scripted fault (repeatable; see below)\n"
     << "  --quic-port N          also serve the alert stream over QUIC on UDP port N (0 = chosen);\n"
     << "                         needs --tls-cert and --tls-key\n"
     << kDetails;
  return os.str();
}

// Returns options only when every check passes. Otherwise options is absent and the caller prints
// message and exits: status 0 for --help, 2 for an error. The first failed check decides the
// message, so a command line with several mistakes reports one of them per run.
CommandLine parse_command_line(int argc, const char* const* argv) {
  // The member initialisers act as the option defaults. None of the values below has a
  // default_value, so the library leaves a bound field alone when its option is not given.
  ServerOptions o;
  po::options_description desc;
  // These are plain strings because the fields in ServerOptions are optional; they are copied over
  // only when the option was really given, which keeps "not given" apart from any value.
  std::string api_key, tls_cert, tls_key;
  // Held as an int, wider than a port, so that a number such as 70000 reaches the range check
  // below. The -1 is never used as a port, because the value is read only when the option was
  // given.
  int quic_port = -1;
  // Wider than the 16-bit field for the same reason: stored directly in 16 bits, 70000 would turn
  // into 4464 and pass unnoticed.
  unsigned port = 0;
  // The descriptions are empty because help_text prints its own. A bool_switch takes no value and
  // is stored as false when absent, so vm.count is 1 for it either way; test the bound bool, as
  // the demo branch does, and not the count. The target of --fault is a vector, which gathers
  // repeated rules in the order given.
  desc.add_options()("help", "")("host", po::value(&o.host), "")("port", po::value(&port), "")(
      "seed", po::value(&o.seed), "")("symbols", po::value(&o.symbols), "")("api-key", po::value(&api_key), "")(
      "log-requests", po::bool_switch(&o.log_requests), "")("quiet", po::bool_switch(&o.quiet), "")(
      "tls-cert", po::value(&tls_cert), "")("tls-key", po::value(&tls_key), "")(
      "alert-rate", po::value(&o.alert_rate), "")("news-rate", po::value(&o.news_rate), "")(
      "pattern-rate", po::value(&o.pattern_rate), "")("burst", po::value(&o.burst), "")(
      "demo", po::bool_switch(&o.demo), "")("fault", po::value(&o.faults)->composing(), "")(
      "quic-port", po::value(&quic_port), "");
  // Kept after parsing because count tells whether the user gave an option, which the bound
  // variable alone cannot show once it has a default.
  po::variables_map vm;
  // Builds the result for a usage error: no options, the text with a pointer to --help, and exit
  // status 2.
  auto fail = [](const std::string& text) {
    return CommandLine{std::nullopt, "alert-server: " + text + "\nTry 'alert-server --help'.\n", 2};
  };
  // An unknown option, a missing value or text that does not convert to the target type arrives
  // here as an exception and becomes an ordinary usage error.
  try {
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    // store fills only the map; notify copies the values into the bound variables. Before this
    // call port, api_key and the fields of o still hold their initial values, so no check may move
    // above it.
    po::notify(vm);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Comes before the range checks, so --help with --port 70000 still prints the help and exits
  // with 0. An unknown option beside --help fails all the same, since parsing has already
  // happened.
  if (vm.count("help")) return CommandLine{std::nullopt, help_text(), 0};
  if (port > 65535) return fail("--port must be from 0 to 65535");
  o.port = static_cast<std::uint16_t>(port);
  // The lower bound equals the number of symbols the help text names: nine that always exist, and
  // NEWL.
  if (o.symbols < 10 || o.symbols > 100000) return fail("--symbols must be from 10 to 100000");
  if (vm.count("api-key")) {
    // An empty key is refused rather than stored, so a key that is present in the options is never
    // the empty string.
    if (api_key.empty()) return fail("--api-key must not be empty");
    o.api_key = api_key;
  }
  // Each count is 0 or 1, so they differ exactly when one of the two files is missing. From here
  // on a set tls_cert implies a set tls_key.
  if (vm.count("tls-cert") != vm.count("tls-key")) return fail("--tls-cert and --tls-key go together");
  if (vm.count("tls-cert")) {
    o.tls_cert = tls_cert;
    o.tls_key = tls_key;
  }
  for (double r : {o.alert_rate, o.news_rate, o.pattern_rate}) {
    // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
    // while a test for r < 0 or r > 1e6 would let it pass. Zero is allowed and both ends are
    // included.
    if (!(r >= 0 && r <= 1e6)) return fail("rates must be from 0 to 1000000 per second");
  }
  // Explicit rates win over the demo mix, even when they equal the normal default. For example,
  // --demo --alert-rate 5 gives 5 alerts, 0.25 news articles and 0.25 patterns a second.
  if (o.demo) {
    if (!vm.count("alert-rate")) o.alert_rate = 1.5;
    if (!vm.count("news-rate")) o.news_rate = 0.25;
    if (!vm.count("pattern-rate")) o.pattern_rate = 0.25;
  }
  // The rules are parsed here only to find mistakes before the server starts. The parsed form is
  // dropped and o.faults keeps the original text, so whoever applies the rules has to parse them
  // again.
  for (const auto& f : o.faults) {
    auto parsed = parse_fault(f);
    if (auto* err = std::get_if<std::string>(&parsed)) return fail("--fault " + f + ": " + *err);
  }
  if (vm.count("quic-port")) {
    // Zero is a valid port here and asks the system to choose one. That is why the field is
    // optional: an absent value, not 0, means that no QUIC listener is wanted.
    if (quic_port < 0 || quic_port > 65535) return fail("--quic-port must be from 0 to 65535");
    // Testing the certificate alone is enough, because the pair check above has already refused a
    // certificate without a key.
    if (!o.tls_cert) return fail("--quic-port needs --tls-cert and --tls-key");
    o.quic_port = static_cast<std::uint16_t>(quic_port);
  }
  return CommandLine{o, {}, 0};
}

}  // namespace quorvane::server
