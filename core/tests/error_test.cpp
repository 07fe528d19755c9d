/*
 * Checks how CoreError turns into text and which kind it reports, including errors wrapped from
 * the I/O, JSON, SQLite, HTTP and zip layers. It also checks how TRY carries the first failure out
 * of a chain of Result calls. The tests build errors through the factory functions, then compare
 * to_string, kind, message or the wrapped accessor against fixed values.
 */
#include "castwell/core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace castwell::core {
namespace {

// One table row: an error and the exact text to_string must give for it.
struct DisplayCase {
  CoreError error;
  std::string expected;
};

TEST(CoreErrorDisplay, EachKindShowsItsPrefixOrTheWrappedText) {
  // Wrapped errors show their own text with no prefix. A JsonError adds "at line L column C" only
  // when it holds a position, as the two JSON rows show. An empty URL still gets its prefix.
  const DisplayCase cases[] = {
      {CoreError::invalid_catalog("unsupported schema version 2"), "invalid catalog: unsupported schema version 2"},
      {CoreError::invalid_identifier("a/b"), "invalid identifier: a/b"},
      {CoreError::unsupported_url(""), "unsupported URL: "},
      {CoreError::not_found("x"), "not found: x"},
      {CoreError::incompatible(PluginHost::Photoshop, "x"), "incompatible Photoshop: x"},
      {CoreError::incompatible(PluginHost::SketchUp, "x"), "incompatible SketchUp: x"},
      {CoreError::incompatible(PluginHost::Max3ds, "x"), "incompatible 3ds Max: x"},
      {CoreError::security_violation("x"), "security violation: x"},
      {CoreError::download_failed("x"), "download failed: x"},
      {CoreError::verification_failed("x"), "verification failed: x"},
      {CoreError::install_failed("x"), "install failed: x"},
      {CoreError::permission_denied(R"(C:\Users\Me\AppData)"),
       R"(permission denied writing install target: C:\Users\Me\AppData)"},
      {CoreError::state("x"), "state error: x"},
      {os::IoError::from_code(EACCES), "Permission denied (os error 13)"},
      {JsonError{"EOF while parsing an object", 3, 7}, "EOF while parsing an object at line 3 column 7"},
      {JsonError{"path contains invalid UTF-8 characters", {}, {}}, "path contains invalid UTF-8 characters"},
      {SqliteError{14, "unable to open database file"}, "unable to open database file"},
      {HttpError{HttpError::Kind::Status, "HTTP status client error (404 Not Found) for url (https://h/x)", 404},
       "HTTP status client error (404 Not Found) for url (https://h/x)"},
      {ZipError{19, "Not a zip archive"}, "Not a zip archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.expected);
}

TEST(CoreErrorDisplay, EachHostsIncompatibleErrorIsItsOwnKind) {
  EXPECT_EQ(CoreError::incompatible(PluginHost::Photoshop, "x").kind(), CoreErrorKind::IncompatiblePhotoshop);
  EXPECT_EQ(CoreError::incompatible(PluginHost::SketchUp, "x").kind(), CoreErrorKind::IncompatibleSketchUp);
  EXPECT_EQ(CoreError::incompatible(PluginHost::Max3ds, "x").kind(), CoreErrorKind::Incompatible3dsMax);
  // message gives the bare text, without the host prefix that to_string adds.
  EXPECT_EQ(CoreError::incompatible(PluginHost::Max3ds, "y").message(), "y");
}

TEST(CoreErrorDisplay, AWrappedDisplayTextKeepsBothPrefixes) {
  const auto inner = CoreError::download_failed("HTTP 500");
  // Wrapping a displayed error as the text of another repeats the prefix rather than merging it.
  EXPECT_EQ(to_string(CoreError::download_failed(to_string(inner))), "download failed: download failed: HTTP 500");
}

TEST(CoreErrorKinds, WrappedFailuresStayInspectable) {
  CoreError e = os::IoError::from_code(ENOENT);
  EXPECT_EQ(e.kind(), CoreErrorKind::Io);
  // io() must be non-null before its code is read; accessors for other layers, such as json(),
  // return null.
  ASSERT_NE(e.io(), nullptr);
  EXPECT_EQ(e.io()->code, ENOENT);
  EXPECT_EQ(e.json(), nullptr);
}

Result<int> half(int v) {
  // Odd input fails with "odd"; even input is halved.
  if (v % 2) return fail(CoreError::invalid_catalog("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // For 8, half gives 4 and then 2. For 6, half gives 3, the second half fails, and TRY returns
  // that "odd" error at once.
  int h = TRY(half(v));
  return TRY(half(h));
}

os::IoResult<void> io_step(bool ok) {
  if (!ok) return fail(os::IoError::from_code(EIO));
  return {};
}

Result<std::string> through_io(bool ok) {
  // TRY on a void result keeps no value; a failed IoResult becomes a CoreError of kind Io.
  TRY(io_step(ok));
  return std::string("done");
}

TEST(ResultTry, PropagatesTheFirstErrorAndConvertsFacilityErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_EQ(through_io(true).value(), "done");
  EXPECT_EQ(through_io(false).error().kind(), CoreErrorKind::Io);
}

}  // namespace
}  // namespace castwell::core
