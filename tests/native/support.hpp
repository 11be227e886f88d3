// Helpers shared by the native tests.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace tessmaril_test {

// A fresh, private folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Dispatches one command and waits for its answer. `channel` collects the
// progress messages of a channel argument written {"__channel":1}.
struct Outcome {
  bool handled = false;
  tessmaril_lib::Reply reply;
  std::vector<std::string> messages;
};
Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
             tessmaril_lib::AppState* state = nullptr);

}  // namespace tessmaril_test
