// The local alert server: see `alert-server --help`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "control.hpp"
#include "market.hpp"
#include "options.hpp"
#include "quic_server.hpp"
#include "server.hpp"
#include "server_log.hpp"
#include "sources.hpp"

namespace asio = boost::asio;
using namespace quorvane::server;

namespace {

// Returns null when no certificate is configured, which main also uses to leave HTTPS out of the
// LISTENING line. A certificate requires a key, as tls_key is dereferenced unchecked. Files that
// can't be loaded throw.
std::shared_ptr<asio::ssl::context> make_tls_context(const ServerOptions& o) {
  if (!o.tls_cert) return nullptr;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Switches off everything older than TLS 1.2.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(*o.tls_cert);
  ctx->use_private_key_file(*o.tls_key, asio::ssl::context::pem);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl = parse_command_line(argc, argv);
  // No options means there is nothing to run: the message goes to standard output for exit code 0,
  // otherwise to standard error.
  if (!cl.options) {
    (cl.exit_code == 0 ? std::cout : std::cerr) << cl.message;
    return cl.exit_code;
  }
  const ServerOptions& opts = *cl.options;
  // A reader that closes our standard output must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  log().set_level(opts.quiet ? spdlog::level::warn : spdlog::level::info);

  try {
    Market::Options mo;
    mo.seed = opts.seed;
    mo.symbol_count = opts.symbols;
    if (opts.demo) mo.breaking_news_chance = 0.12;
    Market market(mo);
    Hub hub(opts, market);
    // Each rule must parse: std::get throws on an error text, and the catch below ends the program
    // with 1.
    for (const auto& rule : opts.faults) hub.add_fault(std::get<FaultRule>(parse_fault(rule)));

    asio::io_context io(1);
    auto tls = make_tls_context(opts);
    Server server(io, hub, tls);
    server.listen(opts.host, opts.port);
    server.start();
    std::string listening = "LISTENING http=" + std::to_string(server.port());
    if (tls) listening += " https=" + std::to_string(server.port());

    // QUIC alert stream, fed by its own alert source at the configured rate.
    std::shared_ptr<QuicServer> quic;
    if (opts.quic_port) {
      QuicServerConfig qc;
      qc.address = opts.host;
      qc.port = *opts.quic_port;
      qc.cert_file = *opts.tls_cert;
      qc.key_file = *opts.tls_key;
      qc.api_key = opts.api_key;
      const bool flowing = opts.alert_rate > 0;
      // The test avoids dividing by a zero rate. The interval is cut to whole milliseconds: 4 a
      // second gives 250, 3 a second gives 333.
      qc.message_interval = std::chrono::milliseconds(flowing ? static_cast<long>(1000.0 / opts.alert_rate) : 1000);
      std::shared_ptr<AlertSource> source = make_alert_source(market);
      // The callback shares ownership of the source with burst_source, so both draw from the same
      // one. With a rate of zero it yields no message.
      qc.message_source = [source, flowing](std::uint64_t) -> std::optional<std::string> {
        if (!flowing) return std::nullopt;
        return source->next_message();
      };
      qc.burst = opts.burst;
      qc.burst_source = source;
      quic = start_quic_server(io, std::move(qc));
      listening += " quic=" + std::to_string(quic->port());
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler refers to locals of this block, which is sound because io.run() returns before
    // they are destroyed. A cancelled wait arrives with ec set and must not stop anything.
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      log().info("signal {} received, stopping", sig);
      server.stop();
      if (quic) quic->stop();
      io.stop();
    });

    std::fputs((listening + "\n").c_str(), stdout);
    // Standard output to a pipe is buffered, so without the flush a waiting parent process might
    // not see the line while the server runs.
    std::fflush(stdout);
    log().info("listening on {}:{} (seed {}, {} symbols{}{})", opts.host, server.port(), opts.seed,
               market.symbols().size(), tls ? ", TLS" : "", opts.api_key ? ", API key required" : "");
    io.run();
  } catch (const std::exception& e) {
    log().error("{}", e.what());
    return 1;
  }
  return 0;
}
