/*
 * Lays out a fake Wine prefix: a drive_c folder, dosdevices links for drive letters, and
 * system.reg and user.reg files behind a registry header. on_c turns Windows-style paths below C:
 * into host paths, and make_file and make_dir build on it. reg_escape prepares text for quoted
 * registry values.
 */
#include "castwell/testing/wine_prefix.hpp"

namespace castwell::test_support {

FakeWinePrefix::FakeWinePrefix() {
  std::filesystem::create_directories(drive_c());
  std::filesystem::create_directories(path() / "dosdevices");
  // The target is relative, so c: resolves to this prefix's drive_c wherever the prefix lies.
  std::filesystem::create_directory_symlink("../drive_c", path() / "dosdevices" / "c:");
}

void FakeWinePrefix::map_drive(char letter, const std::filesystem::path& target) const {
  const std::filesystem::path link = path() / "dosdevices" / std::string{letter, ':'};
  std::error_code ec;
  // Removing any earlier link first lets a drive be mapped again; a link that is not there is not
  // an error.
  std::filesystem::remove(link, ec);
  std::filesystem::create_directory_symlink(target, link);
}

void FakeWinePrefix::write_system_reg(std::string_view body, std::string_view arch) const {
  write_file(path() / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=" +
                                        std::string(arch) + "\n\n" + std::string(body));
}

void FakeWinePrefix::write_user_reg(std::string_view body) const {
  write_file(path() / "user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
                                  "\n#arch=win64\n\n" + std::string(body));
}

std::filesystem::path FakeWinePrefix::on_c(std::string_view below_c) const {
  std::string relative(below_c);
  for (char& c : relative)
    if (c == '\\') c = '/';
  return drive_c() / relative;
}

std::filesystem::path FakeWinePrefix::make_file(std::string_view below_c) const {
  std::filesystem::path file = on_c(below_c);
  write_file(file, "");
  return file;
}

std::filesystem::path FakeWinePrefix::make_dir(std::string_view below_c) const {
  std::filesystem::path folder = on_c(below_c);
  std::filesystem::create_directories(folder);
  return folder;
}

std::string reg_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backslashes and double quotes get a backslash before them, so C:\x"y becomes C:\\x\"y.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace castwell::test_support
