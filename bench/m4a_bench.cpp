// M4A export of a one-hour recording, beside the ffmpeg tool on the same
// file in the same run: times real time and peak memory.
//
//   cmake --build build --target benches && build/m4a_bench [minutes]   (default 60)
//
// Makes a 48 kHz mono 24-bit WAV of speech-like sound in a temporary folder,
// then measures, each in a process of its own:
//   - ffmpeg's AAC encoder alone (-c:a aac) and the chain a user would type
//     for the same result (high-pass, loudness normalisation, AAC), at 128
//     and 256 kbit/s;
//   - our AAC writer alone on the samples in memory, with 1 and 8 encoder
//     threads;
//   - the whole strength-0 job (decode, master, export) from the WAV file,
//     on 1 and 8 processors (the job's threads follow the processors it may
//     use).
// The ffmpeg runs come first, while this process is small: a child starts
// with its parent's pages in its peak. The load average is printed before and
// after; figures taken on a busy machine are not comparable.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_signal.hpp"
#include "engine/aac/writer.hpp"
#include "engine/commands.hpp"

using namespace tessmaril_lib;

namespace {

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs a shell command in a process of its own (the shell replaced by the
// command); prints its time as a multiple of `audio_seconds` and its peak
// memory.
void measure_command(const char* name, double audio_seconds, const std::string& command) {
  std::fflush(stdout);
  tessmaril_bench::Stopwatch sw;
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string exec = "exec " + command;
    execl("/bin/sh", "sh", "-c", exec.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  const double t = sw.seconds();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    std::printf("%-40s %7.2f s  %6.0fx real time  peak %5.0f MiB\n", name, t, audio_seconds / t,
                static_cast<double>(u.ru_maxrss) / 1024.0);
  else
    std::printf("%-40s failed\n", name);
}

// Keeps this process (and the threads it starts) on the first `n` processors
// it may use.
bool use_processors(unsigned n) {
  cpu_set_t allowed, chosen;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  CPU_ZERO(&chosen);
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<unsigned>(CPU_COUNT(&chosen)) < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &chosen);
  return static_cast<unsigned>(CPU_COUNT(&chosen)) == n && sched_setaffinity(0, sizeof(chosen), &chosen) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double seconds = minutes * 60.0;
  const auto n = static_cast<std::size_t>(seconds * 48000.0);
  const auto dir = std::filesystem::temp_directory_path() / ("tessmaril-m4a-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "hour.wav").string(), out = (dir / "out.m4a").string();
  tessmaril_bench::write_speechlike_wav24(input, n);
  std::printf("%.0f min of mono 48 kHz audio (%.0f MiB as floats); load average %s\n", minutes,
              tessmaril_bench::mib(n), load_average().c_str());

  const bool have_ffmpeg = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  for (unsigned kbps : {128u, 256u}) {
    if (!have_ffmpeg) break;
    const std::string ffmpeg = "ffmpeg -nostdin -v error -y -i '" + input + "' ";
    const std::string rate = " -c:a aac -b:a " + std::to_string(kbps) + "k '" + out + "'";
    measure_command(("ffmpeg -c:a aac, " + std::to_string(kbps) + " kbit/s").c_str(), seconds, ffmpeg + rate);
    measure_command(("ffmpeg highpass+loudnorm+aac, " + std::to_string(kbps)).c_str(), seconds,
                    ffmpeg + "-af highpass=f=70,loudnorm=I=-16:TP=-1.5:LRA=11 -ar 48000" + rate);
  }

  std::vector<float> samples;  // made in each child, untimed
  const auto make = [&] { samples = tessmaril_bench::speechlike(n); };
  for (unsigned kbps : {128u, 256u}) {
    for (unsigned threads : {1u, 8u}) {
      const std::string name = "AAC writer, " + std::to_string(kbps) + " kbit/s, " + std::to_string(threads) +
                               (threads == 1 ? " thread" : " threads");
      tessmaril_bench::measure_in_child(
          name.c_str(), seconds, n,
          [&] { return aac::imp::write_m4a(out, samples, 48000, kbps, threads, sidon::NEVER).ok(); }, make);
    }
  }
  for (unsigned kbps : {128u, 256u}) {
    for (unsigned cpus : {1u, 8u}) {
      const std::string name = "job to M4A, " + std::to_string(kbps) + " kbit/s, " + std::to_string(cpus) +
                               (cpus == 1 ? " processor" : " processors");
      tessmaril_bench::measure_in_child(name.c_str(), seconds, n, [&] {
        if (!use_processors(cpus)) return false;
        EnhanceReq req;
        req.inputPath = input;
        req.format = "m4a";
        req.outputPath = out;
        req.bitrate = kbps;
        std::filesystem::remove(out);
        return enhance_audio(req, nullptr, sidon::NEVER).ok();
      });
    }
  }
  std::printf("load average afterwards %s\n", load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
