#pragma once
// The desktop shell as the program sees it: one window with a web view showing the embedded page, the page's
// calls into the native side, native events for the page, plug-ins and the application data folder.
// Nothing here names GTK or WebKit: the command layer and its tests see only this header (and fake_shell.hpp).
//
// A page call is one of two kinds:
// - a shell call, named "shell:<facility>|<command>" (for example "shell:app|version", "shell:event|listen",
//   "shell:updater|check", "shell:process|restart"). It passes the context's permission check first; a refused one
//   is rejected with a text and runs nothing.
// - any other name: a command of the program, handed to the builder's command handler without any permission check.
//   When the handler does not know the name, the shell rejects the call with not_found_text(name).
//
// Threads: every call is delivered, and every set-up step runs, on the main thread. AppHandle::emit and
// Responder may be used from any thread; the shell moves their work to the main thread, in order.

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "castwell/os/expected.hpp"

namespace castwell::desktop {

// A failure of the shell, with its text.
struct ShellError {
  std::string text;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};
template <class T>
using ShellResult = Expected<T, ShellError>;

// ---------------------------------------------------------------------------------------------------------------
// The context the shell runs with (built once at start-up, read-only afterwards)

// The one window. Sizes are logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  // The page the window opens: a path of the embedded files.
  std::string url = "index.html";
};

// An RGBA image (8 bits per channel, straight alpha, rows top to bottom); the pixels are borrowed constant data.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// The embedded page files, as the shell serves them on the application origin.
struct FrontEnd {
  // The plain bytes of the file with this exact key ("/index.html", "/assets/x.js"), or nothing.
  std::function<std::optional<std::string>(std::string_view key)> lookup;
  // The Content-Security-Policy header value for a page with this key. The shell sends it with HTML documents
  // only; other files go without a policy.
  std::function<std::string(std::string_view key)> policy_for;
};

// One shell call as the permission layer sees it.
struct ShellCommandRef {
  std::string_view window;    // the calling window's label ("main")
  std::string_view facility;  // "app", "event", "resources", "window", ..., or a plug-in's name ("updater")
  std::string_view command;   // "version", "listen", "check", "download_and_install", "restart", ...
  bool local = true;          // the caller is content served from the embedded files
};
// True when the window may make this shell call. An empty check refuses every shell call.
using PermissionCheck = std::function<bool(const ShellCommandRef&)>;

struct Context {
  std::string product_name;
  std::string version;     // the application version the page reads ("0.1.6")
  std::string identifier;  // names the application data folder
  std::vector<WindowConfig> windows;  // the first is the window the shell creates
  FrontEnd front_end;
  Icon icon;
  // Plug-in settings: an object keyed by plug-in name; "updater" holds the updater section
  // ({"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}).
  nlohmann::json plugins = nlohmann::json::object();
  PermissionCheck permission_check;
  // The program's own values, carried for its commands (AppHandle::context()); the shell never reads them.
  std::any program;
};

// ---------------------------------------------------------------------------------------------------------------
// Calls from the page

// The arguments of one call: a JSON value (normally an object) or raw bytes.
struct CallArgs {
  std::variant<nlohmann::json, std::vector<std::uint8_t>> value = nlohmann::json::object();

  static CallArgs json(nlohmann::json v) { return CallArgs{std::move(v)}; }
  static CallArgs raw(std::vector<std::uint8_t> bytes) { return CallArgs{std::move(bytes)}; }
  bool is_raw() const noexcept { return value.index() == 1; }
};

// Why an argument could not be read: the key and the reader's complaint.
struct ArgError {
  std::string key;
  std::string complaint;
  friend bool operator==(const ArgError&, const ArgError&) = default;
};
template <class T>
using ArgResult = Expected<T, ArgError>;

// The shell's generic readers. Each looks `key` up in the call's argument object.
// The value under the key, or nullptr when absent; an error when the arguments are raw bytes or not an object.
ArgResult<const nlohmann::json*> find_arg(const CallArgs& args, std::string_view key);
// Required JSON boolean: absent, null, a number or a text is an error.
ArgResult<bool> read_bool_arg(const CallArgs& args, std::string_view key);
// Required JSON string, taken unchanged.
ArgResult<std::string> read_string_arg(const CallArgs& args, std::string_view key);
// Optional JSON string: absent and null give nothing; any other non-string is an error.
ArgResult<std::optional<std::string>> read_optional_string_arg(const CallArgs& args, std::string_view key);

// The shell's texts for failed calls.
std::string not_found_text(std::string_view command);                             // no such command
std::string invalid_args_text(std::string_view command, const ArgError& error);   // an argument could not be read
std::string json_error_text(std::string_view message);                            // a result could not be written

// What a call is answered with: the JSON text of the value, or of the rejection value.
struct Reply {
  bool ok = false;
  std::string json;
  friend bool operator==(const Reply&, const Reply&) = default;
};

namespace detail {
class ShellCore;
}

// Answers one call, exactly once; later answers are ignored. Usable from any thread. A responder that is dropped
// without an answer rejects the call, so the page's promise always settles.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  // A sink that hands the answer to the page later than its own return: it runs `sent` on the main thread once the
  // page has the answer, or can no longer have it. A plain Sink counts as sent when it returns.
  using SinkThen = std::function<void(Reply, std::function<void()> sent)>;
  Responder() = default;
  Responder(std::string command, Sink sink);
  static Responder handing_over_later(std::string command, SinkThen sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  bool answered() const noexcept;
  // Completes the call with a JSON text. Text that is not JSON rejects the call with json_error_text instead.
  // Each returns false when the call was already answered.
  bool resolve_json(std::string json_text);
  bool resolve_text(std::string_view text);  // completes with the text as a JSON string
  bool resolve_null();                       // completes with null
  bool reject(const nlohmann::json& value);  // rejects with a JSON value
  bool reject_text(std::string_view text);   // rejects with the text as a JSON string: the page sees exactly it
  // Completes the call with a reply as it stands (one that another responder was given).
  bool answer(Reply reply);

 private:
  friend class detail::ShellCore;
  const std::string& command() const;
  // Answers, then runs `sent` (main thread) once the answer is with the page; false, and `sent` never runs, when the
  // call was answered before.
  bool answer_then(Reply reply, std::function<void()> sent);
  struct State;
  std::shared_ptr<State> state_;
};

class AppHandle;

// A page callback that the native side sends messages to: the page made it with
// window.__CASTWELL__.transformCallback(fn) and passed its id in a call; fn receives each message's JSON value.
// Any thread; messages travel the event queue, so they arrive in the order sent and after the events emitted before
// them. Once the page that made the callback has been replaced, messages are dropped.
class Channel {
 public:
  Channel() = default;
  // Fails when the message is not JSON text or the application has ended.
  ShellResult<void> send(std::string message_json) const;
  std::int64_t callback() const noexcept { return callback_; }

 private:
  friend class AppHandle;
  std::shared_ptr<detail::ShellCore> core_;
  std::int64_t callback_ = 0;
  std::uint64_t page_ = 0;
};

// A plug-in: a facility of shell calls named after it ("shell:<name>|<command>").
struct Plugin {
  std::string name;
  // Called once by AppHandle::register_plugin with the plug-in's settings (Context::plugins[name], null when
  // absent); an error refuses the registration.
  std::function<ShellResult<void>(const AppHandle& app, const nlohmann::json& settings)> init;
  // Answers one shell call of this plug-in; false when the plug-in has no such command (the shell rejects it).
  std::function<bool(std::string_view command, const nlohmann::json& args, const AppHandle& app,
                     Responder& responder)>
      handle;
};

// The application being run, as a cheap copyable value. Every copy refers to the same application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}

  // Sends `event` with a JSON payload text to every page listener of that name. Any thread; events are queued
  // and delivered on the main thread in the order they were emitted, none lost while the main thread is busy.
  // Fails when the payload is not JSON or the application has ended.
  ShellResult<void> emit(std::string_view event, std::string payload_json) const;

  // Main thread, while the handler of a call runs: a responder for that call (give it the call's own) whose answer
  // reaches the page in the call's place among the events, as if the call had been answered before its handler
  // returned: events emitted from now on reach the page after the answer. They wait for it meanwhile, while the
  // window goes on. For a command whose body runs on another thread while the page must see its answer in order
  // with the events (a reading of the state that later events change, a start whose task then reports). Without
  // an application, the responder itself.
  Responder in_event_order(Responder responder) const;

  // Main thread: runs `work` on the main thread once the window's first page has loaded (the window is up and
  // shows it), or at once when it has already; for work that must not hold the window back, such as starting a
  // clean-up in the background. Without an application, nothing runs.
  void after_first_page(std::function<void()> work) const;

  // Registers a plug-in (main thread, normally in the set-up step). Fails when its name is taken or its init fails.
  ShellResult<void> register_plugin(Plugin plugin) const;
  bool has_plugin(std::string_view name) const;

  const Context& context() const;

  // The page shown now; a page loaded later (a reload) is another one. Main thread.
  std::uint64_t current_page() const;
  // A channel to the page callback `callback` of the page shown now. Main thread.
  Channel channel(std::int64_t callback) const;
  // Holds `resource` for page `page` until "shell:resources|close" names its id or that page is replaced; returns
  // its id, or 0 when that page has already gone (nothing is held then). Any thread.
  template <class T>
  std::int64_t hold_resource(std::shared_ptr<T> resource, std::uint64_t page) const {
    return hold(typeid(T), std::static_pointer_cast<void>(std::move(resource)), page);
  }
  // The resource of that id when it is held and is a T; null otherwise. Any thread.
  template <class T>
  std::shared_ptr<T> resource(std::int64_t id) const {
    return std::static_pointer_cast<T>(held(id, typeid(T)));
  }

  // $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
  ShellResult<std::filesystem::path> app_data_dir() const;

  // Ends the event loop; the process then ends with `code`.
  void exit(int code) const;
  // Ends the event loop and starts the program again.
  void restart() const;

  bool valid() const noexcept { return core_ != nullptr; }

 private:
  std::int64_t hold(const std::type_info& type, std::shared_ptr<void> resource, std::uint64_t page) const;
  std::shared_ptr<void> held(std::int64_t id, const std::type_info& type) const;
  std::shared_ptr<detail::ShellCore> core_;
};

// One page call of a program command, as the command handler receives it.
struct Call {
  std::string command;
  CallArgs args;
  AppHandle app;  // the calling window's application
  Responder responder;
};

// Answers the call and returns true when the command is the program's; returns false, leaving the call
// unanswered, when it is not (the shell then rejects it as not found).
using CommandHandler = std::function<bool(Call& call)>;
// Runs once on the main thread after the window exists and before the page can call anything.
using SetupHook = std::function<ShellResult<void>(const AppHandle& app)>;

// The shell's settings before it runs. The defaults: a set-up step that does nothing, no program commands.
class Builder {
 public:
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  const SetupHook& setup_hook() const noexcept { return setup_; }
  const CommandHandler& command_handler() const noexcept { return handler_; }

 private:
  SetupHook setup_ = [](const AppHandle&) -> ShellResult<void> { return {}; };
  CommandHandler handler_ = [](Call&) { return false; };
};

// Why running the shell stopped before or at the start of its event loop.
struct RunError {
  enum class Stage {
    build,  // the shell could not be built (no display, no web view): nothing was shown
    setup,  // the window or the set-up step failed
  };
  Stage stage = Stage::build;
  std::string text;
};
// A shell runner: builds the shell from the builder and context and runs its event loop on the calling (main)
// thread; returns the loop's exit code when the loop ends, or why it could not run. The real one is in
// gtk_shell.hpp; tests hand in their own.
using ShellRunner = std::function<Expected<int, RunError>(Builder builder, Context context)>;

// The shell's own message for a failed set-up step.
std::string setup_failure_text(std::string_view error);

// ---------------------------------------------------------------------------------------------------------------
// Plug-ins of the shell

// The process plug-in "process": commands exit ({"code": n}, default 0) and restart.
Plugin process_plugin();
// The updater plug-in "updater", built with the default settings: its feed addresses, public key and install
// mode come from the "updater" section of the plug-in settings; registration fails when the section is missing
// or malformed (no https endpoint, a public key that is not a minisign Ed25519 public key). This form has no
// logic behind it, so its commands reject; updater.hpp has the page's protocol and the form the program uses.
Plugin updater_plugin();

// ---------------------------------------------------------------------------------------------------------------
// The application data folder

// Looks an environment variable up; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment; for HOME it falls back to the user database when the variable is unset.
EnvLookup process_env();
// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share, joined with `identifier`.
// Fails with "unknown path" when there is no home.
ShellResult<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvLookup& env = process_env());

}  // namespace castwell::desktop
