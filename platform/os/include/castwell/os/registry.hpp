#pragma once
// The registry as the Windows side offers it: keys opened under a hive with an access right, sub-keys enumerated by
// index, values queried with their type. Key and value names are UTF-16 and compare without regard to letter case.
// An open key is closed when its object goes away.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/os/expected.hpp"

namespace castwell::os {

enum class RegistryHive : uint8_t { LocalMachine, CurrentUser };

// Access rights: KEY_READ combined with the 64-bit or the 32-bit registry view.
inline constexpr uint32_t kKeyRead64 = 0x20119;
inline constexpr uint32_t kKeyRead32 = 0x20219;

// Value types, numbered as Windows numbers them.
enum class RegValueType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  Qword = 11,
};

// A value's type and its raw data. String types hold UTF-16 code units in little-endian order, with the terminating
// NUL the value was stored with.
struct RegValue {
  uint32_t type = 0;
  std::vector<unsigned char> data;

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// Why a registry call failed.
enum class RegError : uint8_t {
  NotFound,     // no such key or value
  NoMoreItems,  // an enumeration index past the last sub-key
  AccessDenied,
  Failed,       // any other failure (the key went away, the data could not be read, ...)
};

template <class T>
using RegResult = Expected<T, RegError>;

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Opens a key below this one; `path` may hold several names separated by backslashes.
  virtual RegResult<std::unique_ptr<RegistryKey>> open_subkey(std::u16string_view path, uint32_t access) const = 0;
  // How many sub-keys the key holds right now.
  virtual RegResult<uint32_t> subkey_count() const = 0;
  // The name of the sub-key at `index`; RegError::NoMoreItems past the last one.
  virtual RegResult<std::u16string> enum_subkey(uint32_t index) const = 0;
  // The value of that name; the empty name is the key's default value.
  virtual RegResult<RegValue> query_value(std::u16string_view name) const = 0;
};

using RegistryKeyPtr = std::unique_ptr<RegistryKey>;

// The text of a string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as UTF-8: invalid UTF-16 becomes U+FFFD, trailing
// NULs are removed and, in a REG_MULTI_SZ value, each inner NUL becomes a line feed. References to environment
// variables are left as they are. None for any other type.
std::optional<std::string> registry_string_text(const RegValue& value);

// A string value's data: UTF-16LE code units followed by one NUL.
RegValue registry_string_value(RegValueType type, std::u16string_view text);

}  // namespace castwell::os
