// dorv-tray: the status menu in the notification area. GTK's main loop runs every reaction on the
// main thread; the poller and the self-update post their results to it through `Proxy`. The
// indicator speaks StatusNotifier (the GTK status icon takes its place where no watcher runs).
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "dorv/common/log.hpp"
#include "dorv/common/text.hpp"
#include "dorv/platform/child.hpp"
#include "dorv/platform/paths.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/tray/app.hpp"
#include "dorv/tray/find.hpp"
#include "dorv/tray/icons.hpp"
#include "dorv/tray/live_sources.hpp"
#include "dorv/tray/system_host.hpp"
#include "dorv/tray/selfupdate.hpp"
#include "find_window.hpp"

namespace app = dorv_tray::app;
namespace icons = dorv_tray::menu_icons;
namespace plat = dorv::platform;

namespace {

constexpr std::string_view kTarget = "dorv_tray::app";

// Posts events to the main loop from any thread; false once the loop has gone.
class Proxy {
 public:
  using Handler = std::function<void(app::TrayEvent)>;
  // Not guarded by the mutex: set it on the main thread before the loop runs, since drain reads it
  // there.
  void set_handler(Handler h) { handler_ = std::move(h); }
  bool post(app::TrayEvent ev) {
    if (!alive_) return false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(ev));
    }
    // g_idle_add may be called from any thread and has drain run on the main loop. Each post adds
    // one call, but a drain empties the whole queue: after two quick posts the first call handles
    // both events and the second finds nothing.
    g_idle_add(&Proxy::drain, this);
    return true;
  }
  void close() { alive_ = false; }

 private:
  static gboolean drain(gpointer self) {
    auto* p = static_cast<Proxy*>(self);
    for (;;) {
      std::optional<app::TrayEvent> ev;
      {
        // Held only while one event is taken out, so the handler runs unlocked and may itself post
        // without a deadlock. An event it posts is picked up by this same loop.
        std::lock_guard lock(p->mu_);
        if (p->queue_.empty()) break;
        ev = std::move(p->queue_.front());
        p->queue_.pop_front();
      }
      // Events still queued after close() are taken out and dropped.
      if (p->alive_ && p->handler_) p->handler_(std::move(*ev));
    }
    return G_SOURCE_REMOVE;
  }
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::deque<app::TrayEvent> queue_;
  Handler handler_;
};

// The caller owns the result. g_bytes_new copies the pixels and the pixbuf keeps its own reference
// to that copy, so `img` need not outlive it. A row is four bytes a pixel without padding: 16
// pixels wide makes 64 bytes.
GdkPixbuf* pixbuf_of(const icons::Rgba& img) {
  auto* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  auto* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                       int(img.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// Serves both as the file name written at start and as the icon name given to the indicator, so
// the two agree. Connected with problems gives "dorv-disc-notch", off without any "dorv-ring".
std::string state_icon_name(bool up, bool problems) {
  return std::string("dorv-") + (up ? "disc" : "ring") + (problems ? "-notch" : "");
}

class GtkHost : public app::SystemHost {
 public:
  GtkHost(Proxy& proxy, std::filesystem::path icon_dir, std::filesystem::path log)
      : SystemHost(std::move(log)), proxy_(proxy), icon_dir_(std::move(icon_dir)) {
    menu_icons_ = icons::build_menu_icons();
    // All four state icons are on disk before the indicator is created, because it is given only a
    // folder and a name to look up there. A failed save is not reported.
    for (bool up : {false, true})
      for (bool problems : {false, true}) {
        GdkPixbuf* pb = pixbuf_of(icons::state_icon(up, problems));
        auto path = icon_dir_ / (state_icon_name(up, problems) + ".png");
        gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pb);
      }
    indicator_ = app_indicator_new_with_path("dorv-tray", state_icon_name(false, false).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The timer keeps this pointer, so the host must live as long as the main loop runs.
    g_timeout_add_seconds(5, &GtkHost::reap, this);
  }

  void set_icon(bool up, bool problems) override {
    app_indicator_set_icon_full(indicator_, state_icon_name(up, problems).c_str(), up ? "dorv connected" : "dorv off");
  }
  // An indicator has no tooltip of its own: its title is what the panels show on hover.
  void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  // Builds a whole new menu each time. The indicator takes the reference to it and lets go of the
  // one before, so nothing is freed here.
  void set_menu(const app::Menu& menu) override {
    GtkWidget* m = gtk_menu_new();
    GtkWidget* status = nullptr;
    fill(GTK_MENU_SHELL(m), menu.items, &status);
    gtk_widget_show_all(m);
    app_indicator_set_menu(indicator_, GTK_MENU(m));
    // No left-click activation reaches an indicator; its secondary activation (middle click)
    // takes the role of the icon click and activates the title item.
    if (status) app_indicator_set_secondary_activate_target(indicator_, status);
  }
  void notify(const std::string& message) override {
    // The summary is plain text; the body is read as markup by many servers, so it is escaped.
    NotifyNotification* n = notify_notification_new("dorv", app::markup_escape(message).c_str(), nullptr);
    notify_notification_show(n, nullptr);
    g_object_unref(n);
  }
  void open_url(const std::string& url) override {
    // Never through a shell: the URL is one argument of xdg-open.
    plat::SpawnSpec s;
    s.argv = {"xdg-open", url};
    s.log_file = log_file();
    // The child is kept so that reap can collect its exit status later; a failed start is dropped
    // without a message.
    if (auto c = plat::spawn_child(s); c.ok()) loose_.push_back(std::move(c).value());
  }
  void copy_to_clipboard(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), int(text.size()));
  }
  // The Find device window: created on first use, then only shown and hidden.
  void show_find_window(app::AppState& st) override {
    if (!find_) {
      // The page's text is posted and not handled on the spot, so the reaction runs later from the
      // main loop and not inside WebKit's signal. If opening fails, find_ stays empty and the next
      // request tries again.
      auto w = dorv_tray::gtk::FindWindow::open([this](std::string text) { proxy_.post(app::PageEvent{std::move(text)}); });
      if (!w.ok()) {
        const std::string why = w.error().joined(": ");
        dorv::log::event(dorv::log::Level::warn, kTarget, "find device: " + why);
        notify("couldn't open Find device: " + why);
        return;
      }
      find_ = std::move(w).value();
    }
    // The data goes to the page before the window is presented, with the reset flag set; a refresh
    // of a window already open passes false.
    find_->push(app::page_data_json(st, *this), true);
    find_->show();
  }
  void refresh_find_window(app::AppState& st) override {
    // A hidden window can be skipped, since showing it pushes the current data anyway.
    if (find_ && find_->visible()) find_->push(app::page_data_json(st, *this), false);
  }
  void hide_find_window() override {
    if (find_) find_->hide();
  }
  // Returns once the thread has started, not when the update is done: success and failure both
  // arrive later as an UpdateFinished event. The error returned here means only that no thread
  // could be created.
  dorv::Result<void> start_update_thread() override {
    try {
      std::thread t([this] {
        plat::name_this_thread("dorv-tray-update");
        auto r = dorv_tray::selfupdate::run_update(plat::current_exe());
        if (r.ok()) proxy_.post(app::UpdateFinished{std::move(r).value()});
        else proxy_.post(app::UpdateFinished{r.error().joined(": ")});
      });
      t.detach();
    } catch (const std::system_error& e) {
      return dorv::Error(e.what());
    }
    return dorv::Ok{};
  }

 private:
  static gboolean reap(gpointer self) {
    auto& loose = static_cast<GtkHost*>(self)->loose_;
    // try_wait does not block: a child that has ended yields a value and is removed, one still
    // running stays for the next round.
    std::erase_if(loose, [](plat::Child& c) { return c.try_wait().has_value(); });
    return G_SOURCE_CONTINUE;
  }

  GdkPixbuf* menu_icon(app::MenuIcon i) {
    const icons::Rgba* img = nullptr;
    // Each MenuIcon value needs a case here, as `img` is dereferenced right after the switch.
    switch (i) {
      case app::MenuIcon::On: img = &menu_icons_.on; break;
      case app::MenuIcon::Off: img = &menu_icons_.off; break;
      case app::MenuIcon::Problem: img = &menu_icons_.problem; break;
      case app::MenuIcon::Attention: img = &menu_icons_.attention; break;
      case app::MenuIcon::Update: img = &menu_icons_.update; break;
      case app::MenuIcon::Account: img = &menu_icons_.account; break;
    }
    GdkPixbuf* full = pixbuf_of(*img);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    // The caller owns this scaled copy and has to release it.
    return small;
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "dorv-id"));
    // Activations that arrive while a menu is being filled are not the user's and are ignored.
    if (!id || host->building_) return;
    // The title item is also the secondary-activation target: choosing it counts as a click.
    if (std::string_view(id) == "status") host->proxy_.post(app::IconClick{});
    else host->proxy_.post(app::MenuEvent{id});
  }

  // Appends the items in order and calls itself for submenus. `status` is passed down through
  // every level, so the item with the id "status" is found wherever it sits.
  void fill(GtkMenuShell* shell, const std::vector<app::MenuItem>& items, GtkWidget** status) {
    building_ = true;
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case app::MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
        case app::MenuItem::Kind::Check:
          w = gtk_check_menu_item_new_with_label(it.text.c_str());
          // GTK emits "activate" when this changes the tick; the handler is connected only further
          // down, so the initial state posts no event.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          break;
        case app::MenuItem::Kind::Plain:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          if (it.accelerator) {
            guint key = 0;
            GdkModifierType mods{};
            std::string accel = *it.accelerator;
            // GTK's parser wants modifiers in angle brackets: "Ctrl+Q" loses its first five
            // characters and becomes "<Control>Q".
            if (accel.starts_with("Ctrl+")) accel = "<Control>" + accel.substr(5);
            gtk_accelerator_parse(accel.c_str(), &key, &mods);
            // This only draws the shortcut beside the text; it binds no key.
            if (GTK_IS_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))))
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
          }
          break;
        case app::MenuItem::Kind::Icon:
        case app::MenuItem::Kind::Submenu: {
          if (it.icon) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            w = gtk_image_menu_item_new_with_label(it.text.c_str());
            // The image widget takes a reference of its own, so this one is released once the
            // image is set.
            GdkPixbuf* pb = menu_icon(*it.icon);
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), gtk_image_new_from_pixbuf(pb));
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(pb);
          } else {
            w = gtk_menu_item_new_with_label(it.text.c_str());
          }
          if (it.kind == app::MenuItem::Kind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            fill(GTK_MENU_SHELL(sub), it.items(), status);
            // The nested call cleared the flag on its way out, while this level still has items to
            // add.
            building_ = true;
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
          }
          break;
        }
      }
      if (it.kind != app::MenuItem::Kind::Separator) {
        gtk_widget_set_sensitive(w, it.enabled);
        // The widget owns a copy of the id and frees it with itself, so a click does not depend on
        // the Menu it was built from.
        g_object_set_data_full(G_OBJECT(w), "dorv-id", g_strdup(it.id.c_str()), g_free);
        // A submenu's own item gets no handler, so opening it posts nothing.
        if (it.kind != app::MenuItem::Kind::Submenu) g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
        if (it.id == "status") *status = w;
      }
      gtk_menu_shell_append(shell, w);
    }
    building_ = false;
  }

  Proxy& proxy_;
  std::filesystem::path icon_dir_;
  icons::MenuIcons menu_icons_;
  AppIndicator* indicator_ = nullptr;
  // Programs started by open_url, held until reap sees that they have ended.
  std::vector<plat::Child> loose_;
  std::unique_ptr<dorv_tray::gtk::FindWindow> find_;
  bool building_ = false;
};

std::filesystem::path config_path() {
  // Without a config home the path becomes ./dorv/config.json, relative to the folder the tray was
  // started in.
  std::filesystem::path root = plat::config_home().value_or(".");
  return root / "dorv" / "config.json";
}

}  // namespace

int main(int argc, char** argv) {
  const auto cfg = config_path();
  std::error_code ec;
  std::filesystem::create_directories(cfg.parent_path(), ec);
  const auto log = app::log_path(cfg);

  static app::TrayLogOutput output(log);
  const char* filter = std::getenv("DORV_LOG");
  // An unset DORV_LOG, or one that is not valid UTF-8, means "info"; a text the parser refuses
  // falls back to "info" below.
  auto parsed = filter && dorv::text::is_valid_utf8(filter) ? dorv::log::Filter::parse(filter)
                                                                 : dorv::log::Filter::parse("info");
  dorv::log::install(parsed.ok() ? std::move(parsed).value() : dorv::log::Filter::parse_lenient("info"), &output);

  // One tray per user: the lock on tray.pid lasts as long as this process, so a number left in
  // the file by a tray that has gone (and perhaps reused by another program) never stops a start.
  bool busy = false;
  auto lock = plat::FileLock::acquire(app::tray_file(cfg, "tray.pid"), busy);
  // Only a lock held by another tray ends the start. When the lock fails for a different reason
  // the tray runs on without it and writes no pid.
  if (!lock.ok() && busy) {
    dorv::log::event(dorv::log::Level::info, kTarget, "another dorv tray is running; exiting");
    return 0;
  }
  if (lock.ok()) (void)lock->write(std::to_string(dorv::platform::own_process_id()));
  dorv::log::event(dorv::log::Level::info, kTarget, "dorv tray started",
                   {{"version", std::string(app::kVersion)}, {"pid", std::to_string(dorv::platform::own_process_id())}});

  // Having no display ends with status 0, like finding another tray, whereas a poller that cannot
  // start gives 1.
  if (!gtk_init_check(&argc, &argv)) {
    dorv::log::event(dorv::log::Level::error, kTarget, "tray icon: cannot open the display");
    return 0;
  }
  notify_init("dorv");

  // The icons go to the user's runtime folder, or beside the configuration when there is none.
  std::filesystem::path icon_dir = plat::runtime_dir() ? std::filesystem::path(*plat::runtime_dir()) : cfg.parent_path();
  icon_dir /= "dorv-tray-icons";
  std::filesystem::create_directories(icon_dir, ec);
  std::filesystem::permissions(icon_dir, std::filesystem::perms::owner_all, ec);

  // The poller and update threads are never joined and may post until the process ends, so the
  // proxy outlives main.
  Proxy& proxy = *new Proxy;
  GtkHost host(proxy, icon_dir, log);
  app::AppState st;
  st.config_path = cfg;
  st.autostart_path = std::filesystem::path(plat::config_home().value_or(".")) / "autostart" / "dorv-tray.desktop";
  st.poller_tx = std::make_shared<app::CommandQueue>();

  app::LiveOptions lo;
  lo.config_path = cfg;
  auto sources = std::make_shared<app::LiveSources>(lo);
  // The poller may post as soon as it starts. Its snapshots wait in the proxy's queue until the
  // main loop runs, and by then the settings are loaded and the handler is set.
  if (auto r = app::start_poller_thread(sources, st.poller_tx, [&proxy](app::Snapshot s) {
        return proxy.post(app::SnapshotEvent{std::move(s)});
      });
      !r.ok()) {
    dorv::log::event(dorv::log::Level::error, kTarget, r.error().joined(": "));
    return 1;
  }
  st.settings = app::load_settings(cfg);
  st.last_active = app::Clock::now();

  // The handler refers to `st` and `host`, which are locals of main; it must not run once they are
  // gone, and closing the proxy after the loop sees to that.
  proxy.set_handler([&](app::TrayEvent ev) {
    if (app::handle_event(st, host, ev)) gtk_main_quit();
  });
  app::on_loop_start(st, host);
  // Ending the session, or the console's self-update replacing this program, ends the loop the
  // same way as "Quit": the network this tray started is stopped on the way out.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      // GLib calls this from the main loop and not inside the signal handler, so GTK functions may
      // be used here.
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  gtk_main();
  // Closed before the shutdown work, so that threads still running have their posts refused
  // instead of queued for a loop that has ended.
  proxy.close();
  app::on_loop_end(st, host);
  notify_uninit();
  return 0;
}
