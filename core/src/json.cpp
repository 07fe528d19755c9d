/*
 * A JSON pull reader and the helpers that write JSON. JsonReader moves a cursor pos_ over input_.
 * Callers peek at the kind of the next value and then take it with a read_ method. Containers are
 * handled with begin_object or begin_array, then next_member or next_element, and fixed-size ones
 * are closed with end_object or end_array; finish is called last. depth_ counts open containers,
 * and first_ says whether the next member needs a comma. scratch_ holds decoded text for strings
 * that contain escapes, so a returned view may point into it and stays valid only until the next
 * escaped string is read. Errors report a line and column derived from a byte offset. The writer
 * side emits commas, indentation and fields into a shared output string.
 */
#include "castwell/core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "castwell/os/hex.hpp"

namespace castwell::core {

namespace {

// Takes an int so that it can test skip_ws's -1 end marker directly; -1 is not a digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// A negative integer fits in 64 signed bits when its magnitude is at most this value. So
// "-9223372036854775808" is still reported as an integer, and one more is not.
constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // the magnitude of the most negative 64-bit integer

// Two spaces per level: level 2 gives four spaces.
void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(2 * level), ' '); }

}  // namespace

// A number token as scanned: its text, sign, whether it is in plain integer notation and its magnitude.
struct JsonReader::Number {
  // Byte offset in input_ where the token starts, including any minus sign; end is one past its
  // last byte.
  std::size_t start = 0;
  std::size_t end = 0;
  bool negative = false;
  // Cleared by a fraction or an exponent, so "1.0" and "1e0" count as floating point.
  bool integral = true;
  bool overflow = false;  // the integer digits exceed 64 bits
  // Meaningful only when integral and not overflowing. It stays 0 for "0" and for "-0".
  uint64_t magnitude = 0;
};

namespace {

// How a number shows in an "invalid type" or "invalid value" failure. One beyond the range of floating point
// (1e400, 1e-400) is shown as it is written.
std::string describe_number(std::string_view text, bool negative, bool integral, bool overflow, uint64_t magnitude) {
  if (integral && !overflow) {
    if (!negative) return "integer `" + std::to_string(magnitude) + "`";
    // magnitude != 0 keeps "-0" out of this branch, so it falls through and is shown as floating
    // point `-0.0`.
    if (magnitude != 0 && magnitude <= kNegativeLimit) return "integer `" + std::string(text) + "`";
  }
  // Negative zero, a fraction or exponent, or an integer beyond the 64-bit range: a floating-point number.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) return "floating point `" + std::string(text) + "`";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string shown(buf, res.ptr);
  // A whole value such as "2.0" prints as "2". Adding ".0" back keeps it readable as floating
  // point.
  if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
  return "floating point `" + shown + "`";
}

}  // namespace

// Returns the next byte as 0 to 255 without consuming it, or -1 at the end of input. pos_ is left
// on that byte.
int JsonReader::skip_ws() noexcept {
  const std::size_t n = input_.size();
  while (pos_ < n) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Line counts from 1. Column is the number of bytes between the start of the line and the offset.
// For input "a\nbc" at offset 3 there is one line feed before the offset, so line is 2, line_start
// is 2 and column is 1.
JsonError JsonReader::position_error(std::string message, std::size_t offset) const {
  // Clamping keeps the memchr length, offset minus bytes already scanned, from wrapping past the
  // input.
  offset = std::min(offset, input_.size());
  uint64_t line = 1;
  std::size_t line_start = 0;
  const char* data = input_.data();
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', offset - (p - data)))) != nullptr;) {
    ++p;
    ++line;
    line_start = static_cast<std::size_t>(p - data);
  }
  return JsonError{std::move(message), line, static_cast<uint64_t>(offset - line_start)};
}

// The byte at `at` is at fault: the failure is on that byte's own line, so a line feed at fault is the last column
// of the line it ends. Past the end of input, the end's position.
JsonError JsonReader::fault_error(std::string message, std::size_t at) const {
  JsonError e = position_error(std::move(message), at);
  if (at < input_.size()) *e.column += 1;
  return e;
}

// Blames the position between bytes at pos_, for example after a value that was just consumed.
// peek_error below blames the byte at pos_ itself.
JsonError JsonReader::error(std::string message) const { return position_error(std::move(message), pos_); }

JsonError JsonReader::peek_error(std::string message) const { return fault_error(std::move(message), pos_); }

// Classifies the value by its first byte alone and consumes nothing. An 'n' is reported as Null
// before "null" has been checked.
JsonResult<JsonKind> JsonReader::peek() {
  const int c = skip_ws();
  switch (c) {
    case -1: return fail(error("EOF while parsing a value"));
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Boolean;
    case '"': return JsonKind::String;
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    default:
      if (c == '-' || is_digit(c)) return JsonKind::Number;
      return fail(peek_error("expected value"));
  }
}

// Consumes each matching byte. "nul" at the end of input gives an EOF error; "nulx" fails at the
// 'x'.
JsonResult<void> JsonReader::literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (current() != w) return fail(peek_error("invalid literal"));
    ++pos_;
  }
  return {};
}

// Leaves the cursor unchanged when the next value is not null, so the caller can read it some
// other way.
JsonResult<bool> JsonReader::take_null() {
  if (TRY(peek()) != JsonKind::Null) return false;
  TRY(literal("null"));
  return true;
}

// Called with pos_ just past the backslash. On success pos_ is past the whole escape, including a
// surrogate pair's second escape.
JsonResult<void> JsonReader::escape(std::string* out) {
  if (at_end()) return fail(error("EOF while parsing a string"));
  const char e = input_[pos_++];
  char plain;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
      auto hex4 = [this]() -> JsonResult<uint32_t> {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          if (at_end()) return fail(error("EOF while parsing a string"));
          const int h = os::hex_digit_value(input_[pos_]);
          if (h < 0) return fail(peek_error("invalid escape"));
          ++pos_;
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        return v;
      };
      uint32_t cp = TRY(hex4());
      // A skipped string is only checked for well-formed escapes; taken text must be valid Unicode.
      if (out == nullptr) return {};
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (input_.substr(pos_, 2) != "\\u") return fail(error("lone surrogate in hex escape"));
        pos_ += 2;
        const uint32_t low = TRY(hex4());
        if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone surrogate in hex escape"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      os::append_utf8(*out, cp);
      return {};
    }
    // Points at the escape letter, which has already been consumed.
    default: return fail(fault_error("invalid escape", pos_ - 1));
  }
  if (out != nullptr) out->push_back(plain);
  return {};
}

// Reads a string's content after its opening quotation mark, up to and including the closing one. When `take` is
// set the text is decoded and checked to be UTF-8; otherwise it is only checked to be well-formed.
JsonResult<std::string_view> JsonReader::string_body(bool take) {
  const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t n = input_.size();
  // While no escape has been seen, the result is a view of input_ between the quotation marks and
  // no copy is made.
  const std::size_t start = pos_;
  // Text between escapes is copied into scratch_ in runs, starting from here, rather than byte by
  // byte.
  std::size_t run = pos_;  // start of the text not yet copied into scratch_
  bool escaped = false;
  for (;;) {
    // Eight bytes at a time while none of them is a quotation mark, a backslash, a control character or non-ASCII.
    while (pos_ + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, data + pos_, 8);
      // Each test sets the high bit of a byte lane that may be special. Any flagged lane hands
      // over to the byte-by-byte loop below, which decides exactly, so a false flag only costs
      // speed.
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
      // A byte below 0x20, a zero byte of `quote` or `backslash`, or a high bit set.
      const uint64_t special = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash) | v;
      if ((special & kHigh) != 0) break;
      pos_ += 8;
    }
    while (pos_ < n && os::kJsonStringBytes[data[pos_]] == os::JsonStringByte::Plain) ++pos_;
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    switch (os::kJsonStringBytes[data[pos_]]) {
      case os::JsonStringByte::Quote: {
        if (!escaped) {
          const std::string_view text = input_.substr(start, pos_ - start);
          ++pos_;
          return text;
        }
        // Appends the text after the last escape before returning the decoded string.
        scratch_.append(input_.data() + run, pos_ - run);
        ++pos_;
        return std::string_view(scratch_);
      }
      case os::JsonStringByte::Backslash:
        // When not taking, nothing is copied. Escapes are still consumed and checked so the
        // string's end is found correctly.
        if (take) {
          if (!escaped) {
            scratch_.clear();
            escaped = true;
          }
          scratch_.append(input_.data() + run, pos_ - run);
        }
        ++pos_;
        TRY(escape(take ? &scratch_ : nullptr));
        // The next copied run starts after the escape that was just decoded.
        run = pos_;
        break;
      case os::JsonStringByte::Control: return fail(fault_error("control character (\\u0000-\\u001F) found while parsing a string", pos_));
      // Any other byte the table marks. When skipping, it is passed one byte at a time and UTF-8
      // validity is not checked.
      default:
        if (take) {
          // A valid sequence is stepped over whole, so its continuation bytes are never classified
          // on their own.
          const os::Utf8Sequence seq = os::utf8_sequence(data + pos_, n - pos_);
          if (!seq.valid) return fail(peek_error("invalid UTF-8 in string"));
          pos_ += seq.length;
        } else {
          ++pos_;
        }
        break;
    }
  }
}

JsonResult<void> JsonReader::skip_string() {
  TRY(string_body(false));
  return {};
}

JsonResult<JsonReader::Number> JsonReader::number() {
  Number num;
  num.start = pos_;
  if (current() == '-') {
    num.negative = true;
    ++pos_;
  }
  if (at_end()) return fail(error("EOF while parsing a value"));
  const char first = current();
  // A leading zero cannot be followed by more digits: "01" is rejected, while "0" and "0.5" are
  // accepted.
  if (first == '0') {
    ++pos_;
    if (!at_end() && is_digit(current())) return fail(peek_error("invalid number"));
  } else if (is_digit(first)) {
    uint64_t m = 0;
    while (!at_end() && is_digit(current())) {
      const auto d = static_cast<uint64_t>(current() - '0');
      if (!num.overflow) {
        // m * 10 + d fits in 64 bits exactly when m <= (UINT64_MAX - d) / 10.
        // "18446744073709551615" fits; "18446744073709551616" sets overflow. Any later digits are
        // still consumed.
        if (m > (UINT64_MAX - d) / 10) num.overflow = true;
        else m = m * 10 + d;
      }
      ++pos_;
    }
    num.magnitude = m;
  } else {
    // A minus sign not followed by a digit, as in "-a", is rejected.
    return fail(peek_error("invalid number"));
  }
  // Requires at least one digit after '.', 'e', or a sign, so "1.", "1e" and "1e+" fail.
  auto digits = [this]() -> JsonResult<void> {
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(current())) return fail(peek_error("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
    return {};
  };
  if (!at_end() && current() == '.') {
    num.integral = false;
    ++pos_;
    TRY(digits());
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    num.integral = false;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    TRY(digits());
  }
  num.end = pos_;
  return num;
}

// Consumes the offending scalar so the error is placed after it, and describes it. Expecting a
// string, input `true` gives "invalid type: boolean `true`". Objects and arrays are not consumed;
// the error points at their opening bracket.
JsonError JsonReader::invalid_type(std::string_view expected) {
  const auto kind = peek();
  if (!kind) return kind.error();
  std::string what;
  switch (*kind) {
    case JsonKind::Null: {
      if (auto r = literal("null"); !r) return r.error();
      what = "null";
      break;
    }
    case JsonKind::Boolean: {
      const bool value = current() == 't';
      if (auto r = literal(value ? "true" : "false"); !r) return r.error();
      what = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonKind::Number: {
      const auto num = number();
      if (!num) return num.error();
      what = describe_number(input_.substr(num->start, num->end - num->start), num->negative, num->integral,
                             num->overflow, num->magnitude);
      break;
    }
    case JsonKind::String: {
      ++pos_;
      const auto text = string_body(true);
      if (!text) return text.error();
      what = "string ";
      // The decoded text is escaped again, so it is shown in the message as a JSON string.
      write_json_string(what, *text);
      break;
    }
    case JsonKind::Object: return peek_error("invalid type: map, expected " + std::string(expected));
    case JsonKind::Array: return peek_error("invalid type: sequence, expected " + std::string(expected));
  }
  return error("invalid type: " + what + ", expected " + std::string(expected));
}

// The view may point into scratch_. Use it before reading another string, or use read_string,
// which copies it.
JsonResult<std::string_view> JsonReader::read_string_view(std::string_view expected) {
  if (TRY(peek()) != JsonKind::String) return fail(invalid_type(expected));
  ++pos_;
  return string_body(true);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  return std::string(TRY(read_string_view(expected)));
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (TRY(peek()) != JsonKind::Boolean) return fail(invalid_type(expected));
  const bool value = current() == 't';
  TRY(literal(value ? "true" : "false"));
  return value;
}

// With max 255: "300" gives invalid value `300`, and "-1" gives invalid value `-1`. "1.5" gives
// invalid type floating point `1.5`, and "-0" gives invalid type floating point `-0.0`.
JsonResult<uint64_t> JsonReader::read_unsigned(uint64_t max, std::string_view expected) {
  if (TRY(peek()) != JsonKind::Number) return fail(invalid_type(expected));
  const Number num = TRY(number());
  if (num.integral && !num.overflow) {
    if (!num.negative) {
      if (num.magnitude <= max) return num.magnitude;
      return fail(error("invalid value: integer `" + std::to_string(num.magnitude) + "`, expected " +
                        std::string(expected)));
    }
    if (num.magnitude != 0 && num.magnitude <= kNegativeLimit)
      return fail(error("invalid value: integer `" + std::string(input_.substr(num.start, num.end - num.start)) +
                        "`, expected " + std::string(expected)));
  }
  const std::string shown = describe_number(input_.substr(num.start, num.end - num.start), num.negative, num.integral,
                                            num.overflow, num.magnitude);
  return fail(error("invalid type: " + shown + ", expected " + std::string(expected)));
}

// Accepts a variant as a plain string "Name" or as a one-member object {"Name": null}, and returns
// the name's index in names.
JsonResult<std::size_t> JsonReader::read_variant(std::span<const std::string_view> names,
                                                 std::string_view expected_list) {
  auto find = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(error("unknown variant `" + std::string(name) + "`, expected " + std::string(expected_list)));
  };
  const JsonKind kind = TRY(peek());
  if (kind == JsonKind::String) {
    ++pos_;
    return find(TRY(string_body(true)));
  }
  if (kind == JsonKind::Object) {
    TRY(enter("", '{'));
    std::string_view key;
    // An empty object names no variant.
    if (!TRY(next_key(key))) return fail(error("expected value"));
    // The key is looked up before colon() reads anything further, while its view, which may point
    // into scratch_, is still valid.
    const std::size_t index = TRY(find(key));
    TRY(colon());
    if (!TRY(take_null())) return fail(invalid_type("unit"));
    // A second member is rejected here as trailing characters.
    TRY(end_object());
    return index;
  }
  return fail(peek_error("expected value"));
}

JsonResult<void> JsonReader::enter(std::string_view expected, char open) {
  // Compares against the byte as unsigned, matching skip_ws, which returns -1 at the end, so the
  // end of input never matches.
  if (skip_ws() != static_cast<unsigned char>(open)) return fail(invalid_type(expected));
  ++pos_;
  // depth_ is incremented even when the limit is exceeded. The reader is not usable after that
  // error.
  if (++depth_ > kMaxDepth) return fail(error("recursion limit exceeded"));
  // first_ is a single flag, not a stack. Closing a container sets it false, so the enclosing
  // container, which now has a member, expects a comma next.
  first_ = true;
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) { return enter(expected, '{'); }
JsonResult<void> JsonReader::begin_array(std::string_view expected) { return enter(expected, '['); }

// Moves past the separator before the next member or element of the open container. Returns false after
// consuming its closing bracket; otherwise the next byte (not consumed) starts the member or element.
JsonResult<bool> JsonReader::advance(char close, const char* expected_separator, const char* eof) {
  int c = skip_ws();
  if (c == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    c = skip_ws();
    if (c == close) return fail(peek_error("trailing comma"));
  } else if (c >= 0) {
    return fail(peek_error(expected_separator));
  }
  if (c < 0) return fail(error(eof));
  return true;
}

JsonResult<bool> JsonReader::next_key(std::string_view& key) {
  if (!TRY(advance('}', "expected `,` or `}`", "EOF while parsing an object"))) return false;
  // Only reached with the next byte present, because advance returns an error at the end of input.
  if (current() != '"') return fail(peek_error("key must be a string"));
  ++pos_;
  // key may point into scratch_ and is overwritten by the next escaped string.
  key = TRY(string_body(true));
  return true;
}

JsonResult<void> JsonReader::colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail(error("EOF while parsing an object"));
  return fail(peek_error("expected `:`"));
}

JsonResult<bool> JsonReader::next_member(std::string_view& key) {
  if (!TRY(next_key(key))) return false;
  TRY(colon());
  return true;
}

JsonResult<bool> JsonReader::next_element() { return advance(']', "expected `,` or `]`", "EOF while parsing a list"); }

// After the last member or element of a fixed-size container, a further one is trailing characters, and a comma
// right before the closing bracket a trailing comma.
JsonResult<void> JsonReader::close_fixed(char close, const char* eof) {
  const int c = skip_ws();
  if (c == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return {};
  }
  if (c < 0) return fail(error(eof));
  // After the expected count, "[1,2]" fails as trailing characters and "[1,]" fails as a trailing
  // comma.
  if (c == ',') {
    ++pos_;
    if (skip_ws() == close) return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

JsonResult<void> JsonReader::end_array() { return close_fixed(']', "EOF while parsing a list"); }
JsonResult<void> JsonReader::end_object() { return close_fixed('}', "EOF while parsing an object"); }

JsonResult<void> JsonReader::finish() {
  // Only whitespace may follow the top-level value.
  if (skip_ws() >= 0) return fail(peek_error("trailing characters"));
  return {};
}

JsonResult<void> JsonReader::skip_value() {
  // The open containers of the skipped value, innermost last. Kept on the heap so that deep junk cannot exhaust
  // the call stack.
  std::string open;
  for (;;) {
    // One value, or the start of a non-empty container.
    const int c = skip_ws();
    switch (c) {
      case -1: return fail(error("EOF while parsing a value"));
      // For a non-empty object, reads the first key and its colon, then goes back to the top to
      // read the member's value.
      case '{': {
        ++pos_;
        const int d = skip_ws();
        if (d == '}') {
          ++pos_;
          break;
        }
        if (d < 0) return fail(error("EOF while parsing an object"));
        if (d != '"') return fail(peek_error("key must be a string"));
        ++pos_;
        TRY(skip_string());
        TRY(colon());
        open.push_back('{');
        continue;
      }
      case '[': {
        ++pos_;
        const int d = skip_ws();
        if (d == ']') {
          ++pos_;
          break;
        }
        if (d < 0) return fail(error("EOF while parsing a list"));
        open.push_back('[');
        continue;
      }
      case '"':
        ++pos_;
        TRY(skip_string());
        break;
      case 't': TRY(literal("true")); break;
      case 'f': TRY(literal("false")); break;
      case 'n': TRY(literal("null")); break;
      default:
        if (c != '-' && !is_digit(c)) return fail(peek_error("expected value"));
        TRY(number());
        break;
    }
    // A value is complete: close the containers it completes, up to the next value.
    for (;;) {
      if (open.empty()) return {};
      const int d = skip_ws();
      // In an object, '}' closes it and the check repeats for the next container out. ',' must be
      // followed by a key and a colon, and then the member's value is read.
      if (open.back() == '{') {
        if (d == '}') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d < 0) return fail(error("EOF while parsing an object"));
        if (d != ',') return fail(peek_error("expected `,` or `}`"));
        ++pos_;
        const int e = skip_ws();
        if (e == '}') return fail(peek_error("trailing comma"));
        if (e < 0) return fail(error("EOF while parsing an object"));
        if (e != '"') return fail(peek_error("key must be a string"));
        ++pos_;
        TRY(skip_string());
        TRY(colon());
        break;
      }
      if (d == ']') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (d < 0) return fail(error("EOF while parsing a list"));
      if (d != ',') return fail(peek_error("expected `,` or `]`"));
      ++pos_;
      // In an array, a ']' right after a comma is a trailing comma. Anything else is parsed as the
      // next element, where the end of input fails.
      if (skip_ws() == ']') return fail(peek_error("trailing comma"));
      break;
    }
  }
}

std::string duplicate_field_message(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string invalid_length_message(std::size_t length, std::string_view expecting) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expecting);
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

void JsonContainerWriter::separate() {
  // Writes a comma before every entry except the first. When pretty, each entry goes on its own
  // line, indented one level deeper than the container.
  if (!empty_) out_.push_back(',');
  empty_ = false;
  if (style_.pretty) {
    out_.push_back('\n');
    append_indent(out_, style_.level + 1);
  }
}

void JsonContainerWriter::close(char bracket) {
  // An empty container stays "{}" or "[]" on one line. Otherwise the closing bracket goes on its
  // own line at the container's level, as in "{\n  \"a\": 1\n}" at level 0.
  if (style_.pretty && !empty_) {
    out_.push_back('\n');
    append_indent(out_, style_.level);
  }
  out_.push_back(bracket);
}

void JsonObjectWriter::key(std::string_view key) {
  separate();
  write_json_string(out_, key);
  if (style_.pretty) out_.append(": ");
  else out_.push_back(':');
}

void write_json_u64(std::string& out, uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

JsonResult<std::string_view> path_json_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // A path that is not valid UTF-8 cannot be written as a JSON string. This error carries no line
  // or column.
  if (!is_valid_utf8(native)) return fail(JsonError{"path contains invalid UTF-8 characters", {}, {}});
  // The view refers to the path's own storage and is valid only while path lives.
  return std::string_view(native);
}

void serialize_field_string(JsonObjectWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  write_json_string(w.out(), value);
}

void serialize_field_opt_string(JsonObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  // An absent value is written as null.
  if (value) write_json_string(w.out(), *value);
  else w.out().append("null");
}

void serialize_field_u64(JsonObjectWriter& w, std::string_view key, uint64_t value) {
  w.key(key);
  write_json_u64(w.out(), value);
}

JsonResult<void> serialize_field_path(JsonObjectWriter& w, std::string_view key, const std::filesystem::path& value) {
  const std::string_view text = TRY(path_json_text(value));
  serialize_field_string(w, key, text);
  return {};
}

JsonResult<void> serialize_field_opt_path(JsonObjectWriter& w, std::string_view key,
                                          const std::optional<std::filesystem::path>& value) {
  // An absent path is written as null, and the UTF-8 check is skipped.
  if (!value) {
    w.key(key);
    w.out().append("null");
    return {};
  }
  return serialize_field_path(w, key, *value);
}

}  // namespace castwell::core
