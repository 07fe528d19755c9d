#pragma once
// libcurl is initialised once for the whole test program, as the program's main does. Include this header in
// exactly one source file of a test program that sends HTTPS requests (its own http_runtime_env.cpp).

#include <gtest/gtest.h>

#include <memory>

#include "castwell/core/http.hpp"

namespace castwell::test_support {

class HttpRuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<core::HttpRuntime>();
    ASSERT_TRUE(runtime_->ok());
  }
  void TearDown() override { runtime_.reset(); }

 private:
  std::unique_ptr<core::HttpRuntime> runtime_;
};

inline ::testing::Environment* const kHttpRuntimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new HttpRuntimeEnvironment);

}  // namespace castwell::test_support
