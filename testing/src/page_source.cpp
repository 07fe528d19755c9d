/*
 * Reads frontend JavaScript sources as plain text, using find and no parser, so that tests can
 * compare them with native code. quoted_strings_after lists the literals after a marker up to ']',
 * page_host_rows pulls fields out of the HOSTS object in ui/src/page-state.js, and invoked_names
 * collects the literal names passed to invoke( in every .js file under a folder. quoted_at reads
 * one literal for the first and last of these.
 */
#include "castwell/testing/page_source.hpp"

#include "castwell/testing/temp_dir.hpp"

namespace castwell::test_support {
namespace {

// The string literal that begins at `at` (its opening quote), without its quotes; empty when none begins there.
std::string_view quoted_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return {};
  const std::size_t end = text.find(text[at], at + 1);
  // An unclosed literal gives a default view with null data(), while '' gives an empty view that
  // is not null. quoted_strings_after keeps the second and skips the first.
  return end == std::string_view::npos ? std::string_view{} : text.substr(at + 1, end - at - 1);
}

}  // namespace

std::vector<std::string> quoted_strings_after(std::string_view source, std::string_view head) {
  std::vector<std::string> strings;
  const std::size_t begin = source.find(head);
  if (begin == std::string_view::npos) return strings;
  for (std::size_t at = begin + head.size(); at < source.size() && source[at] != ']'; ++at) {
    const std::string_view text = quoted_at(source, at);
    if (text.data() == nullptr) continue;
    strings.emplace_back(text);
    // Moves to the closing quote so that ++at resumes after it: for 'ab' opening at 10, at becomes
    // 13, then 14.
    at += text.size() + 1;
  }
  return strings;
}

std::vector<std::vector<std::string>> page_host_rows(const std::filesystem::path& source_dir,
                                                     std::initializer_list<std::string_view> fields) {
  const std::string text = read_file(source_dir / "ui" / "src" / "page-state.js");
  const std::string head = "export const HOSTS = {\n";
  const std::size_t begin = text.find(head);
  if (begin == std::string::npos) return {};
  const auto unquoted = [](std::string value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return value;
  };
  const std::size_t end = text.find("\n};", begin);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t at = begin + head.size(); at < end;) {
    // A row's text, from its key to the brace that closes it.
    const std::size_t close = std::min(text.find("},\n", at), end);
    // The '}' that find stopped at is put back, so a field at the row's end still ends there. For
    // the row   steam: { label: 'Steam', id: 1 }, the result row is steam, then Steam for the
    // field label.
    const std::string row_text = text.substr(at, close - at) + "}";
    at = close + 3;
    const std::size_t key = row_text.find_first_not_of(' ');
    std::vector<std::string> row{unquoted(row_text.substr(key, row_text.find(':') - key))};
    for (std::string_view field : fields) {
      // The space before the name keeps id from matching inside hostid.
      const std::string label = " " + std::string(field) + ": ";
      const std::size_t from = row_text.find(label);
      if (from == std::string::npos) {
        row.emplace_back("(missing)");
        continue;
      }
      const std::size_t value = from + label.size();
      row.push_back(unquoted(row_text.substr(value, row_text.find_first_of(",}\n", value) - value)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::set<std::string> invoked_names(const std::filesystem::path& folder) {
  constexpr std::string_view kCall = "invoke(";
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const std::string text = read_file(entry.path());
    for (std::size_t at = text.find(kCall); at != std::string::npos; at = text.find(kCall, at + 1)) {
      const std::string_view name = quoted_at(text, at + kCall.size());
      // Empty literals and non-literal arguments are skipped, and the set drops repeats.
      if (!name.empty()) names.emplace(name);
    }
  }
  return names;
}

}  // namespace castwell::test_support
