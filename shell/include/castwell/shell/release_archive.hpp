#pragma once
// Unpacking a release archive: a gzip-compressed tar file (ustar, with pax and GNU long names), as the release build
// makes it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "castwell/core/error.hpp"

namespace castwell::shell {

// Unpacks every entry of the archive under `destination` (which must exist), in archive order, with the rules the
// engine applies to package archives: each name passes core::safe_join (no absolute names, no traversal, no
// backslashes), no link of any kind is made (a symbolic or hard link entry is refused), a file is never written
// through a link, and a name met twice is refused. Only files and folders are taken; a regular file keeps only
// whether it is executable (0755, else 0644), and gets exactly the bytes its header states.
// Before anything is written the headers are read through once: an archive that cannot be read is refused there,
// and so are entries whose stated sizes together do not fit in `room` bytes (by default the free space of the file
// system that holds `destination`), with InstallFailed. After that the first failure ends the unpacking and what was
// written stays: SecurityViolation for a refused name or entry, Io for an archive that cannot be read and for the
// file system. What it unpacked is on the storage device when it returns (every file's data, and the entries of
// `destination` and of every folder below it); a sync that fails is Io.
core::Result<void> unpack_release_archive(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination,
                                          std::optional<std::uint64_t> room = std::nullopt);

}  // namespace castwell::shell
