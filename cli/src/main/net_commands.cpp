// The commands that use the virtual network's shared state without a network adapter: `net ip`,
// which gives a device its virtual address, and `proxy`, the local SOCKS5 proxy whose clients reach
// device services through the device connector.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/signal.hpp"
#include "dorv/runtime/task.hpp"
#include "main/handlers.hpp"
#include "net/net_state.hpp"
#include "socks/socks.hpp"

namespace dorv::main {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

dorv::Error sys_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return dorv::os_error(ec.value());
  return dorv::Error(ec.message());
}

dorv::Result<tcp::acceptor> bind_loopback(std::uint16_t port) {
  tcp::acceptor a(rt::Runtime::current()->home());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sys_error(ec);
  return a;
}

// Accepts clients one after another, one task each, until accepting fails. The clients' tasks
// are aborted when the loop ends.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  std::shared_ptr<dorv_cli::net::NetState> net, std::string suffix) {
  std::list<rt::Task<void>> clients;
  struct AbortAll {
    std::list<rt::Task<void>>& tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } abort_all{clients};
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    clients.remove_if([](const rt::Task<void>& t) { return t.is_finished(); });
    clients.push_back(rt::spawn("socks client", dorv_cli::socks::serve_client(std::move(socket), net, suffix)));
  }
}

}  // namespace

Task<> run_net_ip(const Config& cfg, const Paths& paths, dorv_net::config::NetConfig settings, std::string device) {
  auto net = dorv_cli::net::new_net_state(cfg, paths.config_path, std::move(settings));
  auto addr = co_await dorv_cli::net::boxed_resolve_name(net, device);
  if (!addr) co_return dorv::Error("no device named '" + device + "' (see `dorv devices`)");
  print(addr->to_string() + "\n");
  co_return dorv::Ok{};
}

Task<> run_proxy(const Config& cfg, const Paths& paths, dorv_net::config::NetConfig settings, std::uint16_t port) {
  const std::string domain = settings.domain;
  auto net = dorv_cli::net::new_net_state(cfg, paths.config_path, std::move(settings));
  DORV_CO_TRY_AS(tcp::acceptor listener, bind_loopback(port).context("binding 127.0.0.1:" + std::to_string(port)));
  boost::system::error_code ec;
  const auto bound = listener.local_endpoint(ec);
  if (ec) co_return sys_error(ec);
  rt::CtrlCWatch ctrl_c(co_await asio::this_coro::executor);
  const std::string p = std::to_string(bound.port());
  print("dorv proxy: SOCKS5 on 127.0.0.1:" + p + " for *." + domain + " \n");
  print("  e.g. curl --proxy" + std::string(18, ' ') + "socks5h://127.0.0.1:" + p + " http://<device>." + domain +
        ":<port>  (Ctrl+C to stop)\n");

  // Sessions nothing has used for a while are stopped, as under `net up`.
  auto sweep = dorv_cli::net::spawn_session_sweep(*net);
  auto loop = rt::spawn("socks accept loop",
                        accept_loop(std::make_shared<tcp::acceptor>(std::move(listener)), net, "." + domain));
  auto ended = co_await (loop.join() || ctrl_c.wait());
  if (ended.index() == 1) print("\nstopping proxy.\n");
  loop.abort();
  sweep.abort();
  co_await dorv_cli::net::join_sessions(*net);
  co_return dorv::Ok{};
}

}  // namespace dorv::main
