// The M4A container around one AAC track: FFmpeg's "ipod" muxer, writing
// through a descriptor we open ourselves, never through FFmpeg's protocols.
//
//   auto m = aac::imp::M4aMuxer::create(files::create_fresh(path));
//   m->add_track(encoder.context());
//   m->write(packet); ...                                // in stream order
//   m->finish();                                         // index, close
//
// The movie's time scale is the sample rate, so the edit list states the
// encoder's priming and the stream's length to the sample (gapless length).
// A track that gets no packet at all is still written, with no packets (the
// index is then laid out at the start of the file, in fragment form, the one
// layout in which the muxer keeps an empty track).
//
// Errors: create gives "err.saveFailed" for a descriptor of -1 (a file that
// could not be created) and "err.encodeFailed" when FFmpeg refuses to set
// up. The other calls fail as false; failure() then tells why. A muxer
// belongs to one thread; dropping it unfinished closes the file as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/errors.hpp"

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

namespace tessmaril_lib::aac::imp {

class M4aMuxer {
 public:
  // Into `fd`, a new empty file open for writing and seeking, which the
  // muxer takes (and closes, also when this fails).
  static Result<M4aMuxer> create(int fd);
  M4aMuxer(M4aMuxer&&) noexcept;
  M4aMuxer& operator=(M4aMuxer&&) noexcept;
  ~M4aMuxer();

  // Whether encoders feeding this muxer must put the stream header in their
  // context (extradata) rather than in the stream.
  bool wants_global_header() const;
  // The one track, described by an opened encoder.
  bool add_track(const AVCodecContext& encoder);
  // One packet, time stamps in samples; packets come in stream order.
  bool write(AVPacket& packet);
  // Writes the index and closes the file.
  bool finish();
  // The key for a failure of this muxer or of what fed it: "err.saveFailed"
  // once the file has refused a write, a seek or its closing (a full disk,
  // a quota, an I/O error), else "err.encodeFailed".
  Error failure() const;

  struct State;

 private:
  explicit M4aMuxer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tessmaril_lib::aac::imp
