#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/read_file.h"
#include "platform/bridge_script.h"
#include "platform/event_queue.h"
#include "platform/input_order.h"
#include "platform/reply.h"
#include "core/text.h"

namespace quarvell::platform {

namespace {

// Gives a mapped dialog the size `data` (a WindowSize) names and centres it
// over the window it belongs to.
gboolean fit_over_parent(GtkWidget* widget, GdkEvent*, gpointer data) {
  const auto* fit = static_cast<const WindowSize*>(data);
  GtkWindow* dialog = GTK_WINDOW(widget);
  gtk_window_resize(dialog, fit->width, fit->height);
  if (GtkWindow* parent = gtk_window_get_transient_for(dialog)) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(parent, &x, &y);
    gtk_window_get_size(parent, &width, &height);
    gtk_window_move(dialog, x + std::max(0, (width - fit->width) / 2), y + std::max(0, (height - fit->height) / 2));
  }
  return FALSE;
}

constexpr std::string_view kOrigin = "app://localhost/";
// The page's start-up mark is 96 CSS pixels wide; this one stands in for it.
constexpr int kStartMarkSize = 96;
// The keys handed to the view that are remembered, to know one handed on again.
constexpr std::size_t kKeysRemembered = 64;
// The most bytes of events run in the page by one script.
constexpr std::size_t kEventScriptBytes = std::size_t{4} << 20;

// An exception cannot cross GLib's C frames: it would end the process.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& failure) {
    logs::platform().error("a task of the main loop failed: {}", failure.what());
  } catch (...) {
    logs::platform().error("a task of the main loop failed");
  }
}

// Runs `fn` on the GTK main thread: at once when the calling thread owns
// the default main context (it is the loop's thread), otherwise as an idle
// source of the loop. g_main_context_invoke would run it on the calling
// thread whenever no other thread owns the context (before gtk_main starts,
// after it returns), which puts GTK calls on the wrong thread.
void on_main_thread(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    run_guarded(fn);
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}


GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  // The pixels are static data of the program: referenced, not copied.
  return gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                  image.width * 4, nullptr, nullptr);
}

GdkRGBA rgba_of(RgbColour colour) {
  return {colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

// The window's own background shows until the web view has drawn its first
// frame; without this it is the GTK theme's light grey.
void paint_window_background(GtkWidget* window, RgbColour colour) {
  const std::string css = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", colour.red,
                                      colour.green, colour.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override {
    if (input_timer_ != 0) g_source_remove(input_timer_);
    for (const auto& out : order_.flush()) gdk_event_free(out.event);
  }
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void build() {
    // What the desktop asks of GTK, before the stored theme changes it.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &desktop_prefers_dark_, nullptr);
    apply_theme(options_.theme);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string channel(kMessageChannel);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    const std::string seen(kInputSeenChannel);
    g_signal_connect(content, ("script-message-received::" + seen).c_str(), G_CALLBACK(&GtkShell::on_input_seen),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, seen.c_str());
    g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK(&GtkShell::on_message), this);
    const gchar* allow[] = {"app://localhost/*", nullptr};
    const std::string script(bridge_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    const GdkRGBA background = rgba_of(options_.background);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_first_load), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_page_committed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_page_ended), this);
    // Seen before the view takes them (its own handlers run last).
    for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                               "motion-notify-event", "scroll-event", "touch-event"}) {
      g_signal_connect(view_, signal, G_CALLBACK(&GtkShell::on_input), this);
    }
    if (options_.smoke_test_dir) g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, options_.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), options_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.window.width, options_.window.height);
    GdkGeometry hints{};
    hints.min_width = options_.window.min_width;
    hints.min_height = options_.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = pixbuf_of(options_.icon)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    // Closing hides the window; the tray brings it back.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    paint_window_background(window_, options_.background);
    // Starting the web process and the page takes a moment in which the view
    // draws nothing; the product's mark stands above it until the page's first
    // load ends, when the page's own copy of the mark has taken its place.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    if (GdkPixbuf* icon = pixbuf_of(options_.icon)) {
      if (GdkPixbuf* small = gdk_pixbuf_scale_simple(icon, kStartMarkSize, kStartMarkSize, GDK_INTERP_BILINEAR)) {
        start_mark_ = gtk_image_new_from_pixbuf(small);
        g_object_unref(small);
        gtk_widget_set_halign(start_mark_, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(start_mark_, GTK_ALIGN_CENTER);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), start_mark_);
      }
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, options_.start_url.c_str());
  }

  void set_call_handler(CallHandler handler) override { handler_ = std::move(handler); }

  int run(std::function<void()> on_ready) override {
    if (on_ready) post(std::move(on_ready));
    gtk_main();
    return exit_status_;
  }

  void post(std::function<void()> task) override { on_main_thread(std::move(task)); }

  // Each script handed to WebKit waits in the web process until the page
  // runs it, so the events wait here instead, bounded (event_queue.h), and
  // go as one script, the next only once the page has run the last.
  void emit(std::string_view event, std::string payload_json) override {
    std::string call = "window." + std::string(kEventEntry) + " && window." + std::string(kEventEntry) + "(" +
                       json_string_text(event_record(event, payload_json)) + ");";
    bool start = false;
    {
      std::lock_guard lock(events_mutex_);
      events_.push(event, std::move(call));
      start = !events_.in_flight() && !pump_posted_;
      if (start) pump_posted_ = true;
    }
    if (start) on_main_thread([this] { pump_events(); });
  }

  std::size_t pending(std::string_view event) const override {
    std::lock_guard lock(events_mutex_);
    return events_.pending(event);
  }

  void show_main_window() override { gtk_widget_show(window_); }
  void unminimize_main_window() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void focus_main_window() override { gtk_window_present(GTK_WINDOW(window_)); }
  void hide_main_window() override { gtk_widget_hide(window_); }

  void pick_folder(FolderPickerOptions options,
                   std::function<void(Result<std::optional<std::string>>)> done) override {
    // A dialog of our own rather than the native chooser, whose fallback
    // window takes its natural height (taller than an 800-pixel screen, its
    // title and buttons cut off) and cannot be given another.
    GtkWidget* chooser = gtk_file_chooser_dialog_new(options.title.c_str(), GTK_WINDOW(window_),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GdkRectangle area{0, 0, 1280, 800};
    if (GdkWindow* shown = gtk_widget_get_window(window_)) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(shown), shown))
        gdk_monitor_get_workarea(monitor, &area);
    }
    const WindowSize size = picker_size(area.width, area.height);
    gtk_window_set_default_size(GTK_WINDOW(chooser), size.width, size.height);
    gtk_window_set_position(GTK_WINDOW(chooser), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    // Without a start folder the dialog opens on an empty "Recent" list.
    const std::string start = picker_start_folder(options.default_path, g_get_home_dir());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    auto* callback = new std::function<void(Result<std::optional<std::string>>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(Result<std::optional<std::string>>)>> cb(
                           static_cast<std::function<void(Result<std::optional<std::string>>)>*>(data));
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = name;
                           g_free(name);
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       (*cb)(std::move(chosen));
                     }),
                     callback);
    // The chooser gives itself its natural size as it is mapped, whatever
    // default it was given: it is fitted again, over the main window, once
    // it stands.
    g_signal_connect_data(chooser, "map-event", G_CALLBACK(fit_over_parent), new WindowSize(size),
                          [](gpointer data, GClosure*) { delete static_cast<WindowSize*>(data); }, G_CONNECT_AFTER);
    gtk_widget_show(chooser);
  }

  void ask(DialogOptions options, std::function<void(Result<bool>)> done) override {
    GtkWidget* dialog = message_dialog(options, true);
    auto* callback = new std::function<void(Result<bool>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(Result<bool>)>> cb(
                           static_cast<std::function<void(Result<bool>)>*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)(response == GTK_RESPONSE_YES);
                     }),
                     callback);
    gtk_widget_show(dialog);
  }

  void message(DialogOptions options, std::function<void(Result<void>)> done) override {
    GtkWidget* dialog = message_dialog(options, false);
    auto* callback = new std::function<void(Result<void>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       std::unique_ptr<std::function<void(Result<void>)>> cb(
                           static_cast<std::function<void(Result<void>)>*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)({});
                     }),
                     callback);
    gtk_widget_show(dialog);
  }

  Result<void> open_external(const std::string& target) override {
    // GIO reports a missing handler, where gtk_show_uri_on_window claims success.
    std::string uri = target;
    if (target.starts_with('/')) {
      GError* error = nullptr;
      gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
      if (file_uri == nullptr) {
        std::string text = error != nullptr ? error->message : "bad path";
        g_clear_error(&error);
        return std::unexpected(invalid_path(text));
      }
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "cannot open";
      g_clear_error(&error);
      return std::unexpected(internal_error(text));
    }
    return {};
  }

  void exit(int status) override { exit_now(status); }
  void restart() override { restart_process(); }
  Result<std::filesystem::path> resource_dir() const override { return program_resource_dir(); }

  void follow_theme(const std::string& theme) override {
    on_main_thread([this, theme] { apply_theme(theme); });
  }

 private:
  // On the main thread: the waiting events to the page as one script.
  void pump_events() {
    std::string script;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(events_mutex_);
      pump_posted_ = false;
      if (events_.in_flight() || !events_.has_waiting()) return;
      for (const std::string& call : events_.take(kEventScriptBytes)) script += call;
      dropped = events_.take_dropped();
    }
    if (dropped > 0) logs::platform().warn("the page did not keep up: {} events dropped", dropped);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkShell::on_events_run, this);
  }

  // The page has run the last script (or could not: a page that is still
  // loading has no bridge yet, and its events are gone as before).
  static void on_events_run(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      g_object_unref(value);
    }
    g_clear_error(&error);
    bool more = false;
    {
      std::lock_guard lock(self->events_mutex_);
      self->events_.delivered();
      more = self->events_.has_waiting() && !self->pump_posted_;
    }
    if (more) self->pump_events();
  }

  void apply_theme(const std::string& theme) {
    const gboolean dark = prefers_dark(theme).value_or(desktop_prefers_dark_ != FALSE) ? TRUE : FALSE;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  GtkWidget* message_dialog(const DialogOptions& options, bool question) {
    GtkMessageType type = question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
    if (options.kind == "error") type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (question) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.empty() ? "No" : options.cancel_label.c_str(),
                            GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "Yes" : options.ok_label.c_str(),
                            GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "OK" : options.ok_label.c_str(),
                            GTK_RESPONSE_OK);
    }
    return dialog;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kOrigin)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    ServedAsset served = serve_asset(uri.substr(kOrigin.size() - 1), self->options_.assets, self->options_.csp);
    auto* body = new std::string(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (served.csp) soup_message_headers_append(headers, "Content-Security-Policy", served.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target != nullptr ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(kOrigin) || uri.starts_with(self->options_.start_url))) {
      webkit_policy_decision_use(decision);
    } else {
      logs::platform().warn("refused navigation to {}", log_escape(uri));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    webkit_script_message_reply_ref(message_reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto finish = [message_reply, js](bool ok, std::string text) {
      on_main_thread([message_reply, js, reply_text = reply_envelope(ok, text)] {
        JSCValue* answer = jsc_value_new_string(js, reply_text.c_str());
        webkit_script_message_reply_return_value(message_reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(message_reply);
        g_object_unref(js);
      });
    };
    // Every path answers through `reply`; an exception of the handler
    // rejects the call instead of crossing GLib's C frames.
    const Reply reply(finish);
    std::string name;
    try {
      std::string text;
      if (jsc_value_is_string(value)) {
        gchar* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
      }
      std::expected<CallEnvelope, std::string> call = read_call_envelope(text);
      if (!call) {
        reply.reject(std::move(call.error()));
        return TRUE;
      }
      name = call->name;
      const gchar* page = webkit_web_view_get_uri(self->view_);
      const bool local = page != nullptr && std::string_view(page).starts_with(kOrigin);
      PageCall page_call{std::move(call->name), std::move(call->args_json), self->options_.window.label, local, reply};
      deliver_call(self->handler_, std::move(page_call));
    } catch (const std::exception& failure) {
      reply.reject(failed_call_text(name, failure.what()));
    } catch (...) {
      reply.reject(failed_call_text(name, "unknown failure"));
    }
    return TRUE;
  }

  // Keys and presses reach the page in the order the user made them: the
  // window keeps one queue (input_order.h). A press waits here until the page
  // says it has every key handed to the view before it, a key until it has
  // every press and release handed before it; what comes after a waiting
  // event waits behind it; then all goes to the view as it came, the
  // window's own events handed on again.
  static gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // What is handed on from the queue now goes to the view.
    if (self->replaying_) return FALSE;
    const GdkEventType type = event->type;
    const bool key = type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
    // A key the page did not take comes by here again, the view handing it
    // on: it goes on at once (held, the view would hand on the next key in
    // its place).
    if (key && self->handed_on_again(event->key)) return FALSE;
    // Every button's press and release reaches the page as one (the back and forward buttons' too).
    InputKind kind = InputKind::other;
    if (type == GDK_KEY_PRESS) kind = InputKind::key;
    else if (type == GDK_KEY_RELEASE) kind = InputKind::key_up;
    else if (type == GDK_BUTTON_PRESS) kind = InputKind::press;
    else if (type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS) kind = InputKind::double_press;
    else if (type == GDK_BUTTON_RELEASE) kind = InputKind::release;
    else if (type == GDK_TOUCH_BEGIN) kind = InputKind::touch;
    GdkEvent* copy = gdk_event_copy(event);
    const bool was_holding = self->order_.holding();
    if (self->order_.take(kind, copy)) {
      if (!was_holding) self->arm_input_timer();
      if (self->order_.held() >= kMostHeld) {
        logs::platform().warn("{} events waited for input the page did not say it had: all handed on", self->order_.held());
        self->hand_on(self->order_.flush());
      }
      return TRUE;
    }
    gdk_event_free(copy);
    if (key) self->remember(event->key, self->order_.handed());
    return FALSE;
  }

  // Whether the view hands on again a key handed to it before (the page did
  // not take it): one of the last keys with the same fields, which the page
  // has had already (a key of the same fields the page has not had yet is a
  // new one, typed in the same millisecond on a loaded machine).
  bool handed_on_again(const GdkEventKey& event) {
    const KeySeen key{event.type, event.time, event.keyval, event.hardware_keycode, 0};
    for (auto it = keys_passed_.begin(); it != keys_passed_.end(); ++it) {
      if (!it->same_as(key)) continue;
      if (event.type == GDK_KEY_PRESS && order_.page_known() && order_.page_keys() < it->index) return false;
      keys_passed_.erase(it);
      return true;
    }
    return false;
  }

  // A key handed to the view now (`index`: the keys handed on with it).
  void remember(const GdkEventKey& event, std::uint64_t index) {
    keys_passed_.push_back({event.type, event.time, event.keyval, event.hardware_keycode, index});
    if (keys_passed_.size() > kKeysRemembered) keys_passed_.pop_front();
  }

  // Events of the queue to the view, in order; those the view would drop are dropped.
  void hand_on(std::vector<InputOrder<GdkEvent*>::Out> events) {
    for (auto& out : events) {
      if (out.hand) {
        replaying_ = true;
        gtk_main_do_event(out.event);
        replaying_ = false;
        if (out.event->type == GDK_KEY_PRESS || out.event->type == GDK_KEY_RELEASE) remember(out.event->key, out.keys);
      }
      gdk_event_free(out.event);
    }
    if (order_.holding()) arm_input_timer();
    else disarm_input_timer();
  }

  // Whether a double or triple press waits right behind the event the view
  // takes now: the view then drops a plain press, as the page gets the
  // double one.
  static bool double_waits() {
    GdkEvent* next = gdk_event_peek();
    if (next == nullptr) return false;
    const bool doubled = next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS;
    gdk_event_free(next);
    return doubled;
  }

  // The page's word: [keys, presses and releases] it has had since it
  // started ([0, 0]: it starts now).
  static void on_input_seen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_array(value)) return;
    std::uint64_t counts[2] = {0, 0};
    for (guint k = 0; k < 2; ++k) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, k);
      const double count = jsc_value_is_number(item) ? jsc_value_to_double(item) : -1;
      g_object_unref(item);
      if (!(count >= 0 && count < 9007199254740992.0)) return;
      counts[k] = static_cast<std::uint64_t>(count);
    }
    const bool was_holding = self->order_.holding();
    std::vector<InputOrder<GdkEvent*>::Out> out = self->order_.page_has(counts[0], counts[1]);
    // A word of the page while something waits: what it waits for still comes, the wait goes on.
    if (was_holding && out.empty()) self->arm_input_timer();
    if (!out.empty()) self->hand_on(std::move(out));
  }

  // No word of the page for kInputWaitMs while something waits: what the
  // page has not had is taken as lost, and the first waiting event goes (a
  // safety net: the page speaks at every key and press).
  static gboolean on_input_wait_over(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->input_timer_ = 0;
    logs::platform().warn(
        "input waited {} ms for what the page did not say it had ({} keys, {} presses or releases missing): it goes",
        kInputWaitMs, self->order_.page_keys_missing(), self->order_.page_presses_missing());
    self->hand_on(self->order_.give_up());
    return G_SOURCE_REMOVE;
  }

  void arm_input_timer() {
    disarm_input_timer();
    input_timer_ = g_timeout_add(kInputWaitMs, &GtkShell::on_input_wait_over, this);
  }

  void disarm_input_timer() {
    if (input_timer_ != 0) g_source_remove(input_timer_);
    input_timer_ = 0;
  }

  // Another page is shown: the last one's keys will not be told of.
  static void on_page_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->page_gone();
  }

  static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkShell*>(data)->page_gone();
  }

  void page_gone() { hand_on(order_.page_gone()); }

  static void on_first_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->start_mark_ == nullptr) return;
    gtk_widget_destroy(self->start_mark_);
    self->start_mark_ = nullptr;
  }

  // ---- test hook -----------------------------------------------------------

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkShell*>(data);
    if (self->smoke_started_) return;
    self->smoke_started_ = true;
    // The scenario belongs to the test: the body of an async function whose
    // result (a text) is the report.
    const std::filesystem::path script_path = *self->options_.smoke_test_dir / "check.js";
    const auto script = read_whole_file(script_path);
    if (!script || script->empty()) {
      logs::platform().error("smoke test: cannot read {}", script_path.string());
      self->exit_status_ = 1;
      gtk_main_quit();
      return;
    }
    const std::string& check = *script;
    webkit_web_view_call_async_javascript_function(view, check.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &GtkShell::on_smoke_result, self);
  }

  static void on_smoke_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string report;
    if (value != nullptr) {
      gchar* raw = jsc_value_to_string(value);
      report = raw;
      g_free(raw);
      g_object_unref(value);
    } else {
      report = nlohmann::json{{"error", error != nullptr ? error->message : "unknown"}}.dump();
      g_clear_error(&error);
      self->exit_status_ = 1;
    }
    std::ofstream(*self->options_.smoke_test_dir / "smoke.json") << report << "\n";
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &GtkShell::on_snapshot, self);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface != nullptr) {
      const std::string png = (*self->options_.smoke_test_dir / "window.png").string();
      if (cairo_surface_write_to_png(surface, png.c_str()) != CAIRO_STATUS_SUCCESS) self->exit_status_ = 1;
      cairo_surface_destroy(surface);
    } else {
      logs::platform().error("snapshot failed: {}", log_escape(error != nullptr ? error->message : "unknown"));
      g_clear_error(&error);
      self->exit_status_ = 1;
    }
    gtk_main_quit();
  }

  GtkShellOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* start_mark_ = nullptr;  // the product's mark until the first load ends
  CallHandler handler_;
  mutable std::mutex events_mutex_;
  EventQueue events_;       // what waits for the page, and what it runs now
  bool pump_posted_ = false;  // a pump_events is on its way to the main thread
  gboolean desktop_prefers_dark_ = FALSE;
  int exit_status_ = 0;
  bool smoke_started_ = false;
  InputOrder<GdkEvent*> order_{&GtkShell::double_waits};  // the user's input, in one queue
  guint input_timer_ = 0;  // ends a hold when the page stops saying what it has
  // A key event handed to the view, as the view hands it on when the page did not take it.
  struct KeySeen {
    GdkEventType type;
    guint32 time;
    guint keyval;
    guint16 code;
    std::uint64_t index;  // the keys handed on with it
    bool same_as(const KeySeen& other) const {
      return type == other.type && time == other.time && keyval == other.keyval && code == other.code;
    }
  };
  std::deque<KeySeen> keys_passed_;  // the last keys handed to the view
  bool replaying_ = false;        // what was held goes to the view now
};

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(internal_error("cannot open a display: the desktop window needs DISPLAY (X11) or "
                                          "WAYLAND_DISPLAY; without one, run it under xvfb-run"));
  }
  auto shell = std::make_unique<GtkShell>(std::move(options));
  shell->build();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace quarvell::platform
