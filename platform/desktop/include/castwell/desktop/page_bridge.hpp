#pragma once
// What the window's page and the native side exchange, free of the toolkit: the embedded-file serving rules,
// the page's call messages and the reply envelopes, and the script that gives the page its bridge object.
//
// Page side (window.__CASTWELL__, present before any script of the page runs):
//   invoke(name, args = {})        -> Promise: the command's JSON answer, or a rejection with exactly its value
//                                     (for the program's failures a text). `args` is a JSON object, or an
//                                     ArrayBuffer / typed array for raw bytes.
//   listen(event, handler)         -> Promise<unlisten>: handler({event, id, payload}) for every event
//   transformCallback(fn, once)    -> id, unregisterCallback(id): callbacks the native side may call; a channel
//                                     (desktop::Channel) calls fn with each message's value itself
// The native side calls deliver(callback, event, listener, payload) to hand one event to a callback, and
// deliverBatch(batch) to hand over several in one call: each to its callback in order, exactly as deliver would.

#include <optional>
#include <string>
#include <string_view>

#include "castwell/desktop/shell.hpp"
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {

// The origin the embedded files are served on, and the scheme registered for it.
inline constexpr std::string_view kAppScheme = "castwell";
inline constexpr std::string_view kAppOrigin = "castwell://localhost";
// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "castwell";

// True when `uri` is on the application origin (scheme and host exactly, any path).
bool is_app_origin_uri(std::string_view uri);

// One served file of the application origin.
struct ServedFile {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, for HTML documents only
};
// The content type for a key, by its extension.
std::string content_type_for(std::string_view key);
// Serves a request path: "/" and paths that name no file give "/index.html". Nothing when even that is missing.
std::optional<ServedFile> serve_embedded(const FrontEnd& front_end, std::string_view request_path);

// One call posted by the page.
struct BridgeMessage {
  std::string command;
  CallArgs args;
};
// Parses the page's message {"cmd": name, "args": value} or {"cmd": name, "raw": base64}.
Expected<BridgeMessage, std::string> parse_bridge_message(std::string_view message);
// The reply text the page's bridge unpacks: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string reply_envelope(const Reply& reply);

// The bridge script, injected at document start into the top frame of the application origin.
std::string_view bridge_script();
// The body of the function the native side calls, with the arguments callback, event, listener and payload
// (the payload as JSON text), to hand one event to the page.
std::string_view event_delivery_function();
// The text of a batch of events for the page's deliverBatch: a JSON array with one [callback, listener, event,
// payload] array per delivery, in order, the payload as the JSON text of a string (the page parses each payload
// on its own, as deliver does).
std::string event_batch_json(std::span<const EventDelivery> batch);
// The body of the function the native side calls, with the argument batch (event_batch_json's text), to hand a
// batch of events to the page; it answers how many reached a callback.
std::string_view event_batch_delivery_function();

}  // namespace castwell::desktop
