// The listening folder of this test process, emptied before and after a test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "engine/listen/takes.hpp"

namespace tessmaril_test {

class ListenFolder {
 public:
  ListenFolder() { clear(); }
  ~ListenFolder() { clear(); }
  ListenFolder(const ListenFolder&) = delete;
  ListenFolder& operator=(const ListenFolder&) = delete;

  std::string path() const { return tessmaril_lib::listen::folder(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }
  // The names in the folder (none when it does not exist).
  std::set<std::string> names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path(), ec)) out.insert(e.path().filename());
    return out;
  }

 private:
  void clear() const {
    std::error_code ec;
    std::filesystem::remove_all(path(), ec);
  }
};

}  // namespace tessmaril_test
