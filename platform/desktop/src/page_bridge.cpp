// Serving rules of the application origin, the page's call messages and reply envelopes, the bridge script.
#include "castwell/desktop/page_bridge.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "castwell/desktop/base64.hpp"
#include "castwell/desktop/json_text.hpp"
#include "castwell/os/json_string.hpp"

namespace castwell::desktop {

// The origin must be followed by nothing or by a path. A URI that merely begins with the origin
// text and goes on with other characters is refused.
bool is_app_origin_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

// The first extension in table order that ends the key wins, for example "/a.min.js" gives
// text/javascript. The match is case-sensitive, so "/logo.PNG" falls to application/octet-stream.
std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (auto [extension, type] : kTypes) {
    if (key.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

// A path with no embedded file is served as /index.html, so a route such as "/settings" gets the
// page itself. The content type and policy follow the key actually served, so that fallback is
// sent as text/html with the HTML policy.
std::optional<ServedFile> serve_embedded(const FrontEnd& front_end, std::string_view request_path) {
  if (!front_end.lookup) return std::nullopt;
  std::string key = request_path.empty() || request_path == "/" ? "/index.html" : std::string(request_path);
  auto bytes = front_end.lookup(key);
  if (!bytes) {
    key = "/index.html";
    bytes = front_end.lookup(key);
    if (!bytes) return std::nullopt;
  }
  ServedFile file{std::move(*bytes), content_type_for(key), std::nullopt};
  if (file.content_type == "text/html" && front_end.policy_for) file.policy = front_end.policy_for(key);
  return file;
}

// Parsing does not throw; bad text comes back discarded. When "raw" is present it wins over "args"
// and must be a string of valid base64. A missing or null "args" becomes an empty object, while
// any other JSON value, an array say, is passed as it is.
Expected<BridgeMessage, std::string> parse_bridge_message(std::string_view message) {
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(std::string("the message is not a JSON object"));
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail(std::string("the message names no command"));
  }
  BridgeMessage out{cmd->get<std::string>(), CallArgs::json(nlohmann::json::object())};
  if (auto raw = json.find("raw"); raw != json.end()) {
    if (!raw->is_string()) return fail(std::string("the raw arguments are not base64 text"));
    auto bytes = base64_decode(raw->get_ref<const std::string&>());
    if (!bytes) return fail(std::string("the raw arguments are not base64 text"));
    out.args = CallArgs::raw(std::move(*bytes));
  } else if (auto args = json.find("args"); args != json.end() && !args->is_null()) {
    out.args = CallArgs::json(std::move(*args));
  }
  return out;
}

// Example: Reply{false, "\"denied\""} becomes {"ok":false,"error":"denied"}, which the bridge
// script parses and throws as the error.
std::string reply_envelope(const Reply& reply) {
  // The reply's JSON was checked when the call was answered; it is spliced as a value, never as script.
  return (reply.ok ? std::string("{\"ok\":true,\"value\":") : std::string("{\"ok\":false,\"error\":")) + reply.json +
         "}";
}

std::string_view bridge_script() {
  // The guard on __CASTWELL__ installs the bridge once per window. invoke posts JSON text and
  // turns the reply envelope into a resolved value or a thrown error. Binary arguments are sent as
  // base64 in "raw", built in 0x8000-byte slices so apply gets a bounded number of arguments.
  // listen drops its callback again if the listen call fails. The installed object is frozen and
  // can be neither rewritten nor redefined.
  static constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.__CASTWELL__) return;
  const post = window.webkit.messageHandlers.castwell;
  const callbacks = new Map();
  let nextCallback = 1;

  const toBase64 = (view) => {
    let text = '';
    for (let i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };

  const invoke = (cmd, args = {}) => {
    let message;
    try {
      if (args instanceof ArrayBuffer) {
        message = JSON.stringify({ cmd, raw: toBase64(new Uint8Array(args)) });
      } else if (ArrayBuffer.isView(args)) {
        message = JSON.stringify({ cmd, raw: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
      } else {
        message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
      }
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post.postMessage(message).then((text) => {
      const envelope = JSON.parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  };

  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };

  const listen = async (event, handler) => {
    const callback = transformCallback(handler);
    let listener;
    try {
      listener = await invoke('shell:event|listen', { event, target: { kind: 'Any' }, handler: callback });
    } catch (error) {
      unregisterCallback(callback);
      throw error;
    }
    return async () => {
      unregisterCallback(callback);
      await invoke('shell:event|unlisten', { event, eventId: listener });
    };
  };

  // Listener 0 is a channel message (a download's progress, say): the callback gets the message itself.
  const deliver = (callback, event, listener, payload) => {
    const entry = callbacks.get(callback);
    if (!entry) return false;
    if (entry.once) callbacks.delete(callback);
    try {
      const value = JSON.parse(payload);
      entry.fn(listener === 0 ? value : { event, id: listener, payload: value });
    } catch (error) {
      console.error(error);
    }
    return true;
  };

  // Several events in one call from the native side, handed over one by one in their order: a listener that
  // throws, or removes a callback, affects only what deliver would have affected.
  const deliverBatch = (batch) => {
    let entries;
    try {
      entries = JSON.parse(batch);
    } catch (error) {
      console.error(error);
      return 0;
    }
    let delivered = 0;
    for (const [callback, listener, event, payload] of entries) {
      if (deliver(callback, event, listener, payload)) delivered += 1;
    }
    return delivered;
  };

  Object.defineProperty(window, '__CASTWELL__', {
    value: Object.freeze({ invoke, listen, transformCallback, unregisterCallback, deliver, deliverBatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
  return kScript;
}

// A function body that expects callback, event, listener and payload as its parameters. It returns
// false when the bridge is not installed, as after a navigation before the script runs.
std::string_view event_delivery_function() {
  return "const bridge = window.__CASTWELL__; return bridge ? bridge.deliver(callback, event, listener, payload) : "
         "false;";
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Each entry is written as [callback, listener, event, payload], with the payload's JSON carried
// as a JSON string that deliverBatch parses. For example, the payload {"a":1} is written as
// "{\"a\":1}". The size is only a reserve estimate, and out grows past it if needed.
std::string event_batch_json(std::span<const EventDelivery> batch) {
  // Payloads were checked to be JSON, hence UTF-8, when they were emitted, and event names are ASCII, so the text
  // is written as it goes, without building a document of the batch first (a batch is up to a megabyte of
  // events). Should a text not be UTF-8 after all, nlohmann::json writes the batch, its bad bytes becoming U+FFFD
  // rather than failing the whole batch.
  size_t size = 2;
  bool plain = true;
  for (const auto& d : batch) {
    // Once one entry fails, the && skips the checks for the rest; the size is still summed, though
    // the fallback does not use it.
    plain = plain && is_ascii(d.event) && is_json_text(d.payload_json);
    size += 48 + d.event.size() + d.payload_json.size() + d.payload_json.size() / 8;
  }
  if (!plain) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& d : batch) {
      entries.push_back({d.callback, d.listener, std::string(d.event), std::string(d.payload_json)});
    }
    return entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const auto& d : batch) {
    // A size above 1 means at least one entry already follows the opening bracket.
    if (out.size() > 1) out.push_back(',');
    out.push_back('[');
    out.append(std::to_string(d.callback));
    out.push_back(',');
    out.append(std::to_string(d.listener));
    out.push_back(',');
    os::write_json_string(out, d.event);
    out.push_back(',');
    os::write_json_string(out, d.payload_json);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

// batch is the text from event_batch_json; the function returns how many entries found a live
// callback.
std::string_view event_batch_delivery_function() {
  return "const bridge = window.__CASTWELL__; return bridge ? bridge.deliverBatch(batch) : 0;";
}

}  // namespace castwell::desktop
