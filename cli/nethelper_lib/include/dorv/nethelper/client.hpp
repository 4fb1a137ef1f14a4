// The blocking hello client of the network helper: is it running, and which version is it.
// Self-contained so that any thread may call it (the console program and the tray's poller).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "dorv/common/error.hpp"

namespace dorv_cli::nethelper {

inline constexpr int kOpenAttempts = 40;
inline constexpr std::chrono::milliseconds kBusyPause{25};
// How long the client waits for the reply once its request is written. A helper that accepts and
// never answers must not hang its callers (the tray asks every few seconds).
inline constexpr std::chrono::milliseconds kReplyWait{5000};

struct HelloOptions {
  std::filesystem::path socket;             // empty: the helper's own socket
  std::chrono::milliseconds reply_wait = kReplyWait;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
};

// Says hello on the helper's socket; returns the helper's version text.
dorv::Result<std::string> hello_helper();
dorv::Result<std::string> hello_helper(const HelloOptions& options);

// The helper's socket exists (a helper is installed and has started at least once).
bool pipe_exists();

}  // namespace dorv_cli::nethelper
