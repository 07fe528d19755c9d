#include "castwell/desktop/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "castwell/os/unicode_text.hpp"

namespace castwell::desktop {

namespace {

class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // The whole text: one value, whitespace around it. The open arrays and objects are kept on a stack of their
  // opening characters, so that no nesting depth recurses.
  bool check() {
    std::string open;  // '[' or '{' for each level
    for (;;) {
      // A value (or, right after an opening bracket, the end of an empty array or object).
      skip_whitespace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          skip_whitespace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open.push_back('{');
          if (!key()) return false;
          continue;
        case '[':
          ++p_;
          skip_whitespace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open.push_back('[');
          continue;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!word("true")) return false;
          break;
        case 'f':
          if (!word("false")) return false;
          break;
        case 'n':
          if (!word("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: the next member or element, or the end of what holds it.
      for (;;) {
        skip_whitespace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        if (c == ',') {
          if (open.back() == '{' && !key()) return false;
          break;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool word(const char* w) {
    const size_t n = std::strlen(w);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (p_ == end_ || !digit(*p_)) return false;
    while (p_ < end_ && digit(*p_)) ++p_;
    return true;
  }

  // A number by the grammar, whose value a double can hold: one that overflows (1e400) is refused, as
  // nlohmann::json refuses it; one that underflows to zero is taken.
  bool number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const unsigned char* integer = p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    const unsigned char* integer_end = p_;
    const unsigned char* fraction = p_;
    const unsigned char* fraction_end = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      fraction = p_;
      if (!digits()) return false;
      fraction_end = p_;
    }
    int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      const bool negative = p_ < end_ && *p_ == '-';
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const unsigned char* digits_start = p_;
      if (!digits()) return false;
      for (const unsigned char* d = digits_start; d < p_; ++d) exponent = std::min<int64_t>(exponent * 10 + (*d - '0'), 1 << 20);
      if (negative) exponent = -exponent;
    }
    // The power of ten of the first significant digit.
    const unsigned char* first = integer;
    while (first < integer_end && *first == '0') ++first;
    int64_t magnitude = 0;
    if (first < integer_end) {
      magnitude = (integer_end - first) - 1 + exponent;
    } else {
      const unsigned char* f = fraction;
      while (f < fraction_end && *f == '0') ++f;
      if (f == fraction_end) return true;  // zero
      magnitude = -(f - fraction) - 1 + exponent;
    }
    if (magnitude < 307) return true;
    if (magnitude > 309) return false;
    double value = 0;
    const auto read = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), value);
    return read.ec == std::errc() && std::isfinite(value);
  }

  // A member's name and its colon, the value left for the caller.
  bool key() {
    skip_whitespace();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skip_whitespace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool hex4(uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      uint32_t v = 0;
      if (digit(c)) {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + v;
    }
    return true;
  }

  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        uint32_t unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        // A high surrogate: its low half must follow at once.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        uint32_t low = 0;
        return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One character of two to four bytes, well-formed as os::utf8_sequence judges it (no overlong forms, no
  // surrogates, nothing past U+10FFFF).
  bool multibyte() {
    const os::Utf8Sequence sequence = os::utf8_sequence(p_, static_cast<size_t>(end_ - p_));
    if (!sequence.valid) return false;
    p_ += sequence.length;
    return true;
  }

  bool string() {
    ++p_;  // the opening quote
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!multibyte()) {
        return false;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool is_json_text(std::string_view text) noexcept {
  try {
    return JsonChecker(text).check();
  } catch (...) {
    return false;  // no memory for a very deep nesting
  }
}

}  // namespace castwell::desktop
