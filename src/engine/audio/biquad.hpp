// Second-order (biquad) filters in 32-bit float, direct form I.
//
//   auto hp = audio::Biquad::highpass(150.0f, 48000);   // cookbook, Q 0.707
//   hp.run(samples);                                     // in place, from rest
//   audio::Biquad::State s;                              // or part by part:
//   hp.run(first_part, s); hp.run(second_part, s);       // the same samples
//
// Coefficients are already divided by a0:
//   y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2
// with x1, x2 the previous two inputs and y1, y2 the previous two outputs,
// evaluated left to right in 32-bit float so results do not depend on the
// compiler. `run(x)` starts from zero state (nothing carries over between
// calls); `run(x, state)` goes on from `state` and leaves it for the next part,
// so a signal filtered in parts comes out as if filtered whole. A Biquad is a
// plain value: share it freely between threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace tessmaril_lib::audio {

struct Biquad {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

  // The audio-cookbook high-pass at `hz` for `rate` Hz with Q 0.707, written
  // as alpha = sin(w0) / 1.414. w0 = 2*pi*hz / rate, with 2*pi*hz rounded to
  // 32 bits first; everything else in 32-bit float.
  static Biquad highpass(float hz, std::uint32_t rate) {
    const float two_pi_hz = static_cast<float>(2.0 * std::numbers::pi * static_cast<double>(hz));
    const float w0 = two_pi_hz / static_cast<float>(rate);
    const float s = std::sin(w0);
    const float co = std::cos(w0);
    const float alpha = s / 1.414f;
    const float a0 = 1.0f + alpha;
    Biquad f;
    f.b0 = (1.0f + co) / 2.0f / a0;
    f.b1 = -(1.0f + co) / a0;
    f.b2 = f.b0;
    f.a1 = -2.0f * co / a0;
    f.a2 = (1.0f - alpha) / a0;
    return f;
  }

  // The filter's memory: the previous two inputs and outputs.
  struct State {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
  };

  // Filters `x` in place from zero state.
  void run(std::span<float> x) const {
    State s;
    run(x, s);
  }

  // Filters `x` in place going on from `s`, and leaves `s` for what follows.
  void run(std::span<float> x, State& s) const {
    float x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2;
    for (float& v : x) {
      const float in = v;
      const float y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = y;
      v = y;
    }
    s = {x1, x2, y1, y2};
  }
};

}  // namespace tessmaril_lib::audio
