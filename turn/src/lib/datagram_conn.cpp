#include "dorv/turn/datagram_conn.hpp"

#include <boost/asio/error.hpp>

#include <string>

namespace dorv_turn {

dorv::Error io_error(std::error_code ec, std::string_view what) {
  std::string_view kind = kIoError;
  if (ec == std::errc::connection_refused) kind = kConnRefused;
  else if (ec == std::errc::connection_reset) kind = kConnReset;
  std::string text = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return dorv::Error(std::move(text), std::string(kind));
}

dorv::Error io_error(std::string message, std::string_view kind) {
  return dorv::Error(std::move(message), std::string(kind));
}

bool is_transient_recv_error(const dorv::Error& e) { return e.has_kind(kConnRefused) || e.has_kind(kConnReset); }

}  // namespace dorv_turn
