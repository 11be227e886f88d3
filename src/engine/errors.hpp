// Error keys and the result type that carries them.
//
// Every failure that reaches the front end is one of these keys, travelling
// unchanged from the step that failed to the command's rejection. Functions
// return a `Result<T>` (a value or a key) and never throw across a module
// boundary.
#pragma once

#include <string_view>
#include <utility>
#include <variant>

namespace tessmaril_lib {

namespace err {
inline constexpr std::string_view fileMissing = "err.fileMissing";
inline constexpr std::string_view outputIsInput = "err.outputIsInput";
inline constexpr std::string_view cantWriteHere = "err.cantWriteHere";
inline constexpr std::string_view cancelled = "err.cancelled";
inline constexpr std::string_view invalidTrim = "err.invalidTrim";
inline constexpr std::string_view emptyAudio = "err.emptyAudio";
inline constexpr std::string_view noHome = "err.noHome";
inline constexpr std::string_view engineMissing = "err.engineMissing";
inline constexpr std::string_view prepFailed = "err.prepFailed";
inline constexpr std::string_view inferenceFailed = "err.inferenceFailed";
inline constexpr std::string_view openFailed = "err.openFailed";
inline constexpr std::string_view badAudio = "err.badAudio";
inline constexpr std::string_view noTrack = "err.noTrack";
inline constexpr std::string_view unsupportedFormat = "err.unsupportedFormat";
inline constexpr std::string_view decodeFailed = "err.decodeFailed";
inline constexpr std::string_view encodeFailed = "err.encodeFailed";
inline constexpr std::string_view saveFailed = "err.saveFailed";
inline constexpr std::string_view readFailed = "err.readFailed";
inline constexpr std::string_view startFailed = "err.startFailed";
// The recording would need more memory than this computer can give the job
// (a failed allocation in a job answers it too).
inline constexpr std::string_view tooLong = "err.tooLong";

// All twenty, for tests and for checks that a key is one of ours.
inline constexpr std::string_view all[] = {
    fileMissing, outputIsInput, cantWriteHere, cancelled,     invalidTrim,
    emptyAudio,  noHome,        engineMissing, prepFailed,    inferenceFailed,
    openFailed,  badAudio,      noTrack,       unsupportedFormat, decodeFailed,
    encodeFailed, saveFailed,   readFailed,    startFailed,   tooLong};
}  // namespace err

// An error key. Always one of the `err::` constants (static storage), so it is
// cheap to copy and never dangles.
struct Error {
  std::string_view key;
  friend bool operator==(const Error&, const Error&) = default;
};

// A value or an error key. `Result<void>` carries only success or a key.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(e) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Only meaningful when !ok().
  std::string_view error() const { return std::get<1>(v_).key; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : key_(e.key) {}
  bool ok() const { return key_.empty(); }
  explicit operator bool() const { return ok(); }
  std::string_view error() const { return key_; }

 private:
  std::string_view key_;
};

inline Error fail(std::string_view key) { return Error{key}; }

}  // namespace tessmaril_lib
