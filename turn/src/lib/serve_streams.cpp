#include "dorv/turn/serve_streams.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dorv/common/log.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/quic.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::optional<dorv::Error>> serve_quic_streams(PunchOrRelayResult path,
                                         std::shared_ptr<dorv::rt::Channel<LocalStreamPtr>> local_streams,
                                         std::string service, std::shared_ptr<DataPlane> dp,
                                         std::optional<ReporterParts> parts) {
  auto conn = path.connection;
  set_current_path(*dp, conn, path.endpoint);
  std::optional<dorv::rt::Task<void>> ticker;
  if (parts) {
    auto reporter = std::make_shared<StatsReporter>();
    reporter->sid = std::move(parts->sid);
    reporter->conn_id = parts->conn_id;
    reporter->sink = std::move(parts->sink);
    reporter->connection = conn;
    reporter->traffic = path.traffic ? path.traffic : dp->traffic;
    replace_shared_handle(*dp, reporter);
    ticker.emplace(dorv::rt::spawn("stats ticker", stats_ticker(reporter)));
  }
  std::optional<dorv::Error> closed;
  auto preamble = std::make_shared<const std::vector<std::uint8_t>>(quic::stream_preamble(path.secret, service));
  for (;;) {
    auto next = co_await (local_streams->recv() || conn->wait_closed());
    if (next.index() == 1) {
      closed = conn->close_error().value_or(dorv::Error("closed"));
      dorv::log::event(dorv::log::Level::info, "dorv_turn", "operator: QUIC connection closed: " + closed->joined());
      break;
    }
    auto local = std::get<0>(std::move(next));
    if (!local) break;
    OpenStreamGuard guard(dp);
    // The pump and its local connection go to a home of their own where the stream can move: its
    // socket calls then run beside the connection's packet work on the endpoint's thread instead
    // of in turn with it, and the two threads hand each other whole buffers.
    std::optional<boost::asio::any_io_executor> home;
    if (auto* rt = dorv::rt::Runtime::current()) home = rt->next_home_besides(conn->endpoint()->executor());
    LocalStreamPtr moved = home ? (*local)->moved_to(*home) : nullptr;
    auto pump = [&](LocalStreamPtr s) { return quic::stream_pump(conn, preamble, std::move(s), std::move(guard)); };
    auto t = moved ? dorv::rt::spawn_on(*home, "quic stream", pump(std::move(moved)))
                   : dorv::rt::spawn("quic stream", pump(std::move(*local)));
    (void)t;
  }
  if (ticker) ticker->abort();
  finish_stats(*dp);
  co_return closed;
}

}  // namespace dorv_turn
