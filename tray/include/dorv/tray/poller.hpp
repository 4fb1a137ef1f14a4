// One round of the tray's poller: reads the machine's state through `PollSources` and turns it
// into a `Snapshot`. The thread, its one-second pause and the real sources live elsewhere; here
// are the rules: the order of the calls, the gates that space out the slow ones, the commands of
// the event loop and what each failure leaves in the snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/tray/snapshot.hpp"

namespace dorv_tray::app {

using Clock = std::chrono::steady_clock;

// What the event loop sends the poller: a 32-bit tag and a 32-bit process id (Watch only).
struct PollerCommand {
  enum class Tag : uint32_t { Unwatch = 0, Watch = 1, Refresh = 2 };
  Tag tag = Tag::Unwatch;
  uint32_t pid = 0;

  std::array<uint8_t, 8> encode() const;
  // None for a tag outside the three.
  static std::optional<PollerCommand> decode(const std::array<uint8_t, 8>& bytes);
  bool operator==(const PollerCommand&) const = default;
};

// The signed-in account as `config.json` holds it.
struct Account {
  std::string relay_url;
  std::string api_token;  // secret: never in a snapshot, a log or an error text
  std::optional<std::string> email;
  std::optional<std::string> org;
};

// Reads `config.json` (at most 1 MiB). Errors: "reading config at {} (run `dorv login` first)",
// "parsing config file".
dorv::Result<Account> load_account(const std::filesystem::path& config_path);

// What whoami tells about the account.
struct Me {
  std::optional<std::string> email;
  std::optional<std::string> org;   // the org's name
  std::optional<std::string> role;
  std::optional<std::string> plan;
};

// The poller's outside world. Every call returns within its own time limit.
class PollSources {
 public:
  virtual ~PollSources() = default;
  // `config.json` read and parsed; an error means signed out.
  virtual dorv::Result<Account> load_config() = 0;
  virtual dorv::Result<Me> whoami(const Account& account) = 0;
  // The running `net up`'s status; none when nothing answers with a status.
  virtual std::optional<NetSummary> net_status() = 0;
  // The helper pipe has an instance free within 1 ms.
  virtual bool helper_pipe_exists() = 0;
  // The hello exchange: the helper's version, or the error of the exchange.
  virtual dorv::Result<std::string> helper_hello() = 0;
  // The device step: the new sorted device list, or none when the list could not be fetched.
  virtual std::optional<std::vector<TrayDevice>> fetch_devices(const Account& account) = 0;
  // The version of a newer installable release; none when there is none or the check failed.
  virtual std::optional<std::string> newer_release() = 0;
  virtual bool pid_alive(uint32_t pid) = 0;
};

// The gates: a check is due when it never ran or its last one ended more than this long ago.
inline constexpr Clock::duration kWhoamiEvery = std::chrono::seconds(600);
inline constexpr Clock::duration kHelperEvery = std::chrono::seconds(5);
inline constexpr Clock::duration kDevicesEvery = std::chrono::seconds(60);
inline constexpr Clock::duration kUpdateEvery = std::chrono::seconds(21600);

// Strictly more than `every` since `last`: exactly `every` is not yet due.
bool due(const std::optional<Clock::time_point>& last, Clock::time_point now, Clock::duration every);

// Online devices first, then by name in byte order; equal keys keep their order.
void sort_devices(std::vector<TrayDevice>& devices);

class Poller {
 public:
  explicit Poller(PollSources& sources) : src_(sources) {}

  // One round: applies `commands` (oldest first), runs the due steps, and returns the snapshot.
  // `now` is read by the caller's clock before the round and after each step through `clock`.
  Snapshot round(const std::vector<PollerCommand>& commands, const std::function<Clock::time_point()>& clock);

 private:
  PollSources& src_;
  std::optional<Clock::time_point> last_whoami_, last_helper_, last_devices_, last_update_;
  std::optional<Me> me_;
  HelperState helper_;
  std::vector<TrayDevice> devices_;
  std::optional<std::string> update_;
  std::optional<uint32_t> watched_;
};

// The event loop's commands to the poller: any number of senders, one receiver, unbounded; a
// send never blocks.
class CommandQueue {
 public:
  void send(PollerCommand c);
  // Everything queued so far, oldest first, without waiting.
  std::vector<PollerCommand> drain();

 private:
  std::mutex mu_;
  std::deque<PollerCommand> queue_;
};

// The poller thread's body: rounds until `send` reports that the event loop has gone, with
// `pause` (one second in the tray) between them.
void poll_loop(Poller& poller, CommandQueue& commands, const std::function<bool(Snapshot)>& send,
               const std::function<void()>& pause, const std::function<Clock::time_point()>& clock);

}  // namespace dorv_tray::app
