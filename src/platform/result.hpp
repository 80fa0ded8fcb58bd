// Failures as values: a Result<T> holds either the value or an error text.
//
// Error texts follow one form: a context word, ": ", then the underlying text
// ("open /x: No such file or directory"). Errors are made where a call fails;
// layers in between pass them up with TRY and add at most one context word at
// a module boundary (`.context("update")`).
//
// TRY(expr) evaluates a Result, returns its error from the enclosing function
// early, and otherwise yields the value. It is a GNU statement expression
// (g++ and clang both support it); it works in functions returning any Result.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The error side of a Result: only a text. Callers that must branch on why a
// call failed get a small enum or struct beside it, never a parsed text.
struct Err {
  std::string message;
};

// Builds an Err from a format string: err("open {}: {}", path, reason).
template <typename... Args>
inline Err err(fmt::format_string<Args...> f, Args&&... args) {
  return Err{fmt::format(f, std::forward<Args>(args)...)};
}
inline Err err(std::string message) {
  return Err{std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const std::string& error() const& {
    assert(!ok());
    return std::get<1>(v_).message;
  }
  std::string&& error() && {
    assert(!ok());
    return std::move(std::get<1>(v_).message);
  }

  // The same result with "word: " in front of an error text.
  Result context(std::string_view word) && {
    if (!ok()) std::get<1>(v_).message = fmt::format("{}: {}", word, std::get<1>(v_).message);
    return std::move(*this);
  }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Err e) : e_(std::move(e)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const std::string& error() const& {
    assert(!ok());
    return e_->message;
  }
  std::string&& error() && {
    assert(!ok());
    return std::move(e_->message);
  }

  Result context(std::string_view word) && {
    if (e_) e_->message = fmt::format("{}: {}", word, e_->message);
    return std::move(*this);
  }

 private:
  std::optional<Err> e_;
};

// Success of a Result<void>.
inline Result<void> ok_result() {
  return {};
}

// The text an exception becomes where it is stopped (a command's boundary, a
// task's end): "out of memory" for std::bad_alloc, what() of any other
// std::exception, "unknown error" for anything else.
inline std::string exception_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

#define TRY(expr)                                                      \
  ({                                                                   \
    auto&& try_result_ = (expr);                                       \
    if (!try_result_.ok()) return Err{std::move(try_result_).error()}; \
    std::move(try_result_).value();                                    \
  })
