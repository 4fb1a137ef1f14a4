// `upgrade --self`: replaces this program, and the tray program installed beside it, with the
// latest signed release in place. Nothing is replaced before the metadata verified and every
// download passed its check; each file is checked again after it was written to disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/update/formats.hpp"

namespace dorv_cli::selfupdate {

namespace fs = std::filesystem;

// Error kinds put into the chain: the release or a file failed verification (or was withdrawn),
// and this install cannot take the signed self-update.
inline constexpr const char* kRefused = "Refused";
inline constexpr const char* kNotApplicable = "NotApplicable";

// The release files this program looks up in a manifest.
inline constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kProgramComponent = "dorv-cli";
inline constexpr std::string_view kTrayComponent = "dorv-tray";
inline constexpr std::string_view kTrayFileName = "dorv-tray";
// A file the platform installer leaves in the program folder of an install it made.
inline constexpr std::string_view kInstallerMarker = "unins000.exe";
inline constexpr std::string_view kDownloadPage = "https://get.dorv.io/windows";

enum class ItemKind { Program, Tray };

struct PlanItem {
  fs::path path;
  std::optional<std::string> version;    // this program's version
  std::optional<std::string> file_hash;  // the tray's SHA-256 (absent when unreadable)
  bool is_self = false;
  ItemKind kind = ItemKind::Program;
};
using UpdatePlan = std::vector<PlanItem>;

struct UpdateWork {
  PlanItem item;
  dorv_update::Artifact artifact;
};

struct Options {
  std::string base_url;
  std::string root_pubkey;
  std::string channel;
  bool include_tray = true;
  fs::path floors_path;    // update-floors.json
  fs::path config_folder;  // where self-update.lock lives
  std::vector<std::string> args;  // this run's arguments after the program name (for the hint)
};

struct Outcome {
  bool up_to_date = true;
  std::string release_version;
  std::vector<fs::path> replaced;
  std::vector<std::pair<fs::path, std::string>> failures;  // tray items not updated: path, error
};

boost::asio::awaitable<dorv::Result<Outcome>> run(Options options);

// ---- pieces of the run

// Appends `item` unless an item with an equal path is planned already.
void plan_add(UpdatePlan& plan, PlanItem item);
// Lower-case hex SHA-256 of the whole file; none when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path);
// The program file of a tray item.
fs::path tray_exe_path(ItemKind kind, const fs::path& path);

enum class TrayScript {
  Probe,  // is a tray started from this path running?
  Stop,   // end every tray started from this path
};
// Finds the processes named "dorv-tray" whose executable path begins with `tray`; Probe answers
// whether there is one, Stop ends them all (true when it ran).
bool run_tray_script(const fs::path& tray, TrayScript script);
// The tray paths among the work whose tray runs now.
std::vector<fs::path> find_running_tray(const std::vector<UpdateWork>& work);
// Starts the program without arguments in `folder`, detached, all standard handles on /dev/null.
dorv::Result<void> spawn_detached(const fs::path& program, const fs::path& folder);

// One argument of the "run this yourself" hint: kept as is when it is made only of safe
// characters, otherwise in double quotes with inner double quotes escaped.
std::string quote_arg(std::string_view arg);
// Whether `entry` is a leftover of an earlier run for the file `name`: "{name}.old-",
// ".{name}.old-" or ".{name}.new-" followed by exactly 8 lower-case hexadecimal digits.
bool is_leftover_name(std::string_view entry, std::string_view name);
// Removes the leftovers of `file` in its folder; failures are ignored.
void remove_leftovers(const fs::path& file);

}  // namespace dorv_cli::selfupdate
