#include "castwell/core/archive.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "castwell/os/fs.hpp"

namespace castwell::core {

namespace {

// Large enough that unpacking costs few system calls per entry (reads of the archive, writes of the file).
constexpr size_t kCopyBufferSize = 256 * 1024;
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

// The size the central directory states for an entry's data, unpacked.
Result<uint64_t> stated_size(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return fail(zip_error_of(archive));
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

// Copies an entry's data into the file. Data that grows past the entry's stated size (a bomb that states little
// and inflates to much) is stopped before the piece that passes it is written.
Result<void> copy_entry(zip_file_t* entry, uint64_t stated, const std::filesystem::path& target,
                        std::vector<char>& buffer) {
  os::File out = TRY(os::open_write(target, os::LinkPolicy::Refuse));
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(os::IoError::other(zip_file_strerror(entry)));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > stated)
      return fail(os::IoError::other("the data of " + target.filename().string() + " grows past its stated size of " +
                                     std::to_string(stated) + " bytes"));
    TRY(out.write_all(buffer.data(), static_cast<size_t>(n)));
  }
  TRY(out.close());
  return {};
}

// ---- the names as stored
//
// libzip turns a NUL byte in a stored name into a space before anyone sees the name, so a name that the safe-path
// rules refuse as ambiguous would be unpacked under a name the archive does not hold. The names are therefore
// read again from the central directory, by their recorded lengths, whenever a name libzip gives could have held
// a NUL (it has a space).

uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16); }
uint64_t get64(std::string_view b, size_t at) { return get32(b, at) | (static_cast<uint64_t>(get32(b, at + 4)) << 32); }

// Reads `size` bytes at `offset` of the file; none when the file is shorter.
std::optional<std::string> read_at(os::File& file, uint64_t offset, uint64_t size) {
  if (!file.seek(offset)) return std::nullopt;
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = file.read(bytes.data() + done, bytes.size() - done);
    if (!n || *n == 0) return std::nullopt;
    done += *n;
  }
  return bytes;
}

// One header of the central directory as stored: the name by its recorded length, and the CRC.
struct StoredEntry {
  std::string name;
  uint32_t crc = 0;
};

// The headers of the central directory that ends at the end record at `eocd` of `tail` (the file's last bytes,
// starting at `tail_offset`), or none when that record does not lead to `count` headers.
std::optional<std::vector<StoredEntry>> entries_at(os::File& file, uint64_t file_size, std::string_view tail,
                                                   uint64_t tail_offset, size_t eocd, uint64_t count) {
  uint64_t entries = get16(tail, eocd + 10);
  uint64_t cd_size = get32(tail, eocd + 12);
  uint64_t cd_offset = get32(tail, eocd + 16);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // ZIP64: the locator right before the end record names the ZIP64 end record.
    if (eocd < 20 || get32(tail, eocd - 20) != 0x07064b50) return std::nullopt;
    const uint64_t record_at = get64(tail, eocd - 20 + 8);
    if (record_at > file_size || file_size - record_at < 56) return std::nullopt;
    auto record = read_at(file, record_at, 56);
    if (!record || get32(*record, 0) != 0x06064b50) return std::nullopt;
    entries = get64(*record, 32);
    cd_size = get64(*record, 40);
    cd_offset = get64(*record, 48);
  }
  if (entries != count || cd_offset > tail_offset + eocd || cd_size > tail_offset + eocd - cd_offset)
    return std::nullopt;
  auto directory = read_at(file, cd_offset, cd_size);
  if (!directory) return std::nullopt;
  std::vector<StoredEntry> found;
  found.reserve(static_cast<size_t>(count));
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (directory->size() - at < 46 || get32(*directory, at) != 0x02014b50) return std::nullopt;
    const size_t name_length = get16(*directory, at + 28);
    const size_t rest = name_length + get16(*directory, at + 30) + get16(*directory, at + 32);
    if (directory->size() - at - 46 < rest) return std::nullopt;
    found.push_back({directory->substr(at + 46, name_length), get32(*directory, at + 16)});
    at += 46 + rest;
  }
  return found;
}

// The stored names, by entry index, when any of them could hold a NUL; empty when none can. The central directory
// read must be the one libzip read (as many entries, each with the same CRC); otherwise the archive is refused.
Result<std::vector<std::string>> stored_names(zip_t* archive, const std::filesystem::path& path) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  bool spaced = false;
  for (zip_int64_t i = 0; i < count && !spaced; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return fail(zip_error_of(archive));
    spaced = std::strchr(name, ' ') != nullptr;
  }
  if (!spaced) return std::vector<std::string>();
  std::vector<uint32_t> crcs;
  crcs.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) return fail(zip_error_of(archive));
    crcs.push_back((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
  }

  os::File file = TRY(os::open_read(path));
  const uint64_t file_size = TRY(file.metadata()).size;
  const uint64_t tail_size = std::min<uint64_t>(file_size, 65535 + 22 + 20);
  const uint64_t tail_offset = file_size - tail_size;
  auto tail = read_at(file, tail_offset, tail_size);
  if (!tail) return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
  // The end record nearest the end that leads to the directory libzip read.
  for (size_t eocd = tail->size() >= 22 ? tail->size() - 22 : 0; tail->size() >= 22; --eocd) {
    if (get32(*tail, eocd) == 0x06054b50) {
      auto entries = entries_at(file, file_size, *tail, tail_offset, eocd, static_cast<uint64_t>(count));
      bool same = entries.has_value();
      for (size_t i = 0; same && i < entries->size(); ++i) same = (*entries)[i].crc == crcs[i];
      if (same) {
        std::vector<std::string> names;
        names.reserve(entries->size());
        for (StoredEntry& entry : *entries) names.push_back(std::move(entry.name));
        return names;
      }
    }
    if (eocd == 0) break;
  }
  return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
}

// ---- unpacking
//
// A large archive is unpacked by several threads at once: inflating, checking the CRC and writing the files is
// most of an install's time. One pass in entry order first does everything but the file contents (names, checks,
// folders), exactly as the one-thread loop would, and lists the files; then the threads take the listed files in
// order, each with its own reader of the archive. Taking them in order means that when an entry fails, every
// entry before it has been unpacked, so the failure reported is the first in entry order, as with one thread.
// An archive whose files collide (a name repeated, a folder where an earlier file went) is unpacked by one thread,
// since there the order of the writes decides the result.

constexpr zip_int64_t kParallelMinEntries = 32;
constexpr size_t kFilesPerThread = 16;
constexpr unsigned kMaxThreads = 4;

struct EntryFailure {
  zip_uint64_t index = 0;
  CoreError error;
};

// What an entry's name and kind say: its path under the destination, and whether it is a folder.
struct EntryTarget {
  std::filesystem::path path;
  bool folder = false;
};

// What the extraction of one archive shares: where it goes, how names are read, and the names as stored.
struct Extraction {
  std::filesystem::path destination;
  bool normalize_backslashes = false;
  std::vector<std::string> stored;  // by index, when a name could hold a NUL (see stored_names)
  std::vector<uint64_t> sizes;      // by index, the unpacked sizes the central directory states
};

Result<EntryTarget> entry_target(zip_t* archive, zip_uint64_t index, const Extraction& extraction) {
  const std::filesystem::path& destination = extraction.destination;
  const bool normalize_backslashes = extraction.normalize_backslashes;
  if (index < extraction.stored.size() && extraction.stored[index].find('\0') != std::string::npos) {
    // Judged as stored: the NUL makes safe_join refuse it (as absolute or ambiguous), naming it as stored.
    std::string name = extraction.stored[index];
    if (normalize_backslashes) std::replace(name.begin(), name.end(), '\\', '/');
    TRY(safe_join(destination, name));
    return fail(CoreError::security_violation("ambiguous path is not allowed: " + name));
  }
  const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!stored) return fail(zip_error_of(archive));
  const std::string stored_name(stored);
  std::string name = stored_name;
  if (normalize_backslashes) std::replace(name.begin(), name.end(), '\\', '/');
  EntryTarget target{TRY(safe_join(destination, name)), false};
  target.folder = !stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\');
  if (!target.folder) {
    if (auto mode = unix_mode(archive, index); mode && (*mode & kFileTypeMask) == kSymlinkType)
      return fail(CoreError::security_violation("symbolic links are not allowed: " + name));
  }
  return target;
}

Result<void> open_and_copy(zip_t* archive, zip_uint64_t index, uint64_t stated, const std::filesystem::path& target,
                           std::vector<char>& buffer) {
  EntryHandle entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(zip_error_of(archive));
  return copy_entry(entry.get(), stated, target, buffer);
}

// The one-thread loop: each entry opened, judged and written before the next.
Result<std::vector<std::filesystem::path>> extract_in_order(zip_t* archive, const Extraction& extraction) {
  std::vector<std::filesystem::path> written;
  std::vector<char> buffer(kCopyBufferSize);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    EntryHandle entry(zip_fopen_index(archive, index, 0));
    if (!entry) return fail(zip_error_of(archive));
    const EntryTarget target = TRY(entry_target(archive, index, extraction));
    if (target.folder) {
      TRY(os::create_dir_all(target.path));
      continue;
    }
    if (target.path.has_parent_path()) TRY(os::create_dir_all(target.path.parent_path()));
    TRY(copy_entry(entry.get(), extraction.sizes[index], target.path, buffer));
    written.push_back(target.path);
  }
  return written;
}

struct PlannedFile {
  zip_uint64_t index = 0;
  uint64_t stated = 0;  // the entry's stated size, unpacked
  std::filesystem::path target;
};

// The first pass: names judged and folders made in entry order; the files listed. It ends at the first entry that
// fails (the files before it are listed), or with `collision` set when the files cannot be written in any order.
struct Plan {
  std::vector<PlannedFile> files;
  std::optional<EntryFailure> failure;
  bool collision = false;
};

Plan plan_entries(zip_t* archive, const Extraction& extraction) {
  const std::filesystem::path& destination = extraction.destination;
  Plan plan;
  // The files listed so far, by a key that names a path one way however its name was spelt ("a/./b", "a//b").
  std::unordered_set<std::string> file_targets;
  std::unordered_set<std::string> made_folders;
  auto key = [](const std::filesystem::path& path) { return (path.lexically_normal() / "").native(); };
  // True when making `folder` would put a folder where an earlier file goes.
  auto over_a_file = [&](const std::filesystem::path& folder) {
    for (std::filesystem::path p = folder; p.has_relative_path(); p = p.parent_path()) {
      if (file_targets.contains(key(p))) return true;
      if (p == destination || p == p.parent_path()) break;
    }
    return false;
  };
  auto entry_failed = [&](zip_uint64_t index, CoreError error) {
    // The one-thread loop opens the entry before judging it: an entry that cannot be opened fails as that.
    if (EntryHandle probe(zip_fopen_index(archive, index, 0)); !probe) error = CoreError(zip_error_of(archive));
    plan.failure = EntryFailure{index, std::move(error)};
  };

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto target = entry_target(archive, index, extraction);
    if (!target) {
      entry_failed(index, std::move(target).error());
      return plan;
    }
    const std::filesystem::path folder = target->folder ? target->path : target->path.parent_path();
    std::string folder_key = key(folder);
    // A folder made for an earlier entry needs no second look: no file listed after it can be where it is.
    const bool new_folder = !made_folders.contains(folder_key);
    if ((new_folder && over_a_file(folder)) || (!target->folder && file_targets.contains(key(target->path)))) {
      plan.collision = true;
      return plan;
    }
    if (target->folder) {
      if (EntryHandle probe(zip_fopen_index(archive, index, 0)); !probe) {
        plan.failure = EntryFailure{index, CoreError(zip_error_of(archive))};
        return plan;
      }
    }
    if (new_folder) {
      if (auto made = os::create_dir_all(folder); !made) {
        entry_failed(index, CoreError(std::move(made).error()));
        return plan;
      }
      made_folders.insert(std::move(folder_key));
    }
    if (target->folder) continue;
    file_targets.insert(key(target->path));
    plan.files.push_back({index, extraction.sizes[index], std::move(target->path)});
  }
  return plan;
}

// The listed files, shared by the threads that write them.
class FileQueue {
 public:
  explicit FileQueue(const std::vector<PlannedFile>& files) : files_(files) {}

  // Writes files taken in list order until none is left or one failed; never throws.
  void work(zip_t* archive) noexcept {
    std::vector<char> buffer;
    try {
      buffer.resize(kCopyBufferSize);
    } catch (...) {
      return;  // the other threads take the files
    }
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const size_t next = next_.fetch_add(1, std::memory_order_relaxed);
      if (next >= files_.size()) return;
      const PlannedFile& file = files_[next];
      try {
        if (auto copied = open_and_copy(archive, file.index, file.stated, file.target, buffer); !copied)
          record(file.index, std::move(copied).error());
      } catch (const std::exception& error) {
        record(file.index, CoreError(os::IoError::other(std::string("cannot unpack an entry: ") + error.what())));
      }
    }
  }

  // The failure of the first entry in list order that failed.
  std::optional<EntryFailure> first_failure() {
    std::lock_guard lock(mutex_);
    return std::move(failure_);
  }

 private:
  void record(zip_uint64_t index, CoreError error) noexcept {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
    if (!failure_ || index < failure_->index) failure_ = EntryFailure{index, std::move(error)};
  }

  const std::vector<PlannedFile>& files_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<EntryFailure> failure_;
};

// Writes the planned files with this thread and up to `helpers` more, each helper with its own reader of the
// archive. A helper that cannot be started or cannot open the archive leaves its share to the others.
std::optional<EntryFailure> write_files(zip_t* archive, const std::filesystem::path& archive_path,
                                        const std::vector<PlannedFile>& files, unsigned helpers) {
  FileQueue queue(files);
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < helpers; ++n) {
    try {
      threads.emplace_back([&queue, &archive_path] {
        try {
          if (auto own = open_archive(archive_path)) queue.work(own->get());
        } catch (...) {
          // This helper's share goes to the others.
        }
      });
    } catch (...) {
      break;
    }
  }
  queue.work(archive);
  for (std::thread& thread : threads) thread.join();
  return queue.first_failure();
}

unsigned helper_threads(size_t files) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min<size_t>({cores, kMaxThreads, std::max<size_t>(1, files / kFilesPerThread)});
  return static_cast<unsigned>(wanted - 1);
}

}  // namespace

Result<std::vector<std::filesystem::path>> extract_archive(const std::filesystem::path& archive_path,
                                                           const std::filesystem::path& destination,
                                                           bool normalize_backslashes) {
  TRY(os::create_dir_all(destination));
  ArchiveHandle archive = TRY(open_archive(archive_path));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  Extraction extraction{destination, normalize_backslashes, TRY(stored_names(archive.get(), archive_path)), {}};

  // What the entries say they unpack to must fit where they go, before anything is unpacked; copying then holds
  // each entry to its stated size.
  extraction.sizes.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    extraction.sizes.push_back(TRY(stated_size(archive.get(), static_cast<zip_uint64_t>(i))));
    total = extraction.sizes.back() > UINT64_MAX - total ? UINT64_MAX : total + extraction.sizes.back();
  }
  if (const uint64_t free = TRY(os::available_space(destination)); total > free) {
    return fail(CoreError::install_failed("not enough free space to unpack the package: it needs " +
                                          std::to_string(total) + " bytes, " + std::to_string(free) +
                                          " bytes are free"));
  }

  const unsigned helpers = count >= kParallelMinEntries ? helper_threads(static_cast<size_t>(count)) : 0;
  if (helpers == 0) return extract_in_order(archive.get(), extraction);

  Plan plan = plan_entries(archive.get(), extraction);
  if (plan.collision) return extract_in_order(archive.get(), extraction);
  std::optional<EntryFailure> failure = write_files(archive.get(), archive_path, plan.files, helpers);
  // Every listed file comes before the entry the first pass stopped at.
  if (!failure) failure = std::move(plan.failure);
  if (failure) return fail(std::move(failure->error));

  std::vector<std::filesystem::path> written;
  written.reserve(plan.files.size());
  for (PlannedFile& file : plan.files) written.push_back(std::move(file.target));
  return written;
}

}  // namespace castwell::core
