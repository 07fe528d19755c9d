// libzip's reader, a slice at a time.
//
// libzip reads the whole central directory when it opens an archive and keeps every entry's header in small
// allocations (near 300 bytes an entry), which the allocator of the thread that unpacks keeps after they are freed.
// A large archive is therefore shown to libzip a slice of its entries at a time: a view of the archive file whose own
// bytes end where its central directory begins, followed by the central headers of kSliceEntries entries as stored,
// and an end record for them. Each header is the archive's own, byte for byte, and its entry's local header and
// data are where the archive has them, so libzip judges names, attributes and data exactly as it would with the whole
// archive open. Only plain archives are shown this way (StoredDirectory::plain): there libzip's reading of the whole
// archive can find no other end record or directory.
//
// libzip reads an archive only from the first byte of what it is given, so an archive after a prefix (see
// stored_directory.cpp) is shown to it as a view that begins after the prefix: the whole archive from there, or the
// slices as above.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.hpp"

namespace castwell::core::archive_internal {

ZipError zip_error_of(zip_error_t* error) {
  ZipError result{zip_error_code_zip(error), zip_error_strerror(error)};
  return result;
}

ZipError zip_error_of(zip_t* archive) { return zip_error_of(zip_get_error(archive)); }

namespace {

// libzip's reader of the open archive file, on a descriptor of its own.
Result<ArchiveHandle> open_archive(const os::File& file) {
  // libzip takes the descriptor over only when it succeeds.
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

class SliceSource {
 public:
  // The view of the archive that begins at byte `base` of `file` and whose central directory begins at
  // `directory_offset` of the archive, with `entries` of its central headers, `headers`.
  SliceSource(const os::File& file, uint64_t base, uint64_t directory_offset, uint64_t entries, std::string headers)
      : fd_(file.fd()), base_(base), data_end_(directory_offset), headers_(std::move(headers)) {
    // The headers begin after a gap of zeros longer than libzip's search for the end record: it finds only ours,
    // which is always in the ZIP64 form (the view of a large archive lies past 4 GiB).
    headers_at_ = data_end_ + kGap;
    const uint64_t end_at = headers_at_ + headers_.size();
    Zip64EndRecord record;
    record.version_made_by = 45;
    record.version_needed = 45;
    record.disk_entries = entries;
    record.entries = entries;
    record.directory_size = headers_.size();
    record.directory_offset = headers_at_;
    append(end_, record);
    Zip64Locator locator;
    locator.end_record_offset = end_at;
    locator.disks = 1;
    append(end_, locator);
    EndRecord end;
    end.disk_entries = 0xFFFF;
    end.entries = 0xFFFF;
    end.directory_size = 0xFFFFFFFF;
    end.directory_offset = 0xFFFFFFFF;
    append(end_, end);
    size_ = end_at + end_.size();
    zip_error_init(&error_);
  }
  // The `size` bytes of `file` from byte `base` on, as they are: an archive after a prefix, whole.
  SliceSource(const os::File& file, uint64_t base, uint64_t size)
      : fd_(file.fd()), base_(base), data_end_(size), headers_at_(size), size_(size) {
    zip_error_init(&error_);
  }
  ~SliceSource() { zip_error_fini(&error_); }
  SliceSource(const SliceSource&) = delete;
  SliceSource& operator=(const SliceSource&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<SliceSource*>(self)->handle(data, length, command);
  }

 private:
  static constexpr uint64_t kGap = 2 * kEndSearch;

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, uint64_t length) {
    length = std::min(length, size_ - std::min(position_, size_));
    uint64_t done = 0;
    while (done < length) {
      const uint64_t at = position_ + done;
      uint64_t n = 0;
      if (at < data_end_) {
        n = std::min(length - done, data_end_ - at);
        const ssize_t got = ::pread(fd_, out + done, static_cast<size_t>(n), static_cast<off_t>(base_ + at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          zip_error_set(&error_, ZIP_ER_READ, got < 0 ? errno : EIO);
          return -1;
        }
        n = static_cast<uint64_t>(got);
      } else if (at < headers_at_) {
        n = std::min(length - done, headers_at_ - at);
        std::memset(out + done, 0, static_cast<size_t>(n));
      } else if (at < headers_at_ + headers_.size()) {
        n = std::min(length - done, headers_at_ + headers_.size() - at);
        std::memcpy(out + done, headers_.data() + (at - headers_at_), static_cast<size_t>(n));
      } else {
        const uint64_t from = at - headers_at_ - headers_.size();
        n = std::min(length - done, end_.size() - from);
        std::memcpy(out + done, end_.data() + from, static_cast<size_t>(n));
      }
      done += n;
    }
    position_ += done;
    return static_cast<zip_int64_t>(done);
  }

  int fd_;
  uint64_t base_;        // where the view begins in the file
  uint64_t data_end_;    // the archive's own bytes end here, where its central directory begins
  uint64_t headers_at_;  // where the slice's headers begin in the view
  std::string headers_;  // the slice's central headers as stored
  std::string end_;      // the end record (and ZIP64 records) that name them
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  zip_error_t error_;
};

// libzip's reader of a view of the archive file.
Result<ArchiveHandle> open_view(std::unique_ptr<SliceSource> view) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&SliceSource::callback, view.get(), &error);
  if (source == nullptr) {
    ZipError failure = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(failure);
  }
  view.release();  // the source frees it when it goes
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    ZipError failure = zip_error_of(&error);
    zip_error_fini(&error);
    return fail(failure);
  }
  zip_error_fini(&error);
  return ArchiveHandle(archive);
}

}  // namespace

Result<ArchiveReader> ArchiveReader::whole(const os::File& file, uint64_t prefix) {
  ArchiveReader reader(file);
  reader.prefix_ = prefix;
  reader.handle_ = TRY(reader.open_whole());
  reader.count_ = static_cast<uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(reader.handle_.get(), 0), 0));
  return reader;
}

ArchiveReader ArchiveReader::sliced(const os::File& file, const StoredDirectory& directory,
                                    const TableVector<StoredEntry>& entries) {
  ArchiveReader reader(file);
  reader.directory_ = &directory;
  reader.entries_ = &entries;
  reader.count_ = entries.size();
  return reader;
}

Result<std::pair<zip_t*, zip_uint64_t>> ArchiveReader::at(uint64_t index) {
  if (directory_ == nullptr) {
    if (!handle_) handle_ = TRY(open_whole());
    return std::pair{handle_.get(), static_cast<zip_uint64_t>(index)};
  }
  const uint64_t slice = index / kSliceEntries;
  if (!handle_ || slice != slice_) TRY(open_slice(slice));
  return std::pair{handle_.get(), static_cast<zip_uint64_t>(index - slice * kSliceEntries)};
}

Result<ArchiveHandle> ArchiveReader::open_whole() const {
  if (prefix_ == 0) return open_archive(*file_);
  const uint64_t size = TRY(file_->metadata()).size;
  return open_view(std::make_unique<SliceSource>(*file_, prefix_, size > prefix_ ? size - prefix_ : 0));
}

Result<void> ArchiveReader::open_slice(uint64_t slice) {
  release();
  const std::vector<uint64_t>& starts = directory_->slice_starts;
  const uint64_t first = slice * kSliceEntries;
  const uint64_t entries = std::min<uint64_t>(kSliceEntries, count_ - first);
  auto headers = read_at(*file_, directory_->offset + starts[slice], starts[slice + 1] - starts[slice]);
  if (!headers) return fail(ZipError{ZIP_ER_READ, "the archive's central directory cannot be read again"});
  const uint64_t prefix = directory_->prefix;
  handle_ = TRY(open_view(std::make_unique<SliceSource>(*file_, prefix, directory_->offset - prefix, entries,
                                                        std::move(*headers))));
  zip_t* const archive = handle_.get();
  bool same = static_cast<uint64_t>(zip_get_num_entries(archive, 0)) == entries;
  for (uint64_t i = 0; same && i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    same = zip_stat_index(archive, i, 0, &st) == 0 && stat_agrees(st, (*entries_)[first + i]);
  }
  if (!same) {
    release();
    return fail(ZipError{ZIP_ER_INCONS, "the archive's central directory does not agree with its entries"});
  }
  slice_ = slice;
  return {};
}

}  // namespace castwell::core::archive_internal
