/*
 * Suspends a coroutine until SIGINT arrives, either through a signal set made for a single wait or
 * through one registered ahead and kept across waits.
 */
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

struct CtrlCWatch::Impl {
  // Registering here, before wait() is called, lets Asio queue a SIGINT that arrives in between,
  // so the next wait completes at once.
  explicit Impl(const boost::asio::any_io_executor& ex) : signals(ex, SIGINT) {}
  boost::asio::signal_set signals;
};

CtrlCWatch::CtrlCWatch(const boost::asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
CtrlCWatch::~CtrlCWatch() = default;
CtrlCWatch::CtrlCWatch(CtrlCWatch&&) noexcept = default;
CtrlCWatch& CtrlCWatch::operator=(CtrlCWatch&&) noexcept = default;

boost::asio::awaitable<void> CtrlCWatch::wait() {
  co_await impl_->signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace dorv::rt
