#pragma once
// Errors as values. Every fallible operation of the program returns Expected<T, E>: either its value or the error
// that stopped it. Nothing is thrown across module boundaries.
//
//   auto store = TRY(open_state_store(path));   // returns the error to the caller, else yields the value
//
// TRY uses the GNU statement expression (g++ and clang). The error converts implicitly to the caller's error type
// when that type is constructible from it (an os::IoError becomes a CoreError, say).

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace castwell {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class... Args>
  explicit Expected(std::in_place_t, Args&&... args) : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : storage_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(storage_); }
  const T& value() const& { assert(has_value()); return std::get<0>(storage_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(storage_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> u) : storage_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return std::get<1>(storage_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(storage_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(storage_)); }

 private:
  std::variant<std::monostate, E> storage_;
};

}  // namespace castwell

// Evaluates an Expected; on error returns that error from the enclosing function, else yields the value.
#define TRY(...)                                                        \
  ({                                                                    \
    auto castwell_try_result_ = (__VA_ARGS__);                          \
    if (!castwell_try_result_.has_value())                              \
      return ::castwell::Unexpected{std::move(castwell_try_result_).error()}; \
    std::move(castwell_try_result_).value();                            \
  })
