/*
 * Checks that path_text_lossy turns an invalid UTF-8 byte in a path into U+FFFD and leaves valid
 * text, Chinese included, unchanged.
 */
#include "castwell/core/path_text.hpp"

#include <gtest/gtest.h>

namespace castwell::core {
namespace {

TEST(PathText, InvalidPartsBecomeReplacementCharactersAndTheRestStays) {
  EXPECT_EQ(path_text_lossy(std::filesystem::path("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text_lossy(std::filesystem::path("/插件/a b.rbz")), "/插件/a b.rbz");
}

}  // namespace
}  // namespace castwell::core
