// libFuzzer target for the catalog reader (fuzz/CMakeLists.txt; run by scripts/test-stages/20-fuzz.sh, its seeds
// replayed by CTest). Invariants: no crash, leak or undefined behaviour on any input; whatever reads is written out
// in both forms as valid JSON that reads back to an equal catalog, and writing is a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "castwell/core/catalog_json.hpp"

using castwell::core::parse_catalog_bytes;
using castwell::core::parse_catalog_str;
using castwell::core::serialize_catalog;
using castwell::core::serialize_catalog_pretty;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto catalog = parse_catalog_bytes(input);
  if (!catalog) return 0;
  const std::string compact = serialize_catalog(*catalog);
  const std::string pretty = serialize_catalog_pretty(*catalog);
  if (!nlohmann::json::accept(compact) || !nlohmann::json::accept(pretty)) std::abort();
  const auto from_compact = parse_catalog_str(compact);
  const auto from_pretty = parse_catalog_str(pretty);
  if (!from_compact || !from_pretty) std::abort();
  if (!(*from_compact == *catalog) || !(*from_pretty == *catalog)) std::abort();
  if (serialize_catalog(*from_compact) != compact) std::abort();
  return 0;
}
