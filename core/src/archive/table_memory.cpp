// The memory of an extraction's large tables (detail::TableAllocator): a block of kMappedBlock bytes or more is a
// mapping of its own, given back to the system when it is freed, so that the tables of a package of many entries
// leave nothing in the free lists of the thread that unpacked it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

#include "castwell/core/archive.hpp"

namespace castwell::core::detail {

namespace {
constexpr size_t kMappedBlock = 64 * 1024;
size_t mapped_length(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* table_block(size_t bytes) {
  if (bytes < kMappedBlock) return ::operator new(bytes);
  void* block = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_table_block(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMappedBlock) return ::operator delete(block);
  ::munmap(block, mapped_length(bytes));
}

}  // namespace castwell::core::detail
