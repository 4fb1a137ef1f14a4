// The commands that use the virtual network's shared state without a network adapter: `net ip`,
// which gives a device its virtual address, and `proxy`, the local SOCKS5 proxy whose clients reach
// device services through the device connector; and the two that talk to a running `net up`
// through its control socket: `net status` and `net down`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "dorv/nethelper/client.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/signal.hpp"
#include "dorv/runtime/task.hpp"
#include "main/handlers.hpp"
#include "net/net_state.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"
#include "netctl/status_text.hpp"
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

// One exchange with the running network of this configuration path, off the command's thread: the
// client waits on its socket (a bounded wait).
asio::awaitable<dorv::Result<dorv_cli::netctl::Response>> control_request(const Paths& paths,
                                                                         dorv_cli::netctl::Request req) {
  const std::string pipe = dorv_cli::netctl::pipe_name(paths.config_path.string());
  // GCC 12 mishandles a closure passed to a coroutine as a temporary: it is named first.
  auto job = [pipe, req] { return dorv_cli::netctl::request(pipe, req); };
  auto r = co_await rt::run_blocking("control pipe request", std::move(job));
  co_return r;
}

// Where `net status` finds no network: is the helper there to bring one up?
void report_helper() {
  namespace nh = dorv_cli::nethelper;
  std::string line;
  if (!nh::pipe_exists()) {
    line = "helper: not installed — `dorv net install`, or `dorv net up` from an elevated shell";
  } else if (auto v = nh::hello_helper(); v.ok()) {
    line = "helper: installed (v" + *v + ") — `dorv net up` needs no elevation";
  } else {
    line = "helper: installed but not answering (" + v.error().joined() + ")";
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Task<> run_net_status(const Paths& paths) {
  namespace ctl = dorv_cli::netctl;
  ctl::Request status{ctl::Request::Status{}};  // named first: g++ 12 and temporaries in co_await
  auto reply = co_await control_request(paths, std::move(status));
  if (!reply) {
    auto job = [] { report_helper(); };
    (void)co_await rt::run_blocking("helper report", std::move(job));
    co_return std::move(reply).error();
  }
  if (auto* st = std::get_if<ctl::Response::Status>(&reply->value)) print(ctl::status_text(*st));
  if (auto* e = std::get_if<ctl::Response::Err>(&reply->value)) co_return dorv::Error(e->message);
  co_return dorv::Ok{};
}

Task<> run_net_down(const Paths& paths) {
  namespace ctl = dorv_cli::netctl;
  ctl::Request down{ctl::Request::Down{}};
  DORV_CO_TRY_AS(ctl::Response reply, co_await control_request(paths, std::move(down)));
  if (std::holds_alternative<ctl::Response::Ok>(reply.value)) print("dorv net is coming down.\n");
  if (auto* e = std::get_if<ctl::Response::Err>(&reply.value)) co_return dorv::Error(e->message);
  co_return dorv::Ok{};
}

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
