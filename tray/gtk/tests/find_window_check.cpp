// The Find device window under a real X server (run inside `xvfb-run -s "-screen 0 1024x768x24"`
// with a private session bus): where it opens, what the page received, what reaches the tray
// from the page, the navigations it refuses and its hiding on focus loss.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../find_window.hpp"
#include "dorv/tray/find.hpp"

namespace {

// Drives one find window through a fixed sequence in `main`, tallying each expectation in `passed`
// and `failed`, which decide the exit status. GTK events and script callbacks are delivered while
// `pump_until` turns the main loop, so an asynchronous step is followed by a pump before its
// outcome is checked. Order matters: `posted` accumulates page messages across checks, and later
// checks rely on the page and focus state left by earlier ones.
int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  ++(ok ? passed : failed);
}

// Returns nothing on timeout, so callers test the condition again afterwards. A condition that
// already holds returns at once without processing any event.
void pump_until(double seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Keeps an idle wait from spinning a core.
    g_usleep(5000);
  }
}
// The condition never holds, so the full time passes; this suits checks that something does not
// happen, where there is no event to wait for.
void pump(double seconds) { pump_until(seconds, [] { return false; }); }

// Runs `script` in the page and returns its value as a text (none on an error).
std::optional<std::string> eval(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  } out;
  // Length -1 means a null-terminated script, and the null world name runs it in the page's own
  // world, where `window.ipc` and `window.dorv` are visible.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A script that throws yields no value, so `value` stays empty and a comparison with an
        // expected text fails.
        if (v) {
          gchar* s = jsc_value_to_string(v);
          o->value = s;
          g_free(s);
          g_object_unref(v);
        }
        if (err) g_error_free(err);
        // Set on failure too, so an error ends the wait early instead of using up the ten seconds.
        o->done = true;
      },
      &out);
  pump_until(10, [&] { return out.done; });
  return out.value;
}

// The name holds markup and an ampersand to tell text insertion from HTML parsing: parsed, its
// text content would read "web & co".
const char* kData =
    R"({"devices":[{"id":"d1","name":"<i>web</i> & co","host":"web.dorv.lan","online":true,"canOpen":true,)"
    R"("platform":"linux","detail":"Linux","tags":["prod"],"services":[{"name":"shell","kind":"ssh","port":22,)"
    R"("open":"SSH in Terminal  ·  shell 22","copy":"ssh web.dorv.lan -p 22"}]}],"pinned":[],"recent":[],"netUp":true})";

}  // namespace

int main(int argc, char** argv) {
  // Line buffering keeps finished results visible in a pipe even if a later step crashes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::puts("FAIL: no display");
    return 1;
  }
  std::vector<std::string> posted;
  // `posted` is declared before the window, so it outlives the callback that refers to it.
  auto made = dorv_tray::gtk::FindWindow::open([&](std::string t) { posted.push_back(std::move(t)); });
  if (!made.ok()) {
    std::printf("FAIL: %s\n", made.error().joined(": ").c_str());
    return 1;
  }
  auto fw = std::move(made).value();
  check(!fw->visible(), "created hidden");
  WebKitWebView* view = fw->view();
  fw->push(kData, true);  // before the page has loaded: ignored
  pump_until(20, [&] { return !webkit_web_view_is_loading(view); });
  fw->push(kData, true);
  fw->show();
  pump_until(5, [&] { return gtk_window_is_active(fw->window()); });
  pump(0.5);

  int x = 0, y = 0, w = 0, h = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(fw->window())), &x, &y);
  gtk_window_get_size(fw->window(), &w, &h);
  // Centring 600 in 1024 gives x = 212; a fifth of 768 is 153.6, which the integer cast cuts to
  // 153.
  const auto want = dorv_tray::app::find_window_position(0, 0, 1024, 768, 1);
  check(x == int(want.x) && y == int(want.y), "placed at " + std::to_string(x) + "," + std::to_string(y) + " (want " +
                                                  std::to_string(int(want.x)) + "," + std::to_string(int(want.y)) + ")");
  check(w == 600 && h == 440, "size " + std::to_string(w) + "x" + std::to_string(h));
  check(!gtk_window_get_decorated(fw->window()) && !gtk_window_get_resizable(fw->window()), "undecorated, fixed size");
  check(gtk_window_is_active(fw->window()), "active after showing");
  check(fw->visible(), "visible after showing");

  check(eval(view, "document.querySelector('#list .row .name').textContent") == "<i>web</i> & co",
        "the page shows the pushed device, its markup literally");
  check(eval(view, "document.activeElement.id") == "q", "the query field has the focus");

  // A message from the page reaches the tray as its text, and only texts pass.
  eval(view, "window.ipc.postMessage('{\"menu\":\"dev:web\",\"stay\":true}'); 1");
  pump_until(3, [&] { return !posted.empty(); });
  // Comparing the whole vector also catches a message delivered twice.
  check(posted == std::vector<std::string>{R"({"menu":"dev:web","stay":true})"}, "a page message arrives as posted");
  // Posts an object straight to the handler, bypassing `window.ipc`, after trying to overwrite
  // that bridge.
  eval(view, "window.ipc = null; window.webkit.messageHandlers.dorv.postMessage({a: 1}); 1");
  pump(0.5);
  check(posted.size() == 1, "a message that is not a text is dropped, and the bridge cannot be replaced");
  eval(view, "window.ipc.postMessage('{\"close\":true}'); 1");
  pump_until(3, [&] { return posted.size() == 2; });
  check(posted.size() == 2, "the bridge survives the page's attempt to replace it");

  // Navigation stays on the page; new windows are refused.
  eval(view, "location.href = 'http://127.0.0.1:9/elsewhere'; 1");
  pump(1.5);
  const char* uri = webkit_web_view_get_uri(view);
  // The address may be null, so it is tested before a string is built from it.
  check(uri && std::string(uri) == "about:blank", std::string("navigation refused (uri ") + (uri ? uri : "none") + ")");
  // `String` turns a refused window's null into "null", distinct from the empty result of a failed
  // script.
  check(eval(view, "String(window.open('http://127.0.0.1:9/'))") == "null", "window.open refused");
  check(eval(view, "typeof window.dorv.setData") == "function", "the page is still loaded");

  // Without this, a window that had already vanished would pass the hiding check below.
  check(fw->visible(), "still visible before another window is active");
  // Another window becoming active hides the panel.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  pump_until(5, [&] { return !fw->visible(); });
  check(!fw->visible(), "hidden when another window takes the focus");

  // Shown again: data reset, placed again.
  fw->push(kData, true);
  fw->show();
  pump_until(5, [&] { return gtk_window_is_active(fw->window()); });
  check(fw->visible(), "shown again");
  if (argc > 1) {
    pump(0.5);
    GdkWindow* root = gdk_get_default_root_window();
    // A failed capture only skips the screenshot and leaves the exit status alone.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1024, 768);
    if (shot) {
      gdk_pixbuf_save(shot, argv[1], "png", nullptr, nullptr);
      g_object_unref(shot);
      std::printf("screenshot: %s\n", argv[1]);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
