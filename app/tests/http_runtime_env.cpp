// libcurl is initialised once for the whole test program, as the program's main does.
#include <gtest/gtest.h>

#include <memory>

#include "castwell/core/http.hpp"

namespace {
class HttpRuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<castwell::core::HttpRuntime>();
    ASSERT_TRUE(runtime_->ok());
  }
  void TearDown() override { runtime_.reset(); }

 private:
  std::unique_ptr<castwell::core::HttpRuntime> runtime_;
};
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new HttpRuntimeEnvironment);
}  // namespace
