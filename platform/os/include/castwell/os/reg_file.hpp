#pragma once
// The text registry files of a wine prefix (system.reg, user.reg): a header line "WINE REGISTRY Version 2", a comment
// naming the key all sections are relative to, then sections "[Key\\Path] stamp" each followed by its values:
//   @="default"   "Name"="text"   "Name"=str(2):"expandable"   "Name"=str(7):"a\0b\0"
//   "Name"=hex:01,02   "Name"=hex(7):61,00,00,00   "Name"=dword:0000002a
// Names and strings are escaped (\\ \" \n \x41 \101 ...); long hex data continues on the next line after a
// backslash. Lines starting with '#' carry metadata (#arch=win64, #time=..., #link).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "castwell/os/registry.hpp"

namespace castwell::os {

struct RegFileKey {
  std::u16string name;  // as written in the file
  // Keyed by the case-folded name, so lookups ignore letter case and enumeration runs in case-insensitive order.
  std::map<std::u16string, std::unique_ptr<RegFileKey>> subkeys;
  struct NamedValue {
    std::u16string name;
    RegValue value;
  };
  std::map<std::u16string, NamedValue> values;

  // The sub-key at a backslash-separated path (letter case ignored), or null.
  const RegFileKey* find(std::u16string_view path) const;
};

struct RegFile {
  // The key every section is relative to, from the header comment ("\Machine", "\User\S-1-5-21-...").
  std::u16string relative_to;
  // The prefix's architecture from "#arch=", when the file names one ("win32", "win64").
  std::string arch;
  RegFileKey root;
};

// Parses the text of a registry file; none when it does not start with the wine registry header. Lines that cannot
// be read are passed over, as wine itself does.
std::optional<RegFile> parse_reg_file(std::string_view text);

// Reads and parses a registry file; none when it cannot be read or is not a registry file.
std::optional<RegFile> read_reg_file(const std::filesystem::path& path);

// An open key of a parsed file, which it keeps alive. `path` is relative to the file's root; NotFound when absent.
RegResult<RegistryKeyPtr> open_reg_file_key(std::shared_ptr<const RegFile> file, std::u16string_view path);

}  // namespace castwell::os
