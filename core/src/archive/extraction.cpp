// Unpacking.
//
// A large archive is unpacked by several threads at once: inflating, checking the CRC and writing the files is
// most of an install's time. One pass in entry order first does everything but the file contents (names, checks,
// folders), exactly as the one-thread loop would, and lists the files; then the threads take the listed files in
// order and read their data themselves (EntryReader). Taking them in order means that when an entry fails, every
// entry before it has been unpacked, so the failure reported is the first in entry order, as with one thread.
// An archive whose files collide (a name repeated, a folder where an earlier file went), or one with an entry that
// only libzip can read (another compression method, encryption), is unpacked by one thread, since there the order
// of the writes decides the result, or libzip must read every entry.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "internal.hpp"

namespace castwell::core {

namespace {

using namespace archive_internal;

constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kSymlinkType = 0xA000;

// The Unix file mode of an entry: the upper 16 bits of its external attributes, present only for an entry made on a
// Unix host with non-zero attributes.
std::optional<uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  if (host != ZIP_OPSYS_UNIX || attributes == 0) return std::nullopt;
  return attributes >> 16;
}

// Copies an entry's data into the file. Data that grows past the entry's stated size (a bomb that states little
// and inflates to much) is stopped before the piece that passes it is written. With `writeback` the file's
// write-back is started as it is closed.
Result<void> copy_entry(zip_file_t* entry, uint64_t stated, const std::filesystem::path& target,
                        std::vector<char>& buffer, bool writeback) {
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
  if (writeback) out.start_writeback();
  TRY(out.close());
  return {};
}

constexpr uint64_t kParallelMinEntries = 32;
constexpr size_t kFilesPerThread = 16;
constexpr unsigned kMaxThreads = 4;

// What the extraction of one archive shares: where it goes, how names are read, the names that hold a NUL as
// stored, and what the central directory states for each entry.
struct Extraction {
  std::filesystem::path destination;
  bool normalize_backslashes = false;
  os::Durability durability = os::Durability::Cached;
  std::vector<std::pair<uint64_t, std::string>> nul_names;  // by ascending index
  TableVector<uint64_t> sizes;                              // by index, the unpacked sizes stated
  TableVector<StoredEntry> stored;  // by index, where the data lies; empty when the entries are for libzip alone
};

// The path of a name under the destination, as safe_join makes it, for a name that passed safe_join.
std::filesystem::path joined_path(const std::filesystem::path& destination, std::string_view name) {
  std::string joined = destination.native();
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return std::filesystem::path(std::move(joined));
}

// The name of an entry, judged by safe_join: its path under the destination, the name that path ends in, and
// whether it is a folder.
struct EntryTarget {
  std::filesystem::path path;
  std::string name;
  bool folder = false;
};

// Entry `index` of the archive, which is entry `local` of libzip's reader `archive`. Its name is judged as text
// (EntryNames), never as the bytes stored.
Result<EntryTarget> entry_target(zip_t* archive, zip_uint64_t local, uint64_t index, const Extraction& extraction,
                                 EntryNames& names) {
  const std::filesystem::path& destination = extraction.destination;
  const bool normalize_backslashes = extraction.normalize_backslashes;
  const auto& nul_names = extraction.nul_names;
  const auto nul = std::lower_bound(nul_names.begin(), nul_names.end(), index,
                                    [](const auto& named, uint64_t i) { return named.first < i; });
  if (nul != nul_names.end() && nul->first == index) {
    // Judged as stored: the NUL makes safe_join refuse it (as absolute or ambiguous), naming it as stored.
    std::string name = TRY(names.text(nul->second));
    if (normalize_backslashes) std::replace(name.begin(), name.end(), '\\', '/');
    TRY(safe_join(destination, name));
    return fail(CoreError::security_violation("ambiguous path is not allowed: " + name));
  }
  const char* stored = zip_get_name(archive, local, ZIP_FL_ENC_RAW);
  if (!stored) return fail(zip_error_of(archive));
  EntryTarget target;
  target.name = TRY(names.text(stored));
  target.folder = !target.name.empty() && (target.name.back() == '/' || target.name.back() == '\\');
  if (normalize_backslashes) std::replace(target.name.begin(), target.name.end(), '\\', '/');
  target.path = TRY(safe_join(destination, target.name));
  if (!target.folder) {
    if (auto mode = unix_mode(archive, local); mode && (*mode & kFileTypeMask) == kSymlinkType)
      return fail(CoreError::security_violation("symbolic links are not allowed: " + target.name));
  }
  return target;
}

bool writes_back(const Extraction& extraction) { return extraction.durability == os::Durability::Synced; }

Result<void> open_and_copy(zip_t* archive, zip_uint64_t local, uint64_t stated, const std::filesystem::path& target,
                           std::vector<char>& buffer, bool writeback) {
  EntryHandle entry(zip_fopen_index(archive, local, 0));
  if (!entry) return fail(zip_error_of(archive));
  return copy_entry(entry.get(), stated, target, buffer, writeback);
}

// The key under which a judged name is known however it is spelt ("a/./b", "a//b", "a/b/"): its components
// without empty ones and "." marks, joined by "/". The name has passed safe_join, so it holds no "..", no
// backslash and no root, and the key names one path under the destination exactly as a lexically normal path
// would.
void name_key(std::string_view name, std::string& key) {
  key.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
}

// The name of the folder an entry's file goes in: the name without its last component, as parent_path has it.
std::string_view folder_name(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : file_name.substr(0, slash);
}

// The folders an extraction made under the destination, by key (name_key), each with every folder above it: the
// folders whose entries a durable extraction must sync, with the destination itself.
class MadeFolders {
 public:
  // The folder of key `key`, and those above it.
  void add(std::string_view key) {
    while (!key.empty() && keys_.emplace(key).second) key = folder_name(key);
  }
  const std::unordered_set<std::string>& keys() const noexcept { return keys_; }

 private:
  std::unordered_set<std::string> keys_;
};

// The one-thread loop: each entry opened, judged and written before the next.
Result<WrittenFiles> extract_in_order(ArchiveReader& reader, const Extraction& extraction, MadeFolders& folders) {
  WrittenFiles written(extraction.destination);
  std::vector<char> buffer(kCopyBufferSize);
  std::string key;
  EntryNames names;
  for (uint64_t index = 0; index < reader.count(); ++index) {
    const auto [archive, local] = TRY(reader.at(index));
    EntryHandle entry(zip_fopen_index(archive, local, 0));
    if (!entry) return fail(zip_error_of(archive));
    EntryTarget target = TRY(entry_target(archive, local, index, extraction, names));
    name_key(target.folder ? std::string_view(target.name) : folder_name(target.name), key);
    if (target.folder) {
      TRY(os::create_dir_all(target.path));
      folders.add(key);
      continue;
    }
    if (target.path.has_parent_path()) TRY(os::create_dir_all(target.path.parent_path()));
    folders.add(key);
    TRY(copy_entry(entry.get(), extraction.sizes[index], target.path, buffer, writes_back(extraction)));
    written.add(target.name);
  }
  return written;
}

// A set of the keys of the files listed so far, held as 64-bit hashes: a hash that two keys share can only make
// the pass see a collision that is not there, which costs the threads, never the result.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, 0);
  }
  static uint64_t hash_of(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    return h == 0 ? 1 : h;
  }
  bool contains(uint64_t h) const {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(uint64_t h) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(h);
  }

 private:
  void place(uint64_t h) {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++used_;
        return;
      }
    }
  }
  void grow() {
    TableVector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    used_ = 0;
    for (uint64_t h : old)
      if (h != 0) place(h);
  }
  TableVector<uint64_t> slots_;
  size_t used_ = 0;
};

struct EntryFailure {
  uint64_t index = 0;
  std::optional<CoreError> error;  // none: the entry's data is for libzip to judge (see EntryReader)
  size_t position = 0;             // in the plan's files
};

// The first pass: names judged and folders made in entry order; the files listed by entry index, their names in
// the list of written files. It ends at the first entry that fails (the files before it are listed), or with
// `one_thread` set when the files cannot be written in any order or are not all readable by the threads.
struct Plan {
  TableVector<uint64_t> files;
  WrittenFiles written;
  std::optional<EntryFailure> failure;
  bool one_thread = false;
};

Plan plan_entries(ArchiveReader& reader, const Extraction& extraction, MadeFolders& folders) {
  Plan plan;
  plan.written = WrittenFiles(extraction.destination);
  const auto count = static_cast<size_t>(reader.count());
  plan.files.reserve(count);
  KeySet file_keys(count);
  // The folders made so far, by key. A folder made for an earlier entry needs no second look: no file listed after
  // it can be where it is.
  std::unordered_set<std::string> made_folders;
  std::string key, file_key;
  EntryNames names;
  // True when making the folder of key `folder` would put a folder where an earlier file goes: that folder or one
  // above it, up to the destination itself, is a listed file.
  auto over_a_file = [&](std::string_view folder) {
    for (;;) {
      if (file_keys.contains(KeySet::hash_of(folder))) return true;
      if (folder.empty()) return false;
      folder = folder_name(folder);
    }
  };

  for (size_t index = 0; index < count; ++index) {
    auto held = reader.at(index);
    if (!held) {
      plan.failure = EntryFailure{index, std::move(held).error(), plan.files.size()};
      return plan;
    }
    zip_t* const archive = held->first;
    const zip_uint64_t local = held->second;
    // The one-thread loop opens the entry before judging it: an entry that cannot be opened fails as that.
    auto entry_failed = [&](CoreError error) {
      if (EntryHandle probe(zip_fopen_index(archive, local, 0)); !probe) error = CoreError(zip_error_of(archive));
      plan.failure = EntryFailure{index, std::move(error), plan.files.size()};
    };
    auto target = entry_target(archive, local, index, extraction, names);
    if (!target) {
      entry_failed(std::move(target).error());
      return plan;
    }
    const std::string_view name = target->name;
    name_key(target->folder ? name : folder_name(name), key);
    const bool new_folder = !made_folders.contains(key);
    uint64_t file_hash = 0;
    if (!target->folder) {
      name_key(name, file_key);
      file_hash = KeySet::hash_of(file_key);
    }
    if ((new_folder && over_a_file(key)) || (!target->folder && file_keys.contains(file_hash))) {
      plan.one_thread = true;
      return plan;
    }
    if (target->folder) {
      if (EntryHandle probe(zip_fopen_index(archive, local, 0)); !probe) {
        plan.failure = EntryFailure{index, CoreError(zip_error_of(archive)), plan.files.size()};
        return plan;
      }
    }
    if (new_folder) {
      const std::filesystem::path folder = target->folder ? target->path : target->path.parent_path();
      if (auto made = os::create_dir_all(folder); !made) {
        entry_failed(CoreError(std::move(made).error()));
        return plan;
      }
      made_folders.insert(key);
      folders.add(key);
    }
    if (target->folder) continue;
    if (extraction.stored.empty() || !readable_here(extraction.stored[index])) {
      plan.one_thread = true;
      return plan;
    }
    file_keys.insert(file_hash);
    plan.files.push_back(index);
    plan.written.add(name);
  }
  return plan;
}

// The listed files, shared by the threads that write them.
class FileQueue {
 public:
  FileQueue(const Plan& plan, const Extraction& extraction) : plan_(plan), extraction_(extraction) {}

  // Writes files taken in list order until none is left or one failed; never throws.
  void work(int fd) noexcept {
    try {
      EntryReader reader(fd, extraction_.stored, writes_back(extraction_));
      if (!reader.ready()) return;  // the other threads take the files
      for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const size_t next = next_.fetch_add(1, std::memory_order_relaxed);
        if (next >= plan_.files.size()) return;
        const uint64_t index = plan_.files[next];
        try {
          auto copied = reader.copy(index, extraction_.sizes[index], plan_.written[next]);
          if (!copied) {
            record({index, std::move(copied).error(), next});
          } else if (*copied == Copied::ForTheArchiveReader) {
            record({index, std::nullopt, next});
          }
        } catch (const std::exception& error) {
          record({index, CoreError(os::IoError::other(std::string("cannot unpack an entry: ") + error.what())), next});
        }
      }
    } catch (...) {
      // This thread's share goes to the others; the caller sees a file that no thread took.
    }
  }

  // The failure of the first entry in list order that failed, or of the first file that no thread took.
  std::optional<EntryFailure> first_failure() {
    std::lock_guard lock(mutex_);
    const size_t taken = std::min(next_.load(), plan_.files.size());
    if (!failure_ && taken < plan_.files.size()) {
      // No thread could read (every reader failed to start): libzip takes the files from there.
      failure_ = EntryFailure{plan_.files[taken], std::nullopt, taken};
    }
    return std::move(failure_);
  }

 private:
  void record(EntryFailure failure) noexcept {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
    if (!failure_ || failure.position < failure_->position) failure_ = std::move(failure);
  }

  const Plan& plan_;
  const Extraction& extraction_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<EntryFailure> failure_;
};

// Writes the planned files with this thread and up to `helpers` more, all reading the one open archive file. A
// helper that cannot be started leaves its share to the others.
std::optional<EntryFailure> write_files(int fd, const Plan& plan, const Extraction& extraction, unsigned helpers) {
  FileQueue queue(plan, extraction);
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < helpers; ++n) {
    try {
      threads.emplace_back([&queue, fd] { queue.work(fd); });
    } catch (...) {
      break;
    }
  }
  queue.work(fd);
  for (std::thread& thread : threads) thread.join();
  return queue.first_failure();
}

unsigned helper_threads(size_t files) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t wanted = std::min<size_t>({cores, kMaxThreads, std::max<size_t>(1, files / kFilesPerThread)});
  return static_cast<unsigned>(wanted - 1);
}

// The planned files from `position` on, written by libzip one after another: after an entry whose data the threads
// left to libzip, which either fails it (the extraction's error) or writes it after all.
Result<void> write_in_order_from(ArchiveReader& reader, const Plan& plan, const Extraction& extraction,
                                 size_t position) {
  std::vector<char> buffer(kCopyBufferSize);
  for (size_t i = position; i < plan.files.size(); ++i) {
    const uint64_t index = plan.files[i];
    const auto [archive, local] = TRY(reader.at(index));
    TRY(open_and_copy(archive, local, extraction.sizes[index], plan.written[i], buffer, writes_back(extraction)));
  }
  return {};
}

}  // namespace

void WrittenFiles::add(std::string_view name) {
  names_.insert(names_.end(), name.begin(), name.end());
  ends_.push_back(names_.size());
}

std::string_view WrittenFiles::name(size_t i) const noexcept {
  const size_t begin = i == 0 ? 0 : static_cast<size_t>(ends_[i - 1]);
  return std::string_view(names_.data() + begin, static_cast<size_t>(ends_[i]) - begin);
}

std::filesystem::path WrittenFiles::operator[](size_t i) const { return joined_path(destination_, name(i)); }

std::vector<std::filesystem::path> WrittenFiles::paths() const {
  std::vector<std::filesystem::path> all;
  all.reserve(size());
  for (size_t i = 0; i < size(); ++i) all.push_back((*this)[i]);
  return all;
}

namespace {

// Unpacks the archive (extract_archive) and notes the folders it made.
Result<WrittenFiles> unpack(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                            bool normalize_backslashes, os::Durability durability, MadeFolders& folders) {
  TRY(os::create_dir_all(destination));
  os::File file = TRY(os::open_read(archive_path));
  Extraction extraction{destination, normalize_backslashes, durability, {}, {}, {}};

  // A large plain archive is read a slice at a time (ArchiveReader); any other archive libzip opens whole, and the
  // central directory as stored must then be the one libzip read: as many entries, each with the same CRC, for the
  // names as stored; the same sizes and method too, for the threads to read the data.
  auto directory = read_stored_directory(file, std::nullopt);
  // libzip would refuse to open it, saying only that the archive is inconsistent.
  if (directory && directory->misflagged_name) return fail(misflagged_name(*directory->misflagged_name));
  std::optional<ArchiveReader> reader;
  if (directory && directory->plain && directory->entries.size() > kSliceEntries) {
    extraction.nul_names = std::move(directory->nul_names);
    extraction.sizes.reserve(directory->entries.size());
    for (const StoredEntry& entry : directory->entries) extraction.sizes.push_back(entry.size);
    extraction.stored = std::move(directory->entries);
    reader = ArchiveReader::sliced(file, *directory, extraction.stored);
  } else {
    const uint64_t prefix = directory ? directory->prefix : 0;
    reader = TRY(ArchiveReader::whole(file, prefix));
    zip_t* archive = TRY(reader->at(0)).first;
    const uint64_t count = reader->count();
    extraction.sizes.reserve(static_cast<size_t>(count));
    bool same_names = directory && directory->entries.size() == count;
    for (uint64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive, i, 0, &st) != 0) return fail(zip_error_of(archive));
      extraction.sizes.push_back((st.valid & ZIP_STAT_SIZE) ? st.size : 0);
      same_names = same_names && directory->entries[static_cast<size_t>(i)].crc == ((st.valid & ZIP_STAT_CRC) ? st.crc : 0);
    }
    // Not the directory libzip read: the one nearest the end that is.
    if (!same_names) directory = read_stored_directory(file, count, archive, prefix);
    same_names = directory.has_value();
    bool same_data = same_names;
    for (uint64_t i = 0; same_data && i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      same_data = zip_stat_index(archive, i, 0, &st) == 0 && stat_agrees(st, directory->entries[static_cast<size_t>(i)]);
    }
    if (same_names) {
      extraction.nul_names = std::move(directory->nul_names);
      if (same_data) extraction.stored = std::move(directory->entries);
    } else if (TRY(any_spaced_name(archive))) {
      // A name could hold a NUL that only the stored directory would show.
      if (!directory && directory.error() == DirectoryProblem::Unreadable)
        return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
      return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
    }
  }
  const uint64_t count = reader->count();

  // What the entries say they unpack to must fit where they go, before anything is unpacked; copying then holds
  // each entry to its stated size.
  uint64_t total = 0;
  for (const uint64_t stated : extraction.sizes) total = stated > UINT64_MAX - total ? UINT64_MAX : total + stated;
  if (const uint64_t free = TRY(os::available_space(destination)); total > free) {
    return fail(CoreError::install_failed("not enough free space to unpack the package: it needs " +
                                          std::to_string(total) + " bytes, " + std::to_string(free) +
                                          " bytes are free"));
  }

  const unsigned helpers = count >= kParallelMinEntries ? helper_threads(static_cast<size_t>(count)) : 0;
  if (helpers == 0 || extraction.stored.empty()) return extract_in_order(*reader, extraction, folders);

  Plan plan = plan_entries(*reader, extraction, folders);
  if (plan.one_thread) return extract_in_order(*reader, extraction, folders);
  // The threads need only the stored directory: libzip's reader goes before they start, and comes back only to
  // judge an entry whose data they left to it.
  reader->release();
  std::optional<EntryFailure> failure = write_files(file.fd(), plan, extraction, helpers);
  if (failure && !failure->error) {
    TRY(write_in_order_from(*reader, plan, extraction, failure->position));
    failure.reset();
  }
  // Every listed file comes before the entry the first pass stopped at.
  if (!failure) failure = std::move(plan.failure);
  if (failure) return fail(std::move(*failure->error));
  return std::move(plan.written);
}

// Waits until every unpacked file's data and every made folder's entries (and the destination's) are on the storage
// device; the write-back of the files was started as each was closed. The failure returned is that of the first
// file in entry order that failed, else of a folder.
Result<void> sync_unpacked(const std::filesystem::path& destination, const WrittenFiles& files,
                           const MadeFolders& made) {
  std::vector<std::string_view> folders{std::string_view()};  // the destination itself first
  folders.reserve(made.keys().size() + 1);
  for (const std::string& key : made.keys()) folders.push_back(key);
  const std::string_view base = destination.native();
  TRY(os::sync_all(files.size() + folders.size(), [&](size_t i) {
    return i < files.size() ? os::SyncTarget{base, files.name(i), false}
                            : os::SyncTarget{base, folders[i - files.size()], true};
  }));
  return {};
}

}  // namespace

Result<WrittenFiles> extract_archive(const std::filesystem::path& archive_path,
                                     const std::filesystem::path& destination, bool normalize_backslashes,
                                     os::Durability durability) {
  MadeFolders folders;
  WrittenFiles written = TRY(unpack(archive_path, destination, normalize_backslashes, durability, folders));
  if (durability == os::Durability::Synced) TRY(sync_unpacked(destination, written, folders));
  return written;
}

}  // namespace castwell::core
