#include "find_window.hpp"

#include "dorv/tray/find.hpp"

namespace dorv_tray::gtk {

namespace {

// The one script the page gets from outside: the page posts through `window.ipc.postMessage`,
// and WebKitGTK delivers messages only through a named handler, so this joins the two. It hands
// on texts only.
constexpr const char* kBridge =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (t) {"
    "window.webkit.messageHandlers.dorv.postMessage(String(t)); }}), writable: false, configurable: false});";

}  // namespace

bool find_navigation_allowed(std::string_view uri) { return uri.starts_with("about:") || uri.starts_with("data:"); }

dorv::Result<std::unique_ptr<FindWindow>> FindWindow::open(Post post) {
  std::unique_ptr<FindWindow> fw(new FindWindow(std::move(post)));
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w) return dorv::Error("GTK made no window").context("creating the Find device window");
  fw->window_ = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, "Find device");
  gtk_window_set_default_size(win, app::kFindWidth, app::kFindHeight);
  gtk_widget_set_size_request(w, app::kFindWidth, app::kFindHeight);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, FALSE);
  // Transparent where the page draws nothing (its rounded corners), where the screen can show it.
  gtk_widget_set_app_paintable(w, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
  g_signal_connect(w, "delete-event", G_CALLBACK(&FindWindow::on_delete), nullptr);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(&FindWindow::on_active), fw.get());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::dorv", G_CALLBACK(&FindWindow::on_message), fw.get());
  if (!webkit_user_content_manager_register_script_message_handler(ucm, "dorv")) {
    g_object_unref(ucm);
    gtk_widget_destroy(w);
    fw->window_ = nullptr;
    return dorv::Error("the page's message handler could not be registered").context("creating the webview");
  }
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);  // the view holds it
  if (!view) {
    gtk_widget_destroy(w);
    fw->window_ = nullptr;
    return dorv::Error("WebKit made no view").context("creating the webview");
  }
  fw->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* s = webkit_web_view_get_settings(fw->view_);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(fw->view_, &clear);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&FindWindow::on_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&FindWindow::on_create), nullptr);
  // No context menu: it would offer reloading and inspecting the page.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(w), view);
  gtk_widget_show(view);
  const auto html = app::find_page_html();
  webkit_web_view_load_html(fw->view_, std::string(html).c_str(), "about:blank");
  gtk_widget_realize(w);
  return fw;
}

FindWindow::~FindWindow() {
  if (window_) gtk_widget_destroy(window_);
}

void FindWindow::push(std::string_view data, bool reset) {
  const std::string script = app::push_page_script(data, reset);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void FindWindow::show() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(window_)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  if (mon) {
    // GDK gives monitors in logical pixels; the formula takes physical ones and the scale.
    GdkRectangle r;
    gdk_monitor_get_geometry(mon, &r);
    const double s = gdk_monitor_get_scale_factor(mon);
    const auto at = app::find_window_position(r.x * s, r.y * s, r.width * s, r.height * s, s);
    gtk_window_move(GTK_WINDOW(window_), int(at.x), int(at.y));
  }
  // Presenting maps and activates in one step; a separate show first made the window lose
  // the focus it had just been given, without a window manager.
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void FindWindow::hide() { gtk_widget_hide(window_); }

bool FindWindow::visible() const { return gtk_widget_get_visible(window_); }

void FindWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!v || !jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  if (!text) return;
  std::string copy(text);
  g_free(text);
  static_cast<FindWindow*>(self)->post_(std::move(copy));
}

gboolean FindWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri || !find_navigation_allowed(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* FindWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void FindWindow::on_active(GObject* w, GParamSpec*, gpointer) {
  // Another window became active: the panel goes. Focus moving into the web view inside it is
  // no change of the top-level window's activity.
  if (gtk_widget_get_visible(GTK_WIDGET(w)) && !gtk_window_is_active(GTK_WINDOW(w))) gtk_widget_hide(GTK_WIDGET(w));
}

gboolean FindWindow::on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  return TRUE;  // never destroyed while the tray runs
}

}  // namespace dorv_tray::gtk
