// The shell's window: GTK 3 and WebKitGTK 4.1. Every function here runs on the main thread except where a
// comment says otherwise; work from other threads comes in through post_to_main_loop.
#include "castwell/desktop/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "castwell/desktop/main_loop.hpp"
#include "castwell/desktop/page_bridge.hpp"
#include "castwell/desktop/renderer_choice.hpp"
#include "castwell/desktop/shell_core.hpp"
#include "castwell/os/process.hpp"
#include "glib_ptr.hpp"

namespace castwell::desktop {
namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs `work` now when on the main thread, else queues it there.
void on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
  } else {
    post_to_main_loop(std::move(work));
  }
}

void log_failure(const char* where, const char* what) { std::fprintf(stderr, "castwell: %s: %s\n", where, what); }

// A page call's reply until it is sent. WebKit reads a reply's value in the script context that it converts
// messages in at that moment; once that context has gone unused for some seconds WebKit drops it, and the next
// message brings a new one. A context kept from the call's own message is therefore no context for a reply sent
// later (a bootstrap answers once its network work on a worker is done): the value would belong to a script engine
// that only the reply still held, WebKit would read it with another, and the release of the last hold tore that
// engine down under the reply. So the reply holds no context: each answer is made in a context WebKit uses at the
// moment it is sent (GtkShell::answer). The reply itself is WebKit's to own and is released on the main thread,
// however the call ends.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply_ == nullptr) return;
    // Unsent, it answers undefined as it goes, which WebKit does on the main thread only.
    auto* reply = reply_;
    on_main([reply] { webkit_script_message_reply_unref(reply); });
  }

  // Main thread: answers with `envelope` as a string made in `context`, a context WebKit uses now. A second
  // answer does nothing.
  void send(JSCContext* context, const std::string& envelope) {
    if (reply_ == nullptr) return;
    GLibPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(envelope.data(), envelope.size()));
    GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes.get()));
    webkit_script_message_reply_return_value(reply_, value.get());
    release();
  }

  // Main thread: rejects the call with `text`, which needs no script context.
  void reject(const char* text) {
    if (reply_ == nullptr) return;
    webkit_script_message_reply_return_error_message(reply_, text);
    release();
  }

 private:
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

  WebKitScriptMessageReply* reply_;
};

// One page call on its way to its answer. Main thread only, but for the last release, which may happen anywhere.
struct PageCall {
  explicit PageCall(WebKitScriptMessageReply* message_reply) : reply(message_reply) {}
  PendingReply reply;
  // The call's message's own context while its message is being handled, when it is the context WebKit uses;
  // null afterwards.
  JSCContext* handling = nullptr;
};

// The rejection of a call whose answer found no page to take it.
constexpr const char* kAnswerNotDeliveredText = "the answer could not be handed to the page";

// The page function whose result brings the context WebKit uses at the moment of an answer.
constexpr std::string_view kContextProbeFunction = "return null;";

// What the window and the web view show until the page paints, as the window has no background colour of its own:
// the page's dark ground (its theme colour), so that no light frame shows between the window's first frame and the
// page's, nor while the web process starts.
constexpr GdkRGBA kGround = {8.0 / 255.0, 10.0 / 255.0, 15.0 / 255.0, 1.0};
constexpr std::string_view kGroundStyle = "window { background-color: rgb(8, 10, 15); }";

class GtkShell final : public detail::Transport {
 public:
  GtkShell(Builder builder, Context context, GtkRunOptions options)
      : core_(std::make_shared<detail::ShellCore>(std::move(builder), std::move(context))),
        options_(std::move(options)) {}

  Expected<int, RunError> run();

 private:
  // Transport.
  void wake() override;  // any thread
  void deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                     std::string_view payload_json) override;
  bool deliver_events(std::span<const EventDelivery> batch) override;
  void exit(int code) override;
  void restart() override;

  bool page_is_app_origin() const;
  // Under automation (the test program) each refused navigation or window is written to the standard error, so
  // that a test can wait for the refusal itself.
  void report_refusal(const char* what, const char* uri) const;
  // Main thread: sends a call's answer (see PendingReply).
  // `sent` runs once the answer is with the page, or can no longer reach it.
  void answer(const std::shared_ptr<PageCall>& call, const std::string& envelope,
              const std::function<void()>& sent = nullptr);
  bool build_view();
  void build_window();
  void start_program_again();

  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  std::shared_ptr<detail::ShellCore> core_;
  GtkRunOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::filesystem::path program_;  // the running program's file, read at start-up
  int exit_code_ = 0;
  bool restart_ = false;
  bool loop_running_ = false;
  bool paints_on_cpu_ = false;  // WebKit paints the page on the CPU (read once the renderer is chosen)
};

void GtkShell::wake() {
  // Any thread: the core drains its queue on the main thread, in emission order.
  std::weak_ptr<detail::ShellCore> core = core_;
  post_to_main_loop([core] {
    if (auto alive = core.lock()) alive->drain_events();
  });
}

// What runs when a page function call has ended: its result, or null when the call failed (a page that went away
// fails it). Main thread; the result is WebKit's and valid only during the call.
using PageFunctionDone = std::function<void(JSCValue* result)>;

// Calls a function of the page with arguments (a new, floating value, or null for none); `done` runs on the main
// thread when the call has ended, however it ended (a page that went away fails the call: what it carried is
// dropped).
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* args, PageFunctionDone done) {
  auto* boxed = done ? new PageFunctionDone(std::move(done)) : nullptr;
  // The web view copies the arguments and leaves them to the caller: without this reference and its release, every
  // call's arguments (the events' text) would stay allocated for good.
  GLibPtr<GVariant, g_variant_unref> owned(args != nullptr ? g_variant_ref_sink(args) : nullptr);
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), owned.get(), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PageFunctionDone> finished(static_cast<PageFunctionDone*>(data));
        GError* failure = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure));
        GLibPtr<GError, g_error_free> error(failure);
        if (finished) {
          try {
            (*finished)(value.get());
          } catch (const std::exception& e) {
            log_failure("a page function call", e.what());
          } catch (...) {
            log_failure("a page function call", "unknown failure");
          }
        }
      },
      boxed);
}

bool GtkShell::page_is_app_origin() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && is_app_origin_uri(uri);
}

void GtkShell::deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                             std::string_view payload_json) {
  if (!page_is_app_origin()) return;
  // The payload travels as an argument of the call, never as script source.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "callback", g_variant_new_int64(callback));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&args, "{sv}", "listener", g_variant_new_int64(listener));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
  call_page_function(view_, event_delivery_function(), g_variant_builder_end(&args), nullptr);
}

bool GtkShell::deliver_events(std::span<const EventDelivery> batch) {
  if (!page_is_app_origin()) return false;
  // One call carries the whole batch, as an argument (never as script source). The next batch waits until the
  // page has run this one, so events that arrive meanwhile gather into it instead of into calls of their own.
  std::string text = event_batch_json(batch);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
  std::weak_ptr<detail::ShellCore> core = core_;
  call_page_function(view_, event_batch_delivery_function(), g_variant_builder_end(&args), [core](JSCValue*) {
    if (auto alive = core.lock()) alive->events_delivered();
  });
  return true;
}

void GtkShell::exit(int code) {
  on_main([this, code] {
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

void GtkShell::restart() {
  on_main([this] {
    restart_ = true;
    if (loop_running_) gtk_main_quit();
  });
}

namespace {
// Ends a page-file request that failed. Nothing here throws: g_error_new_literal aborts on a lack of memory.
void finish_with_failure(WebKitURISchemeRequest* request) noexcept {
  GLibPtr<GError, g_error_free> error(
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page file could not be served"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}
}  // namespace

void GtkShell::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> file;
    if (uri != nullptr && is_app_origin_uri(uri)) {
      file = serve_embedded(self->core_->context().front_end, path != nullptr ? path : "/");
    }
    if (!file) {
      GLibPtr<GError, g_error_free> error(
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page is not available"));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    auto size = static_cast<gint64>(file->bytes.size());
    auto heap = std::make_unique<std::string>(std::move(file->bytes));
    GLibPtr<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap.get()));
    heap.release();  // the bytes own it now
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
    GLibPtr<SoupMessageHeaders, soup_message_headers_unref> headers(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
    if (file->policy) soup_message_headers_append(headers.get(), "Content-Security-Policy", file->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (const std::exception& e) {
    log_failure("serving a page file", e.what());
    finish_with_failure(request);
  } catch (...) {
    // Unfinished, the request would never end.
    log_failure("serving a page file", "unknown failure");
    finish_with_failure(request);
  }
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    // Only the page of the application origin may reach the native side; checked on every message.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri == nullptr || !is_app_origin_uri(uri)) {
      webkit_script_message_reply_return_error_message(reply, "the bridge is not available to this page");
      return TRUE;
    }
    auto call = std::make_shared<PageCall>(reply);
    // Answers given while the message is handled are made in its own context, the one WebKit converted it in.
    call->handling = jsc_value_get_context(message);
    struct Handled {
      PageCall& call;
      ~Handled() { call.handling = nullptr; }
    } handled{*call};
    std::string text;
    if (jsc_value_is_string(message)) {
      GLibPtr<char, g_free> raw(jsc_value_to_string(message));
      text = raw != nullptr ? raw.get() : "";
    }
    auto parsed = parse_bridge_message(text);
    if (!parsed) {
      Responder("", [self, call](Reply r) { self->answer(call, reply_envelope(r)); }).reject_text(parsed.error());
      return TRUE;
    }
    std::string command = parsed->command;
    auto responder = Responder::handing_over_later(command, [self, call](Reply r, std::function<void()> sent) {
      // Any thread: the answer goes out on the main thread; `sent` runs once it is with the page.
      auto envelope = std::make_shared<std::string>(reply_envelope(r));
      on_main([self, call, envelope, sent = std::move(sent)] { self->answer(call, *envelope, sent); });
    });
    self->core_->handle_call(std::move(command), std::move(parsed->args), std::move(responder));
  } catch (const std::exception& e) {
    log_failure("a page call", e.what());
  } catch (...) {
    log_failure("a page call", "unknown failure");
  }
  return TRUE;
}

void GtkShell::answer(const std::shared_ptr<PageCall>& call, const std::string& envelope,
                      const std::function<void()>& sent) {
  if (call->handling != nullptr) {
    call->reply.send(call->handling, envelope);
    if (sent) sent();
    return;
  }
  // The window is gone, and the page with it: the reply goes unsent.
  if (view_ == nullptr) {
    if (sent) sent();
    return;
  }
  // A later answer is made in the context of a page function's result: WebKit has just used that context to convert
  // the result, so it keeps it at least until control is back in the main loop for some seconds, and the answer is
  // made and sent before that. Whatever page is shown runs the function; the answer goes to the page that asked, if
  // it is still there.
  call_page_function(view_, kContextProbeFunction, nullptr, [call, envelope, sent](JSCValue* result) {
    if (result != nullptr) {
      call->reply.send(jsc_value_get_context(result), envelope);
    } else {
      call->reply.reject(kAnswerNotDeliveredText);
    }
    if (sent) sent();
  });
}

void GtkShell::report_refusal(const char* what, const char* uri) const {
  if (options_.automation) std::fprintf(stderr, "castwell: refused %s: %s\n", what, uri != nullptr ? uri : "");
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          self->report_refusal("a new window", uri);
        } else if (uri != nullptr && is_app_origin_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);  // another origin, a dropped file, a typed address
          self->report_refusal("a navigation", uri);
        }
        return TRUE;
      }
      default:
        return FALSE;  // responses: WebKit's default
    }
  } catch (...) {
    return FALSE;
  }
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    GLibPtr<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), self->core_->context().product_name.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  } catch (...) {
    log_failure("automation", "could not start the session");
  }
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->view_;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    self->core_->page_loaded();  // the core keeps what its work throws
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  try {
    self->core_->page_replaced();
  } catch (...) {
    log_failure("a page load", "could not reset the page's listeners");
  }
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->loop_running_) gtk_main_quit();
}

bool GtkShell::build_view() {
  web_context_ = webkit_web_context_new();
  if (web_context_ == nullptr) return false;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_request, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // The bridge, the renderer flag and a test's page script: each runs before the page's own scripts, in the top
  // frame of the application origin only.
  std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const auto add_script = [this, allow](const std::string& source) {
    GLibPtr<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content_, script.get());
  };
  add_script(std::string(bridge_script()));
  if (paints_on_cpu_) add_script(std::string(kPaintsOnCpuScript));
  if (!options_.page_script.empty()) add_script(options_.page_script);
  std::string handler(kBridgeHandlerName);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr)) {
    return false;
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                       nullptr));
  webkit_web_view_set_background_color(view_, &kGround);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation ? TRUE : FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  return true;
}

void GtkShell::build_window() {
  const WindowConfig& config = core_->window();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GObjectPtr<GtkCssProvider> ground(gtk_css_provider_new());
  if (gtk_css_provider_load_from_data(ground.get(), kGroundStyle.data(), static_cast<gssize>(kGroundStyle.size()),
                                      nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(ground.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const Icon& icon = core_->context().icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() >= static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                          icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkShell::start_program_again() {
  // The program's path as it was at start-up: after an update it holds the new program, while /proc/self/exe would
  // still start the old one, whose installation is gone.
  auto started = os::start_detached(program_.string(), options_.restart_args);
  if (!started) log_failure("restart", ("could not start " + program_.string() + ": " + started.error().text).c_str());
}

Expected<int, RunError> GtkShell::run() {
  g_main_thread = std::this_thread::get_id();
  program_ = os::running_program_path().value_or(std::filesystem::path("/proc/self/exe"));
  // Before GTK and WebKit start, while no other thread runs: WebKit reads its renderer variables once per process,
  // and its web processes inherit them. Under automation the choice is written to the standard error.
  RendererChoice renderer = apply_renderer_choice();
  if (options_.automation) std::fprintf(stderr, "castwell: %s\n", renderer_report(renderer).c_str());
  const char* disable_dmabuf = std::getenv(kDisableDmabufVariable);
  paints_on_cpu_ = paints_on_cpu(disable_dmabuf ? std::optional<std::string_view>(disable_dmabuf) : std::nullopt);
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(RunError{RunError::Stage::build, "cannot open the display"});
  }
  if (!build_view()) return fail(RunError{RunError::Stage::build, "cannot create the web view"});
  core_->attach(this);

  // The load starts the web process, whose start is most of the wait for the page: it starts now and runs while
  // the window is built and the set-up step runs. The page can still call nothing before the set-up step has run:
  // its files and its calls are served by the main loop, which runs only once the set-up is done.
  const WindowConfig& config = core_->window();
  std::string url = std::string(kAppOrigin) + "/" + (config.url.starts_with("/") ? config.url.substr(1) : config.url);
  webkit_web_view_load_uri(view_, url.c_str());
  build_window();
  if (auto ready = core_->run_setup(); !ready) {
    core_->detach();
    return fail(RunError{RunError::Stage::setup, ready.error().text});
  }
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));

  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  if (restart_) start_program_again();
  return exit_code_;
}

}  // namespace

Expected<int, RunError> run_gtk_shell(Builder builder, Context context, const GtkRunOptions& options) {
  // The shell lives until the process ends: workers may still hold handles to it, and the process ends with _exit.
  auto* shell = new GtkShell(std::move(builder), std::move(context), options);
  return shell->run();
}

ShellRunner gtk_shell_runner(GtkRunOptions options) {
  return [options](Builder builder, Context context) {
    return run_gtk_shell(std::move(builder), std::move(context), options);
  };
}

}  // namespace castwell::desktop
