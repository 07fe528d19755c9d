#include "castwell/core/archive.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

constexpr size_t kCopyBufferSize = 8 * 1024;
constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kSymlinkType = 0xA000;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

ZipError zip_error_of(zip_error_t* error) {
  ZipError result{zip_error_code_zip(error), zip_error_strerror(error)};
  return result;
}

ZipError zip_error_of(zip_t* archive) { return zip_error_of(zip_get_error(archive)); }

Result<ArchiveHandle> open_archive(const std::filesystem::path& path) {
  os::File file = TRY(os::open_read(path));
  // libzip takes the descriptor over only when it succeeds; on failure our File still closes it.
  const int fd = ::dup(file.fd());
  if (fd < 0) return fail(os::IoError::last());
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(fd);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ZipError result = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(result);
  }
  return ArchiveHandle(archive);
}

// The Unix file mode of an entry: the upper 16 bits of its external attributes, present only for an entry made on a
// Unix host with non-zero attributes.
std::optional<uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  if (host != ZIP_OPSYS_UNIX || attributes == 0) return std::nullopt;
  return attributes >> 16;
}

Result<void> copy_entry(zip_file_t* entry, const std::filesystem::path& target) {
  os::File out = TRY(os::open_write(target, os::LinkPolicy::Refuse));
  char buffer[kCopyBufferSize];
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) return fail(os::IoError::other(zip_file_strerror(entry)));
    if (n == 0) break;
    TRY(out.write_all(buffer, static_cast<size_t>(n)));
  }
  TRY(out.close());
  return {};
}

}  // namespace

Result<std::vector<std::filesystem::path>> extract_archive(const std::filesystem::path& archive_path,
                                                           const std::filesystem::path& destination,
                                                           bool normalize_backslashes) {
  TRY(os::create_dir_all(destination));
  ArchiveHandle archive = TRY(open_archive(archive_path));

  std::vector<std::filesystem::path> written;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    EntryHandle entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return fail(zip_error_of(archive.get()));

    const char* stored = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!stored) return fail(zip_error_of(archive.get()));
    const std::string stored_name(stored);
    std::string name = stored_name;
    if (normalize_backslashes) std::replace(name.begin(), name.end(), '\\', '/');

    const std::filesystem::path target = TRY(safe_join(destination, name));
    if (!stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\')) {
      TRY(os::create_dir_all(target));
      continue;
    }
    if (auto mode = unix_mode(archive.get(), index); mode && (*mode & kFileTypeMask) == kSymlinkType)
      return fail(CoreError::security_violation("symbolic links are not allowed: " + name));
    if (target.has_parent_path()) TRY(os::create_dir_all(target.parent_path()));
    TRY(copy_entry(entry.get(), target));
    written.push_back(target);
  }
  return written;
}

}  // namespace castwell::core
