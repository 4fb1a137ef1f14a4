/*
 * Replaces the running program, and on request the tray app beside it, with a release proven by
 * signed metadata. `run` holds a lock file while it lists the installed files, verifies the
 * release against the root key and the stored floors, and pairs each outdated file with its signed
 * artifact. All downloads are checked in memory before `replace_item` swaps the first file by
 * renames within its own folder. A failure on the program itself ends the run, while a tray that
 * cannot be written or swapped is skipped or recorded. Running trays are noted before the swap, so
 * that just those are restarted after it.
 */
#include "selfupdate/selfupdate.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "dorv/http/http_client.hpp"
#include "dorv/update/chain.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/update/keys.hpp"
#include "update/update_fetch.hpp"
#include "dorv/update/version.hpp"

namespace dorv_cli::selfupdate {

namespace {

// This program's own version.
constexpr std::string_view kVersion = DORV_VERSION;

// Flushed at once so that a progress line shows before the slow step it announces.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The kind travels with the error: `run` looks for kRefused after a failed replacement and then
// stops, even when the item was only the tray.
dorv::Error refused(std::string message) { return dorv::Error(std::move(message), kRefused); }
dorv::Error not_applicable(std::string message) { return dorv::Error(std::move(message), kNotApplicable); }

// 8 lower-case hexadecimal digits of a random 32-bit value, drawn anew for every name.
std::string random_suffix() {
  // Seeded once per thread. The zero padding matters because `is_leftover_name` expects exactly
  // eight digits: the value 42 gives "0000002a", which with the closing zero byte fills the
  // nine-byte buffer.
  thread_local std::mt19937 gen{std::random_device{}()};
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(gen()));
  return buf;
}

std::string debug_text(std::string_view s) {
  std::string out;
  dorv::json::detail::debug_string_value(out, s);
  return out;
}

// Accepts printable ASCII without spaces, after a lower-case scheme. The cast is needed because a
// plain char may be signed, which would turn bytes from 128 up into negative numbers. Plain http
// passes too; what it delivers still has to match the signed artifact.
bool usable_url(std::string_view url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

// Binary mode keeps the bytes exact, since translated line ends would change the digest. An empty
// file gives an empty string; none means it could not be opened or read.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A bare file name has an empty parent path, which stands for the current folder.
fs::path folder_of(const fs::path& path) {
  fs::path f = path.parent_path();
  return f.empty() ? fs::path(".") : f;
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

dorv::Error fs_error(const std::error_code& ec) { return dorv::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"); }

// Sub-steps 1 to 5 of replacing one item: stage, check again, move aside, put in place, clean.
dorv::Result<void> replace_item(const UpdateWork& w, const std::string& bytes, const std::vector<std::string>& keys,
                                const std::string& release_version) {
  const fs::path& path = w.item.path;
  const std::string name = path.filename().empty() ? std::string("dorv") : path.filename().string();
  const fs::path folder = folder_of(path);
  // Staged in the target's own folder, so that the final rename stays on one file system and does
  // not become a copy. The name has a form that `is_leftover_name` knows, so a later run clears it
  // if this one is cut short.
  const fs::path staged = folder / ("." + name + ".new-" + random_suffix());

  auto attempt = [&]() -> dorv::Result<void> {
    // "create new": fails when the name exists.
    DORV_TRY(dorv::platform::create_new_file(staged, bytes, 0755).context("create " + staged.string()));

    // Verifies what is really on disk, not the buffer that was checked after the download. A
    // staged file that cannot be read back counts as a bad artifact.
    auto back = read_whole(staged);
    auto check = back ? dorv_update::verify_artifact(w.artifact, *back, keys)
                      : dorv_update::Check(dorv_update::VerifyError::bad_artifact());
    if (!check) return refused(name + ": the download does not match the signed release (" + check.error().message() + ")");

    std::error_code ec;
    std::optional<fs::path> old;
    // `symlink_status` looks at the entry itself, so even a dangling link is moved aside as it is.
    // When nothing is there, the new file simply takes the name.
    if (fs::exists(fs::symlink_status(path, ec))) {
      fs::path aside = path;
      aside += ".old-" + random_suffix();
      fs::rename(path, aside, ec);
      if (ec) return fs_error(ec).context("move the old " + path.string() + " aside");
      old = aside;
    }
    fs::rename(staged, path, ec);
    if (ec) {
      // With the old file moved aside, a failure here leaves the path empty, so the old file is
      // moved back. The error is built first because that rename overwrites `ec`.
      dorv::Error e = fs_error(ec).context("put the new " + path.string() + " in place");
      if (old) fs::rename(*old, path, ec);
      return e;
    }
    // A running program keeps its old file open; a file that cannot go now goes at the next run.
    if (old) fs::remove(*old, ec);
    out("dorv: updated " + path.string() + " to v" + release_version + "\n");
    return dorv::Ok{};
  };
  // The steps sit in a lambda so that every early return passes through this one cleanup of the
  // staged file. Its own `ec` keeps a failed removal from hiding the first error.
  auto r = attempt();
  if (!r) {
    std::error_code ec;
    fs::remove(staged, ec);
  }
  return r;
}

// The command line that repeats this run, for the "not writable" hint.
std::string repeat_hint(const fs::path& own, const std::vector<std::string>& args) {
  std::string line = quote_arg(own.empty() ? std::string("dorv") : own.string());
  for (const auto& a : args) line += " " + quote_arg(a);
  return "from an elevated prompt:  " + line;
}

// Creates a real file instead of reading permission bits, which say nothing about access lists or
// read-only mounts.
bool folder_writable(const fs::path& folder) {
  const fs::path probe = folder / (".dorv-write-probe-" + random_suffix());
  if (!dorv::platform::create_new_file(probe, {}, 0600).ok()) return false;
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

}  // namespace

// The first entry for a path wins and the order of adding is kept, which `run` relies on to handle
// the tray before the program. Paths are compared as written, so two spellings of one file count
// as two.
void plan_add(UpdatePlan& plan, PlanItem item) {
  for (const auto& p : plan)
    if (p.path == item.path) return;
  plan.push_back(std::move(item));
}

// Reads the whole file into memory. None means unreadable, in which case `run` skips its version
// and digest comparisons for the tray and goes on to the signed artifact.
std::optional<std::string> file_sha256(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  return dorv_update::sha256_hex(*bytes);
}

fs::path tray_exe_path([[maybe_unused]] ItemKind kind, const fs::path& path) { return path; }

// Compares the start of the process path, so a path with more text after the tray's also matches,
// such as the ".old-" name given to a file moved aside. Probe returns whether a process matched;
// Stop kills each match and returns true even when there was none.
bool run_tray_script(const fs::path& tray, TrayScript script) {
  const std::string prefix = tray.string();
  bool any = false;
  for (const auto& p : dorv::platform::processes_named(kTrayFileName)) {
    if (p.exe.compare(0, prefix.size(), prefix) != 0) continue;
    any = true;
    if (script == TrayScript::Stop) dorv::platform::kill_process(p.pid);
  }
  return script == TrayScript::Stop ? true : any;
}

// Has to be asked before the replacement, while the tray's file still has its usual name; `run`
// uses the answer afterwards to decide what to restart.
std::vector<fs::path> find_running_tray(const std::vector<UpdateWork>& work) {
  std::vector<fs::path> out;
  for (const auto& w : work) {
    if (w.item.kind != ItemKind::Tray) continue;
    const fs::path exe = tray_exe_path(w.item.kind, w.item.path);
    if (run_tray_script(exe, TrayScript::Probe)) out.push_back(exe);
  }
  return out;
}

dorv::Result<void> spawn_detached(const fs::path& program, const fs::path& folder) {
  return dorv::platform::spawn_detached(program, folder);
}

// A plain argument such as --self stays as it is, while one with a space, such as a b, becomes "a
// b". An empty argument becomes "" so that it does not vanish from the line.
std::string quote_arg(std::string_view arg) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("\\-_./:=+@%,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Prefix and length must both fit, since `remove_leftovers` deletes whatever matches. For the name
// dorv, "dorv.old-0000002a" matches with 9 + 8 = 17 characters; "dorv.old-backup" has 15 and is
// kept, and so is a tail with upper-case digits.
bool is_leftover_name(std::string_view entry, std::string_view name) {
  const std::string prefixes[] = {std::string(name) + ".old-", "." + std::string(name) + ".old-",
                                  "." + std::string(name) + ".new-"};
  for (const auto& p : prefixes) {
    if (entry.size() != p.size() + 8 || entry.compare(0, p.size(), p) != 0) continue;
    std::string_view tail = entry.substr(p.size());
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

// Call it only while holding the run's lock, because the staged file of a run in progress has a
// leftover name too. Removal errors go to a separate `rm`, so one stubborn file does not end the
// loop, which stops on `ec`.
void remove_leftovers(const fs::path& file) {
  if (file.filename().empty()) return;
  const std::string name = file.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(file), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_leftover_name(it->path().filename().string(), name)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// `options` is taken by value so that it lives in the coroutine across every await. A successful
// result can still list tray failures in `failures`.
boost::asio::awaitable<dorv::Result<Outcome>> run(Options options) {
  // 1. This program's own file.
  auto own_found = dorv::platform::own_program_path();
  if (!own_found) co_return std::move(own_found).error().context("locating this dorv");
  const fs::path own = *own_found;
  const fs::path program_folder = folder_of(own);

  // 2. One run at a time per configuration folder.
  std::error_code ec;
  // With an empty configuration folder nothing is created, and the lock path below is relative to
  // the current directory.
  if (!options.config_folder.empty()) {
    fs::create_directories(options.config_folder, ec);
    if (ec) co_return fs_error(ec).context("create " + options.config_folder.string());
  }
  const fs::path lock_path = options.config_folder / "self-update.lock";
  bool busy = false;
  auto lock = dorv::platform::FileLock::acquire(lock_path, busy);
  if (!lock) {
    if (busy) co_return dorv::Error("another `dorv upgrade --self` is running (lock " + lock_path.string() + ")");
    co_return std::move(lock).error().context("open " + lock_path.string());
  }

  // 3. Installs the platform installer made are updated by it.
  if (fs::exists(program_folder / kInstallerMarker, ec))
    co_return not_applicable("this dorv was installed by the Windows installer (" + program_folder.string() +
                             "): update it from the tray (Update dorv) or by running the latest dorv-setup-x64.exe from " +
                             std::string(kDownloadPage));

  // 4. Plan: the tray first, then this program.
  UpdatePlan plan;
  const fs::path tray_path = program_folder / kTrayFileName;
  if (options.include_tray && fs::exists(tray_path, ec)) {
    PlanItem tray;
    tray.path = tray_path;
    // No version is set for the tray, so its digest shows in step 13 whether it is already
    // current.
    tray.file_hash = file_sha256(tray_path);
    tray.kind = ItemKind::Tray;
    plan_add(plan, std::move(tray));
  }
  {
    PlanItem self;
    self.path = own;
    self.version = std::string(kVersion);
    self.is_self = true;
    self.kind = ItemKind::Program;
    plan_add(plan, std::move(self));
  }

  // 5. Only real files are replaced, never what a symbolic link points to.
  std::erase_if(plan, [](const PlanItem& item) {
    // This program's own entry stays whatever its status. Of the others, those whose status cannot
    // be read are dropped along with the links.
    if (item.is_self) return false;
    std::error_code lec;
    auto st = fs::symlink_status(item.path, lec);
    return lec || fs::is_symlink(st);
  });

  // 6. Leftovers of earlier runs.
  for (const auto& item : plan) remove_leftovers(item.path);

  // 7-10. Fetch, trust anchor, floors, verification.
  DORV_CO_TRY_AS(update::MetadataSet meta, co_await update::fetch_metadata(options.base_url));
  // The trimmed text is used for parsing the keys and for loading and saving the floors, so a
  // stray newline around the key makes no difference to any of them.
  const std::string anchor = [&] {
    std::string_view s = options.root_pubkey;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
  }();
  auto keys = dorv_update::parse_root_keys(anchor);
  if (!keys) co_return keys.error().to_error().context("invalid root public key");
  dorv_update::Floors floors = update::load_floors(options.floors_path, anchor);
  auto verified = dorv_update::verify_release(*keys, meta.root, meta.timestamp, meta.manifest, options.channel, floors);
  if (!verified) co_return refused("the update metadata failed verification: " + verified.error().message());
  // From here on only `release` is used, not the raw metadata: version, URLs, sizes and digests
  // come from the verified result. Artifacts are checked with its `release_keys`, not with the
  // root keys.
  const dorv_update::VerifiedRelease& release = *verified;

  // 11. The floors are kept before anything is downloaded.
  if (auto saved = update::save_floors(options.floors_path, anchor, release.floors); !saved)
    DORV_LOG_WARN("dorv_cli::selfupdate", "could not persist the update floors: {}", saved.error().joined());

  // 12. A withdrawn release is not installed.
  if (!release.installable)
    co_return refused("v" + release.version + " is withdrawn (yanked or below the signed minimum): nothing installed");

  // 13. The work.
  std::vector<std::string> notes;
  std::vector<UpdateWork> work;
  for (const auto& item : plan) {
    const std::string_view component = item.kind == ItemKind::Program ? kProgramComponent : kTrayComponent;
    // Stays null when the release lacks the component or has no build of it for this target.
    // Otherwise it points into `release`, which outlives the loop.
    const dorv_update::Artifact* artifact = nullptr;
    if (auto c = release.components.find(std::string(component)); c != release.components.end())
      if (auto t = c->second.find(std::string(kTarget)); t != c->second.end()) artifact = &t->second;

    // Only a strictly newer release counts: with 1.4.0 installed, 1.4.0 and 1.3.9 are skipped and
    // 1.5.0 goes on.
    if (item.version && !dorv_update::version_newer(release.version, *item.version)) continue;
    if (item.kind == ItemKind::Tray && item.file_hash) {
      // This program's version stands in for the tray's, so an older release never replaces it.
      // With equal versions the digest decides, which lets a stale tray be updated beside a
      // current program.
      if (dorv_update::version_newer(kVersion, release.version)) continue;
      if (artifact && artifact->sha256 && dorv_update::digest_text_equal(*artifact->sha256, *item.file_hash)) continue;
    }
    // Tested after the version checks, so a program that is already current gets no error just
    // because the release has no build for its target.
    if (!artifact) {
      const std::string message = "v" + release.version + " has no signed " + std::string(component) + " for " +
                                  std::string(kTarget);
      if (item.kind == ItemKind::Program) co_return not_applicable(message);
      notes.push_back(item.path.string() + ": skipped (" + message + ")");
      continue;
    }
    // The signed size later becomes the download limit, so zero cannot describe a usable file.
    if (!usable_url(artifact->url) || artifact->size == 0)
      co_return refused("v" + release.version + ": unusable " + std::string(component) + " entry " +
                        debug_text(artifact->url));
    work.push_back(UpdateWork{item, *artifact});
  }

  // 14.
  for (const auto& n : notes) out("dorv: " + n + "\n");
  Outcome outcome;
  outcome.release_version = release.version;
  // A tray skipped for want of an artifact is not work, so it alone does not clear `up_to_date`.
  if (work.empty()) co_return outcome;
  outcome.up_to_date = false;

  // 15. Write probes.
  std::vector<UpdateWork> writable;
  for (auto& w : work) {
    const fs::path folder = folder_of(w.item.path);
    if (folder_writable(folder)) {
      writable.push_back(std::move(w));
      continue;
    }
    const std::string hint = repeat_hint(own, options.args);
    // Probing comes before the downloads, so this ends the run with nothing fetched and nothing
    // replaced, even if the tray could have been written.
    if (w.item.is_self)
      co_return dorv::Error(folder.string() + " is not writable by you, so " + w.item.path.string() +
                            " can't be replaced here — run:  " + hint);
    out("dorv: " + w.item.path.string() + ": skipped (" + folder.string() + " is not writable by you — run:  " + hint +
        ")\n");
  }
  // This can leave the list empty, when only the tray needed an update and its folder is not
  // writable. The later loops then do nothing and the outcome still says not up to date.
  work = std::move(writable);

  // 16. The download client.
  dorv_http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(600);
  auto client_built = dorv_http::HttpClient::build(settings);
  if (!client_built) co_return std::move(client_built).error().context("http client");
  std::shared_ptr<dorv_http::HttpClient> client = *client_built;

  // 17. Trays that run now.
  const std::vector<fs::path> running = find_running_tray(work);

  // 18. Downloads, each URL once; all of them pass before anything is replaced.
  std::map<std::string, std::string> downloads;
  for (const auto& w : work) {
    const std::string& url = w.artifact.url;
    // Items sharing a URL share the bytes, checked here against the first item's artifact;
    // `replace_item` checks them again against each item's own.
    if (downloads.count(url)) continue;
    out("dorv: downloading " + url + "\n");
    dorv_http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.read_body = true;
    // The signed size is the whole allowance: not a byte more is read, whatever the file's size.
    request.body_limit = w.artifact.size;
    auto reply = co_await client->send(std::move(request));
    if (!reply) {
      dorv::Error e = std::move(reply).error();
      if (e.has_kind(dorv_http::kBodyTooLarge))
        co_return refused(url + " is larger than the signed size (" + std::to_string(w.artifact.size) + " bytes)");
      // A body that broke off is told from a request that failed outright by the start of the
      // message.
      if (e.message().rfind("error reading response body", 0) == 0) co_return std::move(e).context("download interrupted");
      co_return std::move(e).context("GET " + url);
    }
    // Other statuses are not errors in themselves; whatever body came with them must pass the
    // artifact check below.
    if (reply->status >= 400 && reply->status <= 599)
      co_return dorv::Error("HTTP status " + std::to_string(reply->status)).context("GET " + url);
    std::string body = std::move(reply->body);
    if (auto check = dorv_update::verify_artifact(w.artifact, body, release.release_keys); !check)
      co_return refused(url + ": not the signed release (" + check.error().message() + ")");
    downloads.emplace(url, std::move(body));
  }

  // 19. Replace, the tray before this program.
  for (const auto& w : work) {
    // The lookup cannot miss: the loop above either stored a body for each URL or ended the run.
    auto r = replace_item(w, downloads.at(w.artifact.url), release.release_keys, release.version);
    if (r) {
      outcome.replaced.push_back(w.item.path);
      continue;
    }
    dorv::Error e = std::move(r).error();
    // A refusal means the bytes on disk failed the signed check, so it stops the run even for the
    // tray. Other tray errors are recorded and the program still gets its turn.
    if (w.item.is_self || e.has_kind(kRefused)) {
      const std::string done =
          outcome.replaced.empty() ? "nothing was replaced" : "already replaced: " + join_paths(outcome.replaced);
      co_return std::move(e).context(w.item.path.string() + " was not updated (" + done + ")");
    }
    out("dorv: " + w.item.path.string() + ": NOT updated: " + e.joined() + "\n");
    outcome.failures.emplace_back(w.item.path, e.joined());
  }

  // 20. Restart the trays that ran and were replaced.
  for (const auto& w : work) {
    const fs::path exe = tray_exe_path(w.item.kind, w.item.path);
    if (std::find(running.begin(), running.end(), exe) == running.end()) continue;
    if (std::find(outcome.replaced.begin(), outcome.replaced.end(), w.item.path) == outcome.replaced.end()) continue;
    out("dorv: restarting the menu-bar app (" + exe.string() + ")\n");
    (void)run_tray_script(exe, TrayScript::Stop);
    // Gives the stopped process time to go before its successor starts. It blocks the whole
    // thread, not just this coroutine.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A failed start is only printed, since the file itself has already been replaced.
    if (auto started = spawn_detached(exe, folder_of(exe)); !started)
      out("dorv: start " + exe.string() + " yourself (" + started.error().message() + ")\n");
  }

  // 21. The lock goes with the run.
  lock->release();
  co_return outcome;
}

}  // namespace dorv_cli::selfupdate
