#pragma once
// The check that a text is JSON, made on every event the shell queues for the page: one pass over the text that
// builds no value.

#include <string_view>

namespace castwell::desktop {

// True when `text` is one JSON value (RFC 8259) with nothing around it but whitespace: objects and arrays nested to
// any depth, strings of well-formed UTF-8 without raw control characters whose \u escapes pair their surrogates,
// numbers as the grammar writes them that a double can hold, and true, false and null. It accepts what
// nlohmann::json::accept accepts, except two texts the page's JSON.parse refuses too: one that begins with a
// byte-order mark, and one with a NUL after its value (where nlohmann stops reading).
bool is_json_text(std::string_view text) noexcept;

}  // namespace castwell::desktop
