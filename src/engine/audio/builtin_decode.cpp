// The built-in decoders: FFmpeg's demuxers and decoders, limited to the
// containers and codecs we support, reading through our own file descriptor.
// FFmpeg never opens anything itself: no protocols, no side files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/common.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include "engine/audio/decode.hpp"
#include "engine/audio/decode_limits.hpp"
#include "engine/audio/mono_stream.hpp"
#include "engine/audio/stated_length.hpp"
#include "engine/files.hpp"

namespace tessmaril_lib::audio::builtin {

namespace {

constexpr int kReadAhead = 65536;

// The most FFmpeg may allocate in one piece. Some demuxers allocate (and
// clear) what a header claims before reading a byte of it: a WAV of under
// 2 kB whose INFO text claimed 2 GB cost 2 GB. The largest genuine pieces are
// tables of one entry per packet (24 bytes reading MP4, 64 writing M4A): a
// day of 48 kHz AAC stays below this.
constexpr std::size_t kMaxAllocation = std::size_t{256} << 20;

// Demuxers by FFmpeg's short names: ISO media, Matroska/WebM, Ogg, WAV,
// AIFF/AIFF-C, CAF, native FLAC, ADTS AAC, MPEG audio elementary streams.
constexpr const char* kContainers = "mov,matroska,ogg,wav,aiff,caf,flac,aac,mp3";

bool codec_supported(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

// ---- our file, FFmpeg's reader ------------------------------------------------

using files::Fd;

// What FFmpeg reads through: our descriptor at this reader's own offset (a
// second look at the file shares the descriptor), and once the container is
// open the caller's cancel flag, read before every read so that a cancel also
// ends a demuxer that reads on inside one call (searching a damaged stream
// for its next frame). The probe reads a bounded amount and still tells a
// file we cannot read from a cancelled one.
struct Source {
  int fd;
  const CancelFlag* cancel = nullptr;
  std::int64_t at = 0;  // bytes from the file's start
};

int read_source(void* opaque, std::uint8_t* buf, int size) {
  Source& src = *static_cast<Source*>(opaque);
  for (;;) {
    if (src.cancel && is_set(*src.cancel)) return AVERROR_EXIT;
    const ssize_t n = ::pread(src.fd, buf, static_cast<std::size_t>(size), src.at);
    if (n > 0) {
      src.at += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// FFmpeg's interrupt check, for the steps of its own that look at it.
int interrupted(void* cancel) { return is_set(*static_cast<const CancelFlag*>(cancel)) ? 1 : 0; }

// The file's size in bytes; an error when it has none (not a regular file).
std::int64_t size_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
  return st.st_size;
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  Source& src = *static_cast<Source*>(opaque);
  if (whence & AVSEEK_SIZE) return size_of(src.fd);
  std::int64_t from = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: from = src.at; break;
    case SEEK_END:
      from = size_of(src.fd);
      if (from < 0) return from;
      break;
    default: return AVERROR(EINVAL);
  }
  if (offset < -from || offset > std::numeric_limits<std::int64_t>::max() - from) return AVERROR(EINVAL);
  src.at = from + offset;
  return src.at;
}

// Any attempt by a demuxer to open another file or URL (references, playlists)
// is refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictFree {
  AVDictionary* d = nullptr;
  ~DictFree() { av_dict_free(&d); }
};

// A demuxer and the reader it reads through.
struct Container {
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, InputClose> input;  // closed before its reader goes
};

// ---- helpers -----------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The probe hint: the text after the last point of the file name, when there
// is one (a leading point alone does not count) and it is valid UTF-8. FFmpeg
// only looks at the name's extension, so a stand-in name carries it.
std::string hint_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return "hint." + std::string(ext);
}

// A demuxer reading through `source`; no input when none of our containers
// takes the file. The file's name gives the probe its hint (hint_name).
// Once the container is open, `cancel` ends its reads.
Container open_container(Source& source, const std::string& path, const CancelFlag& cancel) {
  Container c;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAhead));
  if (!buffer) throw std::bad_alloc();
  c.io.reset(avio_alloc_context(buffer, kReadAhead, 0, &source, read_source, nullptr, seek_source));
  if (!c.io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = c.io.get();
  raw->io_open = refuse_open;
  av_opt_set(raw, "format_whitelist", kContainers, 0);
  DictFree options;
  av_dict_set(&options.d, "ignore_editlist", "1", 0);  // no gapless trimming
  // On failure FFmpeg frees the context itself.
  if (avformat_open_input(&raw, hint_name(path).c_str(), nullptr, &options.d) < 0) return c;
  c.input.reset(raw);
  source.cancel = &cancel;
  c.input->interrupt_callback = {interrupted, const_cast<CancelFlag*>(&cancel)};
  return c;
}

float to_float(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * (1.0f / 128.0f); }
float to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
float to_float(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
float to_float(std::int64_t x) { return static_cast<float>(x) * (1.0f / 9223372036854775808.0f); }
float to_float(float x) { return x; }
float to_float(double x) { return static_cast<float>(x); }

template <class T>
void interleave(const AVFrame& f, std::size_t channels, bool planar, float* dst) {
  const std::size_t frames = static_cast<std::size_t>(f.nb_samples);
  if (planar) {
    for (std::size_t c = 0; c < channels; ++c) {
      const T* src = reinterpret_cast<const T*>(f.extended_data[c]);
      for (std::size_t i = 0; i < frames; ++i) dst[i * channels + c] = to_float(src[i]);
    }
  } else {
    const T* src = reinterpret_cast<const T*>(f.extended_data[0]);
    for (std::size_t i = 0; i < frames * channels; ++i) dst[i] = to_float(src[i]);
  }
}

// Converts one decoded frame, at `rate` Hz, to interleaved floats in
// `scratch` (kept for the whole file, grown only when a frame needs more) and
// appends it to the stream in the stream's first format.
bool append_frame(const AVFrame& f, std::uint32_t rate, std::vector<float>& scratch, MonoStream& mono,
                  std::vector<float>& out) {
  const std::size_t channels = static_cast<std::size_t>(std::max(1, f.ch_layout.nb_channels));
  const std::size_t frames = static_cast<std::size_t>(std::max(0, f.nb_samples));
  if (frames == 0) return true;
  if (scratch.size() < frames * channels) scratch.resize(frames * channels);
  const auto fmt = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  if (planar && channels > static_cast<std::size_t>(AV_NUM_DATA_POINTERS) && f.extended_data == f.data)
    return false;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: interleave<std::uint8_t>(f, channels, planar, scratch.data()); break;
    case AV_SAMPLE_FMT_S16: interleave<std::int16_t>(f, channels, planar, scratch.data()); break;
    case AV_SAMPLE_FMT_S32: interleave<std::int32_t>(f, channels, planar, scratch.data()); break;
    case AV_SAMPLE_FMT_S64: interleave<std::int64_t>(f, channels, planar, scratch.data()); break;
    case AV_SAMPLE_FMT_FLT: interleave<float>(f, channels, planar, scratch.data()); break;
    case AV_SAMPLE_FMT_DBL: interleave<double>(f, channels, planar, scratch.data()); break;
    default: return false;
  }
  mono.append(scratch.data(), frames, channels, rate, out);
  return true;
}

// The first audio stream the container marks as default, else its first
// audio stream; -1 when it has none.
int default_audio_stream(const AVFormatContext& input) {
  int first = -1;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* st = input.streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (st->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

// The most samples of a fixed size the file's bytes can hold (a WAV written
// while streaming may claim 4 GB of data); no bound for other codecs.
std::uint64_t most_of_fixed_size(const AVStream& stream, std::uint64_t file_size) {
  const int bits = av_get_bits_per_sample(stream.codecpar->codec_id);
  const int channels = std::max(1, stream.codecpar->ch_layout.nb_channels);
  if (bits <= 0) return std::numeric_limits<std::uint64_t>::max();
  return file_size * 8 / (static_cast<std::uint64_t>(bits) * channels);
}

// The stream's stated length in samples at `rate`; 0 when it states none.
std::uint64_t stated_length(const AVStream& stream, std::uint32_t rate, std::uint64_t file_size) {
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return 0;
  const std::int64_t frames =
      av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(rate)});
  if (frames <= 0) return 0;
  return std::min(static_cast<std::uint64_t>(frames), most_of_fixed_size(stream, file_size));
}

// ---- a second look: does the stream reach its stated end? ---------------------

// Packets read from the start to find where a stream's positions begin. An
// Ogg page carries up to 255 packets, and FFmpeg numbers those of a stream's
// first page from zero, as the page stores only where it ends: the first
// packet of the next page tells where they really were.
constexpr int kFirstPackets = 256;
// Packets read after the seek near the stated end.
constexpr int kEndPackets = 64;

// Hands `take` each of the next `count` packets of stream `index`, fewer at
// the end of the file or a read error.
template <class Take>
void read_packets(AVFormatContext& input, int index, int count, Take&& take) {
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  while (count > 0 && av_read_frame(&input, packet.get()) >= 0) {
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    if (packet->stream_index != index) continue;
    take(*packet);
    --count;
  }
}

// The length of stream `index` of the file open on `fd` (`file_size` bytes)
// that a second reader, on its own offset, finds reason to believe
// (stated_length.hpp), in samples at `rate`; 0 when it cannot tell. The
// caller's reader is left as it was.
std::uint64_t length_found(int fd, std::uint64_t file_size, const std::string& path, int index, std::uint32_t rate,
                           const CancelFlag& cancel) {
  Source source{fd};
  const Container c = open_container(source, path, cancel);
  if (!c.input || index < 0 || static_cast<unsigned>(index) >= c.input->nb_streams) return 0;
  AVFormatContext& input = *c.input;
  // Seeks by the header's table or proportion, not by reading up to the
  // place: the packets there still have to be found.
  input.flags |= AVFMT_FLAG_FAST_SEEK;
  for (unsigned i = 0; i < input.nb_streams; ++i)
    if (static_cast<int>(i) != index) input.streams[i]->discard = AVDISCARD_ALL;
  const AVStream& stream = *input.streams[index];
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return 0;
  const AVRational per_sample{1, static_cast<int>(rate)};
  const auto samples = [&](std::int64_t ts) { return av_rescale_q(ts, stream.time_base, per_sample); };

  // Positions in the stream's time base. The header's length runs from the
  // stream's stated start; its first packets tell where its positions begin.
  const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
  const std::int64_t end = av_sat_add64(start, stream.duration);
  std::int64_t first = start, lasting = 0;  // lasting: how long the packets read so far last
  std::uint64_t bytes = 0;
  read_packets(input, index, kFirstPackets, [&](const AVPacket& p) {
    if (p.pts != AV_NOPTS_VALUE) first = std::max(first, av_sat_sub64(p.pts, lasting));
    lasting = av_sat_add64(lasting, std::max<std::int64_t>(0, p.duration));
    bytes += static_cast<std::uint64_t>(std::max(0, p.size));
  });
  const std::uint64_t most =
      most_held_at(file_size, bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(0, samples(lasting))));

  const std::int64_t look = where_to_look(samples(first), samples(end), rate);
  if (av_seek_frame(&input, index, av_rescale_q(look, per_sample, stream.time_base), AVSEEK_FLAG_BACKWARD) < 0)
    return 0;
  std::int64_t reached = std::numeric_limits<std::int64_t>::min();
  read_packets(input, index, kEndPackets, [&](const AVPacket& p) {
    if (p.pts == AV_NOPTS_VALUE) return;
    reached = std::max(reached, av_sat_add64(p.pts, std::max<std::int64_t>(0, p.duration)));
  });
  if (reached == std::numeric_limits<std::int64_t>::min()) return 0;
  return believed_length(samples(first), samples(end), samples(reached), most, rate);
}

// ---- the decode ----------------------------------------------------------------

struct Output {
  Decoded audio;
  MonoStream mono;             // the decoded frames in the stream's first format
  std::vector<float> scratch;  // one frame as interleaved floats
  const AVStream& stream;
  std::uint64_t file_size;
  const memory::Budget& budget;
  const Source& source;     // the file, for a second look at its stream
  const std::string& path;
  std::uint64_t stated = 0;  // samples; 0 when unknown
  bool reserved;  // false until the rate is known
};

// Takes the stream's stated length once the rate is known, when it is to be
// believed (stated_length.hpp): refused past the budget, else reserved
// (reserve_within).
bool plan(Output& out) {
  const std::uint32_t rate = out.audio.rate;
  const std::uint64_t stated = stated_length(out.stream, rate, out.file_size);
  out.stated = length_to_go_by(stated, rate, out.budget, [&] {
    const std::uint64_t found =
        length_found(out.source.fd, out.file_size, out.path, out.stream.index, rate, *out.source.cancel);
    return std::min(found, most_of_fixed_size(out.stream, out.file_size));
  });
  return reserve_within(out.audio.samples, out.stated, rate, out.file_size, out.budget);
}

enum class Step { Ok, Malformed, Failed, BadRate, TooLong };

// What a decoder's error (`r` below 0) means for the decode. The demuxer's
// are read otherwise: malformed data there ends the decode.
Step decoder_error(int r) {
  return r == AVERROR_INVALIDDATA ? Step::Malformed : r == AVERROR(ENOMEM) ? Step::TooLong : Step::Failed;
}

// Takes every frame the decoder has ready.
Step drain(AVCodecContext* codec, AVFrame* frame, Output& out) {
  for (;;) {
    const int r = avcodec_receive_frame(codec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return Step::Ok;
    if (r < 0) return decoder_error(r);
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> unref(frame, av_frame_unref);
    // The frame's rate is the codec's, read now. A frame is stamped with the
    // codec's rate when its buffer is allocated, and the MPEG audio decoders
    // allocate before they publish the rate of the frame they decode: the
    // first frame after a change would carry the rate before it. By the time
    // a frame is handed out its decoder has published its rate, and with one
    // decoding thread nothing has been decoded after it yet.
    if (!rate_in_range(codec->sample_rate)) return Step::BadRate;
    const auto rate = static_cast<std::uint32_t>(codec->sample_rate);
    // The first frame's rate is the result's: a stream that changes its
    // rate later keeps it (MonoStream).
    if (out.mono.rate() == 0) out.audio.rate = rate;
    if (!out.reserved) {
      if (!plan(out)) return Step::TooLong;
      out.reserved = true;
    }
    const auto frames = static_cast<std::size_t>(std::max(0, frame->nb_samples));
    if (!make_room(out.audio.samples, out.mono.most_added(frames, rate), out.audio.rate, out.stated, out.budget))
      return Step::TooLong;
    if (!append_frame(*frame, rate, out.scratch, out.mono, out.audio.samples)) return Step::Failed;
  }
}

Result<Decoded> decode(const std::string& path, const CancelFlag& cancel, const memory::Budget& budget) {
  static std::once_flag setup;
  std::call_once(setup, [] {
    // FFmpeg's own messages would go to standard error; we report by key.
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxAllocation);
  });
  if (has_nul(path)) return fail(err::openFailed);
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return fail(err::openFailed);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(err::openFailed);
  // Only a regular file has an end: a device or a pipe may stream for ever.
  // (Non-blocking was for the open alone: a FIFO without a writer must not
  // hang us there either.)
  if (!S_ISREG(st.st_mode)) return fail(err::badAudio);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  Source source{file.fd};
  const Container container = open_container(source, path, cancel);
  if (!container.input) return fail(err::badAudio);
  AVFormatContext* input = container.input.get();

  // The first stream with a known codec and rate; else the container's
  // default audio stream (some demuxers leave the rate to the decoder).
  int chosen = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* p = input->streams[i]->codecpar;
    if (p->codec_id != AV_CODEC_ID_NONE && p->sample_rate > 0) {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (chosen < 0) chosen = default_audio_stream(*input);
  if (chosen < 0) return fail(err::noTrack);
  AVStream* stream = input->streams[chosen];
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (static_cast<int>(i) != chosen) input->streams[i]->discard = AVDISCARD_ALL;

  const AVCodec* codec = codec_supported(stream->codecpar->codec_id)
                             ? avcodec_find_decoder(stream->codecpar->codec_id)
                             : nullptr;
  if (!codec) return fail(err::unsupportedFormat);
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  if (avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return fail(err::unsupportedFormat);
  ctx->pkt_timebase = stream->time_base;
  ctx->thread_count = 1;
  ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;  // priming and padding stay in
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return fail(err::unsupportedFormat);

  // Some demuxers leave the rate to the decoder: then the first decoded
  // frame tells it, and only then is the stated length converted to samples.
  const int given_rate = stream->codecpar->sample_rate;
  if (given_rate > 0 && !rate_in_range(given_rate)) return fail(err::badAudio);
  Output out{{}, {}, {}, *stream, file_size, budget, source, path, 0, given_rate > 0};
  out.audio.rate = given_rate > 0 ? static_cast<std::uint32_t>(given_rate) : 44100;
  if (out.reserved && !plan(out)) return fail(err::tooLong);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  int malformed = 0;  // in a row
  for (;;) {
    if (is_set(cancel)) return fail(err::cancelled);
    const int r = av_read_frame(input, packet.get());
    // A demuxer may report a failed read (a cancel among them) as the end
    // of its stream.
    if (is_set(cancel)) return fail(err::cancelled);
    if (r == AVERROR_EOF && container.io->error == 0) break;
    if (r == AVERROR(ENOMEM)) return fail(err::tooLong);
    if (r < 0) return fail(err::decodeFailed);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    if (packet->stream_index != chosen) continue;

    const int sent = avcodec_send_packet(ctx.get(), packet.get());
    const Step step = sent < 0 ? decoder_error(sent) : drain(ctx.get(), frame.get(), out);
    switch (step) {
      case Step::Ok: malformed = 0; break;
      case Step::Malformed:
        if (malformed >= 8) return fail(err::decodeFailed);
        ++malformed;
        break;
      case Step::BadRate: return fail(err::badAudio);
      case Step::Failed: return fail(err::decodeFailed);
      case Step::TooLong: return fail(err::tooLong);
    }
  }
  // Frames the decoder still holds back.
  if (avcodec_send_packet(ctx.get(), nullptr) >= 0) {
    const Step last = drain(ctx.get(), frame.get(), out);
    if (last == Step::BadRate) return fail(err::badAudio);
    if (last == Step::TooLong) return fail(err::tooLong);
  }

  // The end of a last part at another rate.
  if (!make_room(out.audio.samples, out.mono.most_to_finish(), out.audio.rate, out.stated, out.budget))
    return fail(err::tooLong);
  out.mono.finish(out.audio.samples);
  if (out.audio.samples.empty()) return fail(err::decodeFailed);
  return std::move(out.audio);
}

}  // namespace

Result<Decoded> decode_mono(const std::string& path, const CancelFlag& cancel, const memory::Budget& budget) {
  return memory::or_too_long([&] { return decode(path, cancel, budget); });
}

}  // namespace tessmaril_lib::audio::builtin
