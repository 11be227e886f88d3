/*
 * Writes one AAC track into an M4A file through FFmpeg's muxer, with the output routed to a
 * descriptor by the State's own write and seek callbacks. These callbacks mark file_failed when
 * the file refuses a write or seek, so failure() can tell a file fault from an encoding fault.
 * Calls go create, add_track once, write for each packet, then finish. The header is written
 * lazily by the first write, or by finish when no packet came, and finish then writes the trailer,
 * flushes and closes the descriptor.
 */
#include "engine/aac/m4a_muxer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "engine/files.hpp"

namespace tessmaril_lib::aac::imp {

namespace {
// The I/O context gathers writes in a buffer of this many bytes (64 KiB) before calling
// write_packet.
constexpr int kIoBuffer = 1 << 16;
}

struct M4aMuxer::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* mux = nullptr;
  AVStream* stream = nullptr;
  AVRational samples{1, 1};  // the time base of packets coming in
  bool header = false;
  bool file_failed = false;  // the file refused a write, a seek or its closing

  // The muxer goes before the I/O context its pb points at; because the I/O is custom, freeing the
  // muxer leaves that context and its buffer to be freed here.
  ~State() {
    if (mux) avformat_free_context(mux);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  static int write_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<State*>(opaque);
    if (files::write_all(s->fd, std::span(buf, static_cast<std::size_t>(size)))) return size;
    s->file_failed = true;
    // When errno is 0 the failure is reported as EIO, so the muxer always sees a negative error.
    return AVERROR(errno ? errno : EIO);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    // AVSEEK_SIZE asks for the file's size rather than a move.
    if (whence & AVSEEK_SIZE) {
      struct stat st{};
      return ::fstat(s->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a hint for FFmpeg only, so it is masked off before lseek.
    const off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (at >= 0) return static_cast<std::int64_t>(at);
    s->file_failed = true;
    return AVERROR(errno);
  }

  // The header goes out with the first packet, or at the end when none came:
  // only then is it known whether the track will hold any.
  bool write_header(bool empty) {
    header = true;
    AVDictionary* options = nullptr;
    // The time scale is the denominator of the packets' time base: 48000 for 1/48000.
    const std::string timescale = std::to_string(samples.den);
    av_dict_set(&options, "movie_timescale", timescale.c_str(), 0);
    // With no packets, only the fragmented layout with an empty moov keeps the track.
    if (empty) av_dict_set(&options, "movflags", "empty_moov+frag_keyframe", 0);
    const int r = avformat_write_header(mux, &options);
    av_dict_free(&options);
    return r >= 0;
  }
};

M4aMuxer::M4aMuxer(std::unique_ptr<State> s) : s_(std::move(s)) {}
M4aMuxer::M4aMuxer(M4aMuxer&&) noexcept = default;
M4aMuxer& M4aMuxer::operator=(M4aMuxer&&) noexcept = default;
M4aMuxer::~M4aMuxer() = default;

Result<M4aMuxer> M4aMuxer::create(int fd) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  // A negative descriptor is a file that was never created: a save error, with nothing to close.
  if (s->fd < 0) return fail(err::saveFailed);
  const Error enc = fail(err::encodeFailed);
  const AVOutputFormat* m4a = av_guess_format("ipod", nullptr, nullptr);
  if (!m4a || avformat_alloc_output_context2(&s->mux, m4a, nullptr, nullptr) < 0 || !s->mux) return enc;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return enc;
  // The State's address is the callbacks' opaque pointer; it holds after moves, which move only
  // the unique_ptr.
  s->io = avio_alloc_context(buffer, kIoBuffer, 1, s.get(), nullptr, State::write_packet, State::seek);
  if (!s->io) {
    av_free(buffer);
    return enc;
  }
  s->mux->pb = s->io;
  s->mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  return M4aMuxer(std::move(s));
}

bool M4aMuxer::wants_global_header() const { return (s_->mux->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

bool M4aMuxer::add_track(const AVCodecContext& encoder) {
  State& s = *s_;
  // Only one track is allowed; a second call returns false.
  if (s.stream) return false;
  s.stream = avformat_new_stream(s.mux, nullptr);
  if (!s.stream || avcodec_parameters_from_context(s.stream->codecpar, &encoder) < 0) return false;
  s.samples = encoder.time_base;
  s.stream->time_base = encoder.time_base;
  return true;
}

bool M4aMuxer::write(AVPacket& packet) {
  State& s = *s_;
  if (!s.stream || (!s.header && !s.write_header(false))) return false;
  // Writing the header may change the stream's time base, so sample-based stamps are rescaled to
  // it.
  av_packet_rescale_ts(&packet, s.samples, s.stream->time_base);
  packet.stream_index = s.stream->index;
  return av_interleaved_write_frame(s.mux, &packet) >= 0;  // takes the packet's data
}

bool M4aMuxer::finish() {
  State& s = *s_;
  if (!s.stream || (!s.header && !s.write_header(true))) return false;
  if (av_write_trailer(s.mux) < 0) return false;
  // The flush pushes buffered bytes through write_packet so that their errors show in io->error
  // before the close.
  avio_flush(s.io);
  if (s.io->error < 0) return false;
  // Resetting fd to -1 keeps the destructor from closing it a second time.
  if (::close(std::exchange(s.fd, -1)) == 0) return true;
  s.file_failed = true;  // a write the file system reports only now
  return false;
}

Error M4aMuxer::failure() const { return fail(s_->file_failed ? err::saveFailed : err::encodeFailed); }

}  // namespace tessmaril_lib::aac::imp
