#pragma once
// The SQLite connection inside a state store, for tests that put it into states the store itself never makes: a
// connection that does not wait for locks or may not write, rows that the store would not write. Only test programs
// that link SQLite themselves include this header.

#include "castwell/core/state_store.hpp"

struct sqlite3;

namespace castwell::core {

struct StateStoreTestAccess {
  static sqlite3* connection(const StateStore& store) noexcept { return store.db_; }
};

}  // namespace castwell::core

namespace castwell::test_support {

inline sqlite3* sqlite_connection(const core::StateStore& store) noexcept {
  return core::StateStoreTestAccess::connection(store);
}

}  // namespace castwell::test_support
