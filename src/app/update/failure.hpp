// How the update component reports failure: a message text, as a person would
// read it. The check turns it into an update error key (`error_key`); the text
// itself never reaches the front end.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tessmaril_lib::app_update {

struct Failure {
  std::string message;
};

// A value or a failure.
template <class T>
class Step {
 public:
  Step(T value) : v_(std::move(value)) {}
  Step(Failure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// Success or a failure, for steps that yield nothing.
using Done = Step<std::monostate>;
inline Done done() { return std::monostate{}; }

}  // namespace tessmaril_lib::app_update
