#!/usr/bin/python3
"""Writes a pair of tiny model packages for tests and benchmarks.

    /usr/bin/python3 tests/models/make_models.py KIND OUTDIR

OUTDIR receives Sidon-Predictor.mlmodelc/ and Sidon-Vocoder.mlmodelc/, each a
folder holding model.onnx (and, for some kinds, an external-data file), with
the engine's feature names and shapes:

    predictor  "input_features" [1, 499, 160] f32  ->  "features" [1, 499, 1024]
    vocoder    "features" [1, 499, 1024] f32       ->  "audio" [1, 479040] (48 kHz)

KIND is one of
    standin   a pair useful end to end: the predictor pads the input features;
              the vocoder sums one sinusoid per mel band, at the band's centre
              frequency, with an amplitude that follows that band's normalised
              log energy frame by frame (10 ms steps), phase-continuous across
              the window. A restored recording keeps its source's loudness
              envelope and timing; since the features are normalised per band,
              a band's level shows only relative to its own average over the
              window. Its tables are external data.
    ramp      deterministic: the vocoder ignores its input and answers
              audio[j] = j, so tests can tell exactly where each window's
              output sample went.
    float16   as ramp, but the vocoder's output is Float16: eight special
              values (0, -0, 1, -2.5, 65504, 2^-14, 2^-24, -inf) followed by
              ((j - 8) mod 1000) * 0.25.
    broken    the predictor's model.onnx is not a model (it cannot load); the
              vocoder is the ramp vocoder.
    noaudio   the vocoder's only output is named "waveform", so "audio" is
              missing.
    heavy     the standin pair, its predictor holding 128 MiB of weights (as
              external data) that take part in every prediction without
              changing its answer: a model folder whose size, like a real
              one's, dominates what loading it costs.

Needs Debian's python3-onnx and python3-numpy; nothing is downloaded.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROWS = 499
IN_DIM = 160
FEAT_DIM = 1024
SAMPLES = ROWS * 960  # 479,040 samples at 48 kHz per window
FRAMES = ROWS * 2  # 10 ms feature frames
HOP48 = 480  # output samples per feature frame
BANDS = 80
OPSET = 17


def save(model, package_dir, external=False):
    os.makedirs(package_dir, exist_ok=True)
    onnx.checker.check_model(model)
    path = os.path.join(package_dir, "model.onnx")
    if external:
        onnx.save_model(model, path, save_as_external_data=True,
                        all_tensors_to_one_file=True, location="weights.bin",
                        size_threshold=1024)
    else:
        onnx.save_model(model, path)


def make_model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tessmaril-tests")
    model.ir_version = 8
    return model


def const_i64(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def const_f32(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def predictor():
    """input_features [1,499,160] -> features [1,499,1024]: the input, zero-padded."""
    nodes = [helper.make_node("Pad", ["input_features", "pads"], ["features"], mode="constant")]
    graph = helper.make_graph(
        nodes, "predictor",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, ROWS, IN_DIM])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, ROWS, FEAT_DIM])],
        [const_i64("pads", [0, 0, 0, 0, 0, FEAT_DIM - IN_DIM])])
    return make_model(graph)


def ramp_vocoder(output_name="audio"):
    """features -> audio[0, j] = j, whatever the features."""
    nodes = [
        helper.make_node("Range", ["start", "limit", "delta"], ["ramp"]),
        helper.make_node("Unsqueeze", ["ramp", "axis0"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes, "ramp_vocoder",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, ROWS, FEAT_DIM])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, SAMPLES])],
        [const_f32("start", 0.0), const_f32("limit", float(SAMPLES)), const_f32("delta", 1.0),
         const_i64("axis0", [0])])
    return make_model(graph)


FLOAT16_SPECIALS = [0.0, -0.0, 1.0, -2.5, 65504.0, 2.0 ** -14, 2.0 ** -24, -math.inf]


def float16_vocoder():
    """features -> audio in Float16: the specials, then ((j - 8) mod 1000) * 0.25."""
    rest = SAMPLES - len(FLOAT16_SPECIALS)
    nodes = [
        helper.make_node("Range", ["start", "limit", "delta"], ["ramp"]),
        helper.make_node("Mod", ["ramp", "thousand"], ["wrapped"], fmod=1),
        helper.make_node("Mul", ["wrapped", "quarter"], ["scaled"]),
        helper.make_node("Cast", ["scaled"], ["scaled16"], to=TensorProto.FLOAT16),
        helper.make_node("Concat", ["specials", "scaled16"], ["flat"], axis=0),
        helper.make_node("Unsqueeze", ["flat", "axis0"], ["audio"]),
    ]
    specials = numpy_helper.from_array(np.asarray(FLOAT16_SPECIALS, dtype=np.float16), "specials")
    graph = helper.make_graph(
        nodes, "float16_vocoder",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, ROWS, FEAT_DIM])],
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT16, [1, SAMPLES])],
        [const_f32("start", 0.0), const_f32("limit", float(rest)), const_f32("delta", 1.0),
         const_f32("thousand", 1000.0), const_f32("quarter", 0.25), specials,
         const_i64("axis0", [0])])
    return make_model(graph)


HEAVY_BYTES = 128 << 20


def heavy_predictor():
    """As predictor(), plus a product of one input row with a weight matrix of
    HEAVY_BYTES, summed, times zero and added to the answer: the weights are
    read at every prediction, yet the answer is the padded input."""
    columns = HEAVY_BYTES // (4 * IN_DIM)
    weights = np.full((IN_DIM, columns), 0.001, dtype=np.float32)
    nodes = [
        helper.make_node("Pad", ["input_features", "pads"], ["padded"], mode="constant"),
        helper.make_node("Slice", ["input_features", "row_start", "row_end", "row_axis"], ["row"]),
        helper.make_node("MatMul", ["row", "weights"], ["projected"]),
        helper.make_node("ReduceSum", ["projected"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
        helper.make_node("Add", ["padded", "nothing"], ["features"]),
    ]
    graph = helper.make_graph(
        nodes, "heavy_predictor",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, ROWS, IN_DIM])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, ROWS, FEAT_DIM])],
        [const_i64("pads", [0, 0, 0, 0, 0, FEAT_DIM - IN_DIM]),
         const_i64("row_start", [0]), const_i64("row_end", [1]), const_i64("row_axis", [1]),
         numpy_helper.from_array(weights, "weights"), const_f32("zero", 0.0)])
    return make_model(graph)


def band_centres_hz():
    """Centre frequencies of the 80 mel bands of the input features (16 kHz axis)."""
    mel = lambda f: 1127.0 * math.log(1.0 + f / 700.0)
    lo, hi = mel(20.0), mel(8000.0)
    points = [lo + m * (hi - lo) / 81.0 for m in range(82)]
    return np.asarray([700.0 * (math.exp(points[j + 1] / 1127.0) - 1.0) for j in range(BANDS)])


def standin_vocoder():
    """features -> one sinusoid per band, amplitude following the band's energy.

    For frame t (480 samples) and offset m the phase of band j is
    w_j * (480 t + m) = A[t, j] + B[j, m], so the sum over bands is two matrix
    products: (amp * sin A) @ cos B + (amp * cos A) @ sin B.
    """
    w = 2.0 * math.pi * band_centres_hz() / 48000.0
    t = np.arange(FRAMES, dtype=np.float64)[:, None]
    m = np.arange(HOP48, dtype=np.float64)[None, :]
    a = (HOP48 * t) * w[None, :]  # [998, 80]
    b = w[:, None] * m  # [80, 480]
    nodes = [
        helper.make_node("Slice", ["features", "sl_start", "sl_end", "sl_axes"], ["logmel"]),
        helper.make_node("Reshape", ["logmel", "frames_shape"], ["frames"]),
        helper.make_node("Clip", ["frames", "clip_lo", "clip_hi"], ["clipped"]),
        helper.make_node("Mul", ["clipped", "slope"], ["scaled"]),
        helper.make_node("Exp", ["scaled"], ["grown"]),
        helper.make_node("Mul", ["grown", "level"], ["amp"]),
        helper.make_node("Mul", ["amp", "sin_a"], ["amp_sin"]),
        helper.make_node("Mul", ["amp", "cos_a"], ["amp_cos"]),
        helper.make_node("MatMul", ["amp_sin", "cos_b"], ["part1"]),
        helper.make_node("MatMul", ["amp_cos", "sin_b"], ["part2"]),
        helper.make_node("Add", ["part1", "part2"], ["frames_out"]),
        helper.make_node("Reshape", ["frames_out", "out_shape"], ["audio"]),
    ]
    inits = [
        const_i64("sl_start", [0]), const_i64("sl_end", [IN_DIM]), const_i64("sl_axes", [2]),
        const_i64("frames_shape", [FRAMES, BANDS]),
        const_f32("clip_lo", -5.0), const_f32("clip_hi", 2.5),
        const_f32("slope", 1.2), const_f32("level", 0.01),
        const_f32("sin_a", np.sin(a)), const_f32("cos_a", np.cos(a)),
        const_f32("cos_b", np.cos(b)), const_f32("sin_b", np.sin(b)),
        const_i64("out_shape", [1, SAMPLES]),
    ]
    graph = helper.make_graph(
        nodes, "standin_vocoder",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, ROWS, FEAT_DIM])],
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, SAMPLES])],
        inits)
    return make_model(graph)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("standin", "ramp", "float16", "broken", "noaudio", "heavy"):
        sys.stderr.write(__doc__)
        return 2
    kind, out = argv[1], argv[2]
    pred_dir = os.path.join(out, "Sidon-Predictor.mlmodelc")
    voc_dir = os.path.join(out, "Sidon-Vocoder.mlmodelc")
    if kind == "broken":
        os.makedirs(pred_dir, exist_ok=True)
        with open(os.path.join(pred_dir, "model.onnx"), "wb") as f:
            f.write(b"this is not an ONNX model\n")
    elif kind == "heavy":
        save(heavy_predictor(), pred_dir, external=True)
    else:
        save(predictor(), pred_dir)
    if kind in ("standin", "heavy"):
        save(standin_vocoder(), voc_dir, external=True)
    elif kind == "float16":
        save(float16_vocoder(), voc_dir)
    elif kind == "noaudio":
        save(ramp_vocoder("waveform"), voc_dir)
    else:
        save(ramp_vocoder(), voc_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
