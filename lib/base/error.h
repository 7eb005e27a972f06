// Error and Result: the failure value every fallible function of the project returns.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <system_error>

namespace base {

// A failure: a code for branches and tests, and a complete message for logs.
struct Error {
  std::error_code code;
  std::string message;
};

// Makes a generic-category error with `message` as its text.
inline Error make_error(std::errc code, std::string message) {
  return Error{std::make_error_code(code), std::move(message)};
}

template <class T>
using Result = boost::system::result<T, Error>;

// Thrown only by Result::value() on an error; code should test results instead.
class ResultError : public std::runtime_error {
 public:
  explicit ResultError(const Error& e) : std::runtime_error(e.message), error_(e) {}
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw ResultError(e);
}

}  // namespace base
