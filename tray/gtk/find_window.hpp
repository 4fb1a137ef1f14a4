// The Find device window on GTK 3 and WebKitGTK: an undecorated, transparent panel kept above
// other windows, holding a web view that shows the built-in page and nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_tray::gtk {

// Whether the web view may go to `uri`: only the page's own "about:" and "data:" documents.
bool find_navigation_allowed(std::string_view uri);

class FindWindow {
 public:
  // `post` receives each text the page posts, on the main thread; it only queues an event.
  using Post = std::function<void(std::string)>;
  static dorv::Result<std::unique_ptr<FindWindow>> open(Post post);
  ~FindWindow();
  FindWindow(const FindWindow&) = delete;
  FindWindow& operator=(const FindWindow&) = delete;

  // Runs `window.dorv.setData(data, reset)` in the page; its completion and errors are ignored.
  void push(std::string_view data, bool reset);
  // Places the window on the monitor that holds it (the formula of `find_window_position`),
  // shows it, brings it to the front and gives the page the keyboard focus.
  void show();
  void hide();
  bool visible() const;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  explicit FindWindow(Post post) : post_(std::move(post)) {}
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_active(GObject* w, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer);

  Post post_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace dorv_tray::gtk
