/*
 * Parses text in the wine registry file format into a tree of RegFileKey nodes, and serves that
 * tree through the read-only RegistryKey interface. parse_reg_file splits the text into lines and
 * requires the header on the first. After that, each "[path]" line selects or creates the current
 * key via make_key, and each value line is turned into a RegValue of that key by parse_value_data;
 * hex data may run on over later lines. Keys and values are looked up by their fold_case form, so
 * names match whatever their case, while each node keeps its name as written. Handles share
 * ownership of the RegFile, which keeps their raw node pointers valid.
 */
#include "castwell/os/reg_file.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "castwell/os/hex.hpp"
#include "castwell/os/unicode_text.hpp"

namespace castwell::os {
namespace {

// After a trailing CR is removed, the first line must equal this exactly, or parsing fails.
constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
// The rest of a line that starts with this is read as escaped text up to the end of the line.
constexpr std::string_view kRelativeTo = ";; All keys relative to ";

// Reads an escaped string starting at `pos` up to the unescaped `end_char` (or the end of the line when it is 0).
// Returns the UTF-16 text and moves `pos` past the closing character; none when the closing character is missing.
std::optional<std::u16string> parse_escaped(std::string_view line, std::size_t& pos, char end_char) {
  std::u16string out;
  while (pos < line.size() && line[pos] != end_char) {
    char c = line[pos];
    // A backslash in the last position starts no escape and is kept below as a literal character.
    if (c == '\\' && pos + 1 < line.size()) {
      ++pos;
      c = line[pos];
      switch (c) {
        case 'a': out += u'\a'; ++pos; continue;
        case 'b': out += u'\b'; ++pos; continue;
        case 'e': out += char16_t{0x1B}; ++pos; continue;
        case 'f': out += u'\f'; ++pos; continue;
        case 'n': out += u'\n'; ++pos; continue;
        case 'r': out += u'\r'; ++pos; continue;
        case 't': out += u'\t'; ++pos; continue;
        case 'v': out += u'\v'; ++pos; continue;
        case 'x': {
          ++pos;
          // An \x with no hex digit after it yields a literal 'x'.
          if (pos >= line.size() || hex_digit_value(line[pos]) < 0) {
            out += u'x';
            continue;
          }
          unsigned unit = 0;
          // Up to four hex digits make one UTF-16 unit. For example, \x41 gives u'A', and \x263a5
          // gives unit 0x263A followed by a literal '5'.
          for (int i = 0; i < 4 && pos < line.size() && hex_digit_value(line[pos]) >= 0; ++i, ++pos)
            unit = unit * 16 + static_cast<unsigned>(hex_digit_value(line[pos]));
          out += static_cast<char16_t>(unit);
          continue;
        }
        default:
          // Up to three octal digits make one unit, starting at the digit pos already points to.
          // For example, \101 gives 'A' (1*64+0*8+1 = 65).
          if (c >= '0' && c <= '7') {
            unsigned unit = 0;
            for (int i = 0; i < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++i, ++pos)
              unit = unit * 8 + static_cast<unsigned>(line[pos] - '0');
            out += static_cast<char16_t>(unit);
            continue;
          }
          // c now holds the escaped character, so an escaped quote or backslash is appended as
          // plain text by the code below.
          break;  // any other escaped character stands for itself
      }
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += static_cast<char16_t>(c);
      ++pos;
      continue;
    }
    // Raw UTF-8 (wine itself escapes everything beyond ASCII, but hand-written files may not).
    std::size_t end = pos + 1;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    // The lead byte and its continuation bytes are converted together, and utf8_to_utf16_lossy
    // turns a bad sequence into U+FFFD.
    out += utf8_to_utf16_lossy(line.substr(pos, end - pos));
    pos = end;
  }
  // With end_char 0 only the end of the line stops the loop, so reaching it is success. With a
  // real closer, running out of line means failure.
  if (end_char != 0) {
    if (pos >= line.size()) return std::nullopt;
    ++pos;
  }
  return out;
}

// Reads comma-separated hex bytes ("01,02,ff"); none on anything else.
std::optional<std::vector<unsigned char>> parse_hex_bytes(std::string_view text) {
  std::vector<unsigned char> out;
  std::size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  skip_blanks();
  while (pos < text.size()) {
    // Each item must start with a hex digit. Blank input yields an empty vector, and a trailing
    // comma is accepted: "01," gives {0x01}, but "01,,02" fails.
    if (hex_digit_value(text[pos]) < 0) return std::nullopt;
    int high = hex_digit_value(text[pos]);
    int low = pos + 1 < text.size() ? hex_digit_value(text[pos + 1]) : -1;
    // A lone digit is a whole byte, so "1,ff" gives {0x01, 0xFF}. "123" gives 0x12 and then fails,
    // because the '3' is not a comma.
    if (low < 0) {  // a single digit
      out.push_back(static_cast<unsigned char>(high));
      pos += 1;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + low));
      pos += 2;
    }
    skip_blanks();
    if (pos < text.size()) {
      if (text[pos] != ',') return std::nullopt;
      ++pos;
      skip_blanks();
    }
  }
  return out;
}

// The registry type number in "str(7)" / "hex(b)".
std::optional<uint32_t> parse_type_number(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '(') return std::nullopt;
  ++pos;
  uint64_t value = 0;
  std::size_t digits = 0;
  // At most eight digits are read, so a ninth makes the ')' test fail. "str(7)" gives 7 and
  // "hex(b)" gives 11.
  while (pos < line.size() && hex_digit_value(line[pos]) >= 0 && digits < 8) {
    value = value * 16 + static_cast<uint64_t>(hex_digit_value(line[pos]));
    ++pos, ++digits;
  }
  if (digits == 0 || pos >= line.size() || line[pos] != ')') return std::nullopt;
  ++pos;
  return static_cast<uint32_t>(value);
}

std::vector<std::u16string> split_key_path(std::u16string_view path) {
  std::vector<std::u16string> names;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    // Leading, trailing or doubled backslashes add no name, and an empty path yields no names at
    // all.
    if (end > pos) names.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// Creates each missing level on the way down. An empty path returns root itself.
RegFileKey& make_key(RegFileKey& root, std::u16string_view path) {
  RegFileKey* key = &root;
  for (std::u16string& name : split_key_path(path)) {
    // Subkeys are indexed by the folded name, so [Software] and [SOFTWARE] reach the same node,
    // which keeps the spelling seen first.
    auto& slot = key->subkeys[fold_case(name)];
    if (!slot) {
      slot = std::make_unique<RegFileKey>();
      slot->name = std::move(name);
    }
    key = slot.get();
  }
  return *key;
}

// Parses the data after "name=" of a value line. `next_line` supplies continuation lines of hex data.
template <class NextLine>
std::optional<RegValue> parse_value_data(std::string_view line, std::size_t pos, NextLine next_line) {
  auto starts = [&](std::string_view word) { return line.substr(pos, word.size()) == word; };
  if (starts("\"")) {
    ++pos;
    auto text = parse_escaped(line, pos, '"');
    if (!text) return std::nullopt;
    // registry_string_value stores the text as UTF-16 with a terminating NUL.
    return registry_string_value(RegValueType::Sz, *text);
  }
  if (starts("str")) {
    pos += 3;
    auto type = parse_type_number(line, pos);
    if (!type || line.substr(pos, 2) != ":\"") return std::nullopt;
    pos += 2;
    auto text = parse_escaped(line, pos, '"');
    if (!text) return std::nullopt;
    RegValue value = registry_string_value(RegValueType::Sz, *text);
    // The text is encoded like an Sz string but is tagged with the number read from str(n).
    value.type = *type;
    return value;
  }
  if (starts("dword:")) {
    pos += 6;
    std::size_t digits = 0;
    uint32_t number = 0;
    // Up to eight hex digits are read, and anything after them is ignored. dword:0000002a gives
    // 42.
    while (pos < line.size() && hex_digit_value(line[pos]) >= 0 && digits < 8) {
      number = number * 16 + static_cast<uint32_t>(hex_digit_value(line[pos]));
      ++pos, ++digits;
    }
    if (digits == 0) return std::nullopt;
    RegValue value{static_cast<uint32_t>(RegValueType::Dword), {}};
    // The bytes are stored low byte first, so 42 becomes 2a 00 00 00.
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<unsigned char>(number >> (8 * i)));
    return value;
  }
  if (starts("hex")) {
    pos += 3;
    // Plain "hex:" means Binary, while hex(n) tags the bytes with type n.
    uint32_t type = static_cast<uint32_t>(RegValueType::Binary);
    if (pos < line.size() && line[pos] == '(') {
      auto parsed = parse_type_number(line, pos);
      if (!parsed) return std::nullopt;
      type = *parsed;
    }
    if (pos >= line.size() || line[pos] != ':') return std::nullopt;
    ++pos;
    std::string hex(line.substr(pos));
    // A trailing backslash continues the data on the next line.
    while (true) {
      while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
      // Trailing blanks are trimmed before looking for the backslash. next_line strips leading
      // blanks and advances the caller's index, so the lines it consumes are not parsed again as
      // values.
      if (hex.empty() || hex.back() != '\\') break;
      hex.pop_back();
      std::optional<std::string_view> more = next_line();
      // At the end of the input, the data gathered so far is parsed without the backslash.
      if (!more) break;
      hex += *more;
    }
    auto bytes = parse_hex_bytes(hex);
    if (!bytes) return std::nullopt;
    return RegValue{type, std::move(*bytes)};
  }
  return std::nullopt;
}

// Lets CRLF files compare equal to the header and parse like LF files.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Folds each name before looking it up. Returns null at the first missing level and this key for
// an empty path.
const RegFileKey* RegFileKey::find(std::u16string_view path) const {
  const RegFileKey* key = this;
  for (const std::u16string& name : split_key_path(path)) {
    auto it = key->subkeys.find(fold_case(name));
    if (it == key->subkeys.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

std::optional<RegFile> parse_reg_file(std::string_view text) {
  std::vector<std::string_view> lines;
  // There is one line per newline plus one, which is an upper bound on the lines pushed below.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(strip_cr(text.substr(pos, end - pos)));
    // Text that ends in a newline yields no empty last line, because the loop stops at
    // text.size().
    pos = end + 1;
  }
  if (lines.empty() || lines[0] != kHeader) return std::nullopt;

  RegFile file;
  RegFileKey* current = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t pos = 0;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) continue;
    // This test comes before the ';' comment test because the marker itself begins with ';'. A
    // later marker replaces an earlier one.
    if (line.substr(pos, kRelativeTo.size()) == kRelativeTo) {
      std::size_t at = pos + kRelativeTo.size();
      if (auto root = parse_escaped(line, at, 0)) file.relative_to = *root;
      continue;
    }
    if (line[pos] == ';') continue;
    if (line[pos] == '#') {
      // Only an #arch= line that appears before the first key header is recorded. Other # lines
      // are skipped.
      if (current == nullptr && line.substr(pos, 6) == "#arch=") file.arch = std::string(line.substr(pos + 6));
      continue;
    }
    if (line[pos] == '[') {
      ++pos;
      auto path = parse_escaped(line, pos, ']');
      // An unterminated '[' clears the current key, so value lines up to the next valid header are
      // dropped.
      current = path ? &make_key(file.root, *path) : nullptr;
      continue;
    }
    // Value lines that appear before any key header are ignored.
    if (current == nullptr) continue;

    std::u16string name;
    // '@' names the default value, which keeps the empty name.
    if (line[pos] == '@') {
      ++pos;
    } else if (line[pos] == '"') {
      ++pos;
      auto parsed = parse_escaped(line, pos, '"');
      if (!parsed) continue;
      name = std::move(*parsed);
    } else {
      continue;
    }
    // A malformed name or a missing '=' drops the line silently.
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    // Reads the next line for hex continuations and moves i past it.
    auto next_line = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= lines.size()) return std::nullopt;
      std::string_view more = lines[++i];
      while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
      return more;
    };
    auto value = parse_value_data(line, pos, next_line);
    if (!value) continue;
    std::u16string key = fold_case(name);
    // A repeated name within a key replaces the earlier value. The map key is folded, but the
    // stored name keeps its case.
    current->values.insert_or_assign(std::move(key), RegFileKey::NamedValue{std::move(name), std::move(*value)});
  }
  return file;
}

std::optional<RegFile> read_reg_file(const std::filesystem::path& path) {
  // Binary mode keeps CR bytes for strip_cr. A failed open, a read error or a bad header all yield
  // none.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_reg_file(buffer.str());
}

namespace {

// A read-only RegistryKey view of one node of a shared RegFile.
class RegFileKeyHandle final : public RegistryKey {
 public:
  // file_ keeps the whole tree alive, because key_ points into it.
  RegFileKeyHandle(std::shared_ptr<const RegFile> file, const RegFileKey* key) : file_(std::move(file)), key_(key) {}

  // The access argument is ignored, and the path is resolved relative to this key.
  RegResult<RegistryKeyPtr> open_subkey(std::u16string_view path, uint32_t) const override {
    const RegFileKey* found = key_->find(path);
    if (found == nullptr) return fail(RegError::NotFound);
    return RegistryKeyPtr(std::make_unique<RegFileKeyHandle>(file_, found));
  }

  RegResult<uint32_t> subkey_count() const override { return static_cast<uint32_t>(key_->subkeys.size()); }

  RegResult<std::u16string> enum_subkey(uint32_t index) const override {
    if (index >= key_->subkeys.size()) return fail(RegError::NoMoreItems);
    // Indexes follow the iteration order of the subkeys container. std::next steps from the start
    // on every call.
    return std::next(key_->subkeys.begin(), index)->second->name;
  }

  RegResult<RegValue> query_value(std::u16string_view name) const override {
    auto it = key_->values.find(fold_case(name));
    if (it == key_->values.end()) return fail(RegError::NotFound);
    // Returns a copy of the stored value, found under the folded name.
    return it->second.value;
  }

 private:
  std::shared_ptr<const RegFile> file_;
  const RegFileKey* key_;
};

}  // namespace

// Resolves path from the root. The handle takes over the caller's share of file.
RegResult<RegistryKeyPtr> open_reg_file_key(std::shared_ptr<const RegFile> file, std::u16string_view path) {
  const RegFileKey* key = file->root.find(path);
  if (key == nullptr) return fail(RegError::NotFound);
  return RegistryKeyPtr(std::make_unique<RegFileKeyHandle>(std::move(file), key));
}

}  // namespace castwell::os
