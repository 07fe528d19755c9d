#pragma once
// Matchers for the program's Expected values:
//
//   EXPECT_THAT(install_package(request), Succeeded());
//   EXPECT_THAT(validate_catalog(c), FailedWithMessage("invalid catalog: unsupported schema version 2"));
//   EXPECT_THAT(load_catalog(path), FailedWithMessage(::testing::HasSubstr("(os error 2)")));
//   EXPECT_THAT(read(c.input), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected));
//
// A failure's message is its error's display text: a CoreError's to_string, a JsonError's text() (with its
// position), a text error as it stands. Both matchers have one type, so a table of cases can pick either, and a
// mismatch shows the message that the result carried.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "castwell/os/expected.hpp"

namespace castwell {
namespace test_support {

// The display text of an error of any of the program's error types.
template <class E>
std::string error_message(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.text() } -> std::convertible_to<std::string>; }) {
    return error.text();
  } else if constexpr (requires { { error.text } -> std::convertible_to<std::string>; }) {
    return error.text;
  } else {
    return to_string(error);  // found by argument-dependent lookup (core::to_string of a CoreError)
  }
}

class ResultMatcher {
 public:
  // No message matcher: the result must have succeeded.
  explicit ResultMatcher(std::optional<::testing::Matcher<const std::string&>> message)
      : message_(std::move(message)) {}

  template <class T, class E>
  bool MatchAndExplain(const Expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) return !message_;
    if (!message_) return false;
    return message_->MatchAndExplain(error_message(result.error()), listener);
  }

  void DescribeTo(std::ostream* out) const {
    if (!message_) {
      *out << "succeeded";
      return;
    }
    *out << "failed with a message that ";
    message_->DescribeTo(out);
  }

  void DescribeNegationTo(std::ostream* out) const {
    if (!message_) {
      *out << "failed";
      return;
    }
    *out << "succeeded, or failed with a message that ";
    message_->DescribeNegationTo(out);
  }

 private:
  std::optional<::testing::Matcher<const std::string&>> message_;
};

// The result holds a value.
inline ::testing::PolymorphicMatcher<ResultMatcher> Succeeded() {
  return ::testing::MakePolymorphicMatcher(ResultMatcher(std::nullopt));
}

// The result holds an error whose message is `message` (a text, or a matcher of texts).
inline ::testing::PolymorphicMatcher<ResultMatcher> FailedWithMessage(::testing::Matcher<const std::string&> message) {
  return ::testing::MakePolymorphicMatcher(ResultMatcher(std::move(message)));
}

}  // namespace test_support

// How a result shows in a failed expectation: "succeeded", or "failed with" and its message.
template <class T, class E>
void PrintTo(const Expected<T, E>& result, std::ostream* out) {
  if (result.has_value()) {
    *out << "succeeded";
  } else {
    *out << "failed with \"" << test_support::error_message(result.error()) << '"';
  }
}

}  // namespace castwell
