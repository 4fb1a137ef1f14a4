// `ping`: sets a session up as far as the device's answer and identity check, then measures round
// trips with relay ping frames, one after another, and prints each and a summary.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"
#include "main/prepare_session.hpp"

namespace dorv::main {

inline constexpr std::chrono::seconds kPingAnswerWait{5};

// The summary line after the pings ("no replies (…)" when none was answered).
std::string ping_summary(std::uint32_t sent, std::vector<double> rtts_ms);

boost::asio::awaitable<dorv::Result<void>> ping_session(PreparedSession prepared, std::string device,
                                                        std::uint32_t count, std::chrono::milliseconds pause);

}  // namespace dorv::main
