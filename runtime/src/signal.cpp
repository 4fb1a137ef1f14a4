#include "dorv/runtime/signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace dorv::rt {

boost::asio::awaitable<void> ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace dorv::rt
