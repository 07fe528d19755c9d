#include "castwell/testing/page_source.hpp"

#include "castwell/testing/temp_dir.hpp"

namespace castwell::test_support {
namespace {

// The string literal that begins at `at` (its opening quote), without its quotes; empty when none begins there.
std::string_view quoted_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return {};
  const std::size_t end = text.find(text[at], at + 1);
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
    at += text.size() + 1;
  }
  return strings;
}

std::set<std::string> invoked_names(const std::filesystem::path& folder) {
  constexpr std::string_view kCall = "invoke(";
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const std::string text = read_file(entry.path());
    for (std::size_t at = text.find(kCall); at != std::string::npos; at = text.find(kCall, at + 1)) {
      const std::string_view name = quoted_at(text, at + kCall.size());
      if (!name.empty()) names.emplace(name);
    }
  }
  return names;
}

}  // namespace castwell::test_support
