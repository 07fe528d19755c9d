#pragma once
// A small wine prefix in a temporary folder for tests: drive_c with dosdevices/c: linked to it, and registry files
// written from the sections a test gives.
//
//   FakeWinePrefix prefix;
//   prefix.write_system_reg("[Software\\\\Adobe\\\\Photoshop\\\\160.0]\n@=\"C:\\\\Adobe\\\\PS 2025\"\n");
//   auto exe = prefix.make_file("Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");

#include <filesystem>
#include <string>
#include <string_view>

#include "castwell/testing/temp_dir.hpp"

namespace castwell::test_support {

class FakeWinePrefix {
 public:
  FakeWinePrefix();

  const std::filesystem::path& path() const noexcept { return dir_.path(); }
  std::filesystem::path drive_c() const { return dir_.path() / "drive_c"; }

  // Maps a drive letter (dosdevices/<letter>:) to a folder of this machine.
  void map_drive(char letter, const std::filesystem::path& target) const;

  // Writes system.reg (keys relative to \Machine) or user.reg (relative to \User\<sid>): the header, then `body`.
  void write_system_reg(std::string_view body, std::string_view arch = "win64") const;
  void write_user_reg(std::string_view body) const;

  // Creates an empty file, or a folder, at a path below drive C given in Windows form ("Program Files\\Adobe").
  std::filesystem::path make_file(std::string_view below_c) const;
  std::filesystem::path make_dir(std::string_view below_c) const;
  // The host path of a path below drive C, in Windows form.
  std::filesystem::path on_c(std::string_view below_c) const;

 private:
  TempDir dir_;
};

// Text escaped for a registry file: backslashes and double quotes get a backslash.
std::string reg_escape(std::string_view text);

}  // namespace castwell::test_support
