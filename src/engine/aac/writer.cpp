#include "engine/aac/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "engine/files.hpp"

namespace tessmaril_lib::aac {

std::uint32_t limit_kbps(std::uint32_t kbps) { return std::clamp(kbps, 64u, 256u); }

namespace imp {

namespace {
constexpr int kIoBuffer = 1 << 16;

// FFmpeg reports its own notes on standard error (file-name extension checks,
// encoder statistics); our standard error carries only our own lines.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}
}  // namespace

struct AacWriter::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* mux = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::uint32_t channels = 1;
  int filled = 0;        // samples per channel waiting in `frame`
  std::int64_t pts = 0;  // samples per channel handed to the encoder

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (mux) avformat_free_context(mux);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  static int write_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<State*>(opaque);
    if (!files::write_all(s->fd, std::span(buf, static_cast<std::size_t>(size)))) return AVERROR(errno ? errno : EIO);
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st{};
      return ::fstat(s->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(s->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }

  // Hands what the encoder has ready to the muxer.
  bool drain() {
    for (;;) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(mux, packet);  // takes the packet's data
      if (r < 0) return false;
    }
  }

  bool send(AVFrame* f) { return avcodec_send_frame(codec, f) >= 0 && drain(); }
};

namespace {

// An encoder context for AAC-LC at `rate` with `channels`; `bit_rate` 0
// leaves the encoder's default.
AVCodecContext* aac_context(const AVCodec* codec, std::uint32_t rate, std::uint32_t channels,
                            std::int64_t bit_rate, bool global_header) {
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(channels));
  c->profile = FF_PROFILE_AAC_LOW;
  c->time_base = AVRational{1, static_cast<int>(rate)};
  if (bit_rate > 0) c->bit_rate = bit_rate;
  if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return c;
}

// Opens the encoder at `kbps`; when it refuses that rate, at its own default,
// with a warning. False when it cannot be opened at all.
bool open_encoder(AacWriter::State& s, std::uint32_t rate, std::uint32_t kbps) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return false;
  const bool global = (s.mux->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  s.codec = aac_context(codec, rate, s.channels, std::int64_t{kbps} * 1000, global);
  if (!s.codec) return false;
  const int status = avcodec_open2(s.codec, codec, nullptr);
  if (status >= 0) return true;
  avcodec_free_context(&s.codec);
  s.codec = aac_context(codec, rate, s.channels, 0, global);
  if (!s.codec || avcodec_open2(s.codec, codec, nullptr) < 0) return false;
  std::fprintf(stderr,
               "[wendrick aac] kunde inte sätta bithastighet %u kbps (OSStatus %d); använder kodarens standard\n",
               kbps, status);
  return true;
}

}  // namespace

AacWriter::AacWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
AacWriter::AacWriter(AacWriter&&) noexcept = default;
AacWriter& AacWriter::operator=(AacWriter&&) noexcept = default;
AacWriter::~AacWriter() = default;

std::uint32_t AacWriter::channels() const { return s_->channels; }

Result<AacWriter> AacWriter::create(const std::string& path, std::uint32_t rate, std::uint32_t channels,
                                    std::uint32_t kbps) {
  return create(files::create_fresh(path), rate, channels, kbps);
}

Result<AacWriter> AacWriter::create(int fd, std::uint32_t rate, std::uint32_t channels, std::uint32_t kbps) {
  quiet_ffmpeg();
  auto s = std::make_unique<State>();
  s->fd = fd;
  if (s->fd < 0) return fail(err::saveFailed);
  s->channels = channels == 0 ? 1 : std::min(channels, 2u);
  const Error enc = fail(err::encodeFailed);
  if (rate == 0 || rate > 0x7FFFFFFFu) return enc;

  const AVOutputFormat* m4a = av_guess_format("ipod", nullptr, nullptr);
  if (!m4a || avformat_alloc_output_context2(&s->mux, m4a, nullptr, nullptr) < 0 || !s->mux) return enc;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return enc;
  s->io = avio_alloc_context(buffer, kIoBuffer, 1, s.get(), nullptr, State::write_packet, State::seek);
  if (!s->io) {
    av_free(buffer);
    return enc;
  }
  s->mux->pb = s->io;
  s->mux->flags |= AVFMT_FLAG_CUSTOM_IO;

  if (!open_encoder(*s, rate, limit_kbps(kbps))) return enc;
  s->stream = avformat_new_stream(s->mux, nullptr);
  if (!s->stream || avcodec_parameters_from_context(s->stream->codecpar, s->codec) < 0) return enc;
  s->stream->time_base = s->codec->time_base;
  if (avformat_write_header(s->mux, nullptr) < 0) return enc;

  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->frame || !s->packet) return enc;
  s->frame->nb_samples = s->codec->frame_size;
  s->frame->format = s->codec->sample_fmt;
  s->frame->sample_rate = s->codec->sample_rate;
  if (av_channel_layout_copy(&s->frame->ch_layout, &s->codec->ch_layout) < 0 ||
      av_frame_get_buffer(s->frame, 0) < 0)
    return enc;
  return AacWriter(std::move(s));
}

Result<void> AacWriter::write(std::span<const float> interleaved) {
  State& s = *s_;
  const std::size_t c = s.channels;
  const std::size_t frames = interleaved.size() / c;
  const int size = s.codec->frame_size;
  for (std::size_t at = 0; at < frames;) {
    if (s.filled == 0 && av_frame_make_writable(s.frame) < 0) return fail(err::encodeFailed);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size - s.filled), frames - at);
    for (std::size_t ch = 0; ch < c; ++ch) {
      float* dst = reinterpret_cast<float*>(s.frame->data[ch]) + s.filled;
      const float* src = interleaved.data() + at * c + ch;
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i * c];
    }
    s.filled += static_cast<int>(n);
    at += n;
    if (s.filled == size) {
      s.frame->nb_samples = size;
      s.frame->pts = s.pts;
      if (!s.send(s.frame)) return fail(err::encodeFailed);
      s.pts += size;
      s.filled = 0;
    }
  }
  return {};
}

Result<void> AacWriter::finish() {
  State& s = *s_;
  const Error enc = fail(err::encodeFailed);
  if (s.filled > 0) {
    s.frame->nb_samples = s.filled;
    s.frame->pts = s.pts;
    if (!s.send(s.frame)) return enc;
    s.pts += s.filled;
    s.filled = 0;
  }
  if (!s.send(nullptr)) return enc;
  if (av_write_trailer(s.mux) < 0) return enc;
  avio_flush(s.io);
  if (s.io->error < 0) return enc;
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return enc;
  return {};
}

}  // namespace imp

Result<void> write_m4a(const std::string& path, std::span<const float> samples, std::uint32_t rate,
                       std::uint32_t kbps) {
  return write_m4a(files::create_fresh(path), samples, rate, kbps);
}

Result<void> write_m4a(int fd, std::span<const float> samples, std::uint32_t rate, std::uint32_t kbps) {
  auto writer = imp::AacWriter::create(fd, rate, 1, kbps);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write(samples); !r) return fail(r.error());
  return writer->finish();
}

}  // namespace tessmaril_lib::aac
