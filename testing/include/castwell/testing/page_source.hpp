#pragma once
// Reading the page's scripts (ui/src) for the tests that hold the page's own copies of native lists (its item
// fields, the command names it calls) against the native tables.

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace castwell::test_support {

// The quoted strings ('...' or "...") of the array literal that follows `head` in `source`, in their order, up to
// the array's closing bracket; nothing when `head` is not in `source`.
std::vector<std::string> quoted_strings_after(std::string_view source, std::string_view head);

// The rows of the page's HOSTS table (ui/src/page-state.js), in its order, each as its key and the values of
// `fields` (quotes taken off; "(missing)" for a field the row lacks). A row is "  key: {", its fields on the same line
// or on the lines that follow, and "}," closing it; the key quoted or not.
std::vector<std::vector<std::string>> page_host_rows(const std::filesystem::path& source_dir,
                                                     std::initializer_list<std::string_view> fields);

// Every name that the scripts under `folder` (its .js files, sub-folders included) pass as a quoted first argument
// to an `invoke(` call.
std::set<std::string> invoked_names(const std::filesystem::path& folder);

}  // namespace castwell::test_support
