/*
 * Runs a shell command through popen and collects all of its standard output. Its wait status
 * becomes the exit code, or -1 when it did not exit normally.
 */
#include "test_files.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace tessmaril_test {

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace tessmaril_test
