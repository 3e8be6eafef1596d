// The run of a simulated model: element conversions, layouts and operations.
//
// Every operation works on logical values: a 4-D NCHW tensor's values in NCHW
// order, a 4-D NHWC tensor's values also in NCHW order, an NC1HWC2 tensor's
// real channels in NCHW order, any other tensor's values in memory order.
// Values are read as real numbers (dequantised where the tensor is
// quantised) and written back in the output's layout and element type.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "sim_model.h"

namespace sim {
namespace {

double half_to_double(uint16_t h) {
  const int sign = h & 0x8000 ? -1 : 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 0x1f) {
    return mantissa ? std::numeric_limits<double>::quiet_NaN()
                    : sign * std::numeric_limits<double>::infinity();
  }
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// IEEE half precision, rounded to nearest, ties to even, straight from double.
uint16_t double_to_half(double v) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  if (std::isnan(v)) return sign | 0x7e00;
  const double a = std::fabs(v);
  if (a >= 65520.0) return sign | 0x7c00;  // at or past the midpoint above the largest half
  if (a == 0.0) return sign;
  int e = 0;
  std::frexp(a, &e);
  int exponent = std::max(e - 1, -14);  // below 2^-14 the quantum stays 2^-24
  auto m = static_cast<uint32_t>(std::nearbyint(std::ldexp(a, 10 - exponent)));
  if (exponent == -14 && m < 1024) return sign | static_cast<uint16_t>(m);  // subnormal
  if (m == 2048) {
    m = 1024;
    ++exponent;
  }
  if (exponent > 15) return sign | 0x7c00;
  return sign | static_cast<uint16_t>(((exponent + 15) << 10) | (m - 1024));
}

template <class T>
T load_as(const uint8_t* base, uint64_t i) {
  T v;
  std::memcpy(&v, base + i * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void store_as(uint8_t* base, uint64_t i, T v) {
  std::memcpy(base + i * sizeof(T), &v, sizeof(T));
}

// Nearest integer (ties to even), saturated to T's range; NaN gives 0.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

float to_float(double v) {
  if (std::fabs(v) >= 0x1.ffffffp127) return std::signbit(v) ? -INFINITY : INFINITY;
  return static_cast<float>(v);
}

double load(const TensorDesc& t, const uint8_t* base, uint64_t i) {
  double q = 0.0;
  switch (t.dtype) {
    case QUOR3_TENSOR_FLOAT32: return load_as<float>(base, i);
    case QUOR3_TENSOR_FLOAT16: return half_to_double(load_as<uint16_t>(base, i));
    case QUOR3_TENSOR_INT8: q = load_as<int8_t>(base, i); break;
    case QUOR3_TENSOR_UINT8: q = load_as<uint8_t>(base, i); break;
    case QUOR3_TENSOR_INT16: q = load_as<int16_t>(base, i); break;
    case QUOR3_TENSOR_UINT16: q = load_as<uint16_t>(base, i); break;
    case QUOR3_TENSOR_INT32: q = load_as<int32_t>(base, i); break;
    case QUOR3_TENSOR_UINT32: q = load_as<uint32_t>(base, i); break;
    case QUOR3_TENSOR_INT64: q = static_cast<double>(load_as<int64_t>(base, i)); break;
    case QUOR3_TENSOR_BOOL: q = load_as<uint8_t>(base, i) != 0; break;
  }
  return quantised(t) ? (q - t.zero_point) * static_cast<double>(t.scale) : q;
}

void store(const TensorDesc& t, uint8_t* base, uint64_t i, double v) {
  if (quantised(t)) v = std::nearbyint(v / static_cast<double>(t.scale)) + t.zero_point;
  switch (t.dtype) {
    case QUOR3_TENSOR_FLOAT32: store_as(base, i, to_float(v)); break;
    case QUOR3_TENSOR_FLOAT16: store_as(base, i, double_to_half(v)); break;
    case QUOR3_TENSOR_INT8: store_as(base, i, saturate<int8_t>(v)); break;
    case QUOR3_TENSOR_UINT8: store_as(base, i, saturate<uint8_t>(v)); break;
    case QUOR3_TENSOR_INT16: store_as(base, i, saturate<int16_t>(v)); break;
    case QUOR3_TENSOR_UINT16: store_as(base, i, saturate<uint16_t>(v)); break;
    case QUOR3_TENSOR_INT32: store_as(base, i, saturate<int32_t>(v)); break;
    case QUOR3_TENSOR_UINT32: store_as(base, i, saturate<uint32_t>(v)); break;
    case QUOR3_TENSOR_INT64: store_as(base, i, saturate<int64_t>(v)); break;
    case QUOR3_TENSOR_BOOL: store_as<uint8_t>(base, i, v != 0.0); break;
  }
}

// Calls f(element in memory) for each logical value, in logical order.
template <class F>
void for_each_logical(const TensorDesc& t, F f) {
  const auto& s = t.shape;
  if (t.layout == QUOR3_TENSOR_NC1HWC2) {
    const uint64_t n_max = s[0], c1 = s[1], h_max = s[2], w_max = s[3], c2 = s[4];
    for (uint64_t n = 0; n < n_max; ++n)
      for (uint64_t c = 0; c < t.channels; ++c)
        for (uint64_t h = 0; h < h_max; ++h)
          for (uint64_t w = 0; w < w_max; ++w)
            f(((n * c1 + c / c2) * t.plane + h * w_max + w) * c2 + c % c2);
  } else if (t.layout == QUOR3_TENSOR_NHWC && s.size() == 4) {
    const uint64_t n_max = s[0], h_max = s[1], w_max = s[2], c_max = s[3];
    for (uint64_t n = 0; n < n_max; ++n)
      for (uint64_t c = 0; c < c_max; ++c)
        for (uint64_t h = 0; h < h_max; ++h)
          for (uint64_t w = 0; w < w_max; ++w) f(((n * h_max + h) * w_max + w) * c_max + c);
  } else {
    for (uint64_t i = 0; i < t.n_elems; ++i) f(i);
  }
}

std::vector<double> read_logical(const TensorDesc& t, const uint8_t* base) {
  std::vector<double> values;
  values.reserve(t.n_elems);
  for_each_logical(t, [&](uint64_t i) { values.push_back(load(t, base, i)); });
  return values;
}

// Writes the whole tensor: its logical values, and 0 in every filler slot.
void write_logical(const TensorDesc& t, uint8_t* base, const std::vector<double>& values) {
  std::memset(base, 0, t.size);
  size_t k = 0;
  for_each_logical(t, [&](uint64_t i) { store(t, base, i, values[k++]); });
}

}  // namespace

void execute(const Model& model, const std::vector<const uint8_t*>& in,
             const std::vector<uint8_t*>& out) {
  // All inputs are read before any output is written, so that a block given
  // both as an input and as an output is read as it was before the run.
  std::vector<std::optional<std::vector<double>>> inputs(model.inputs.size());
  for (const Op& op : model.ops) {
    const size_t n_src = op.kind == Op::kAdd ? 2 : op.kind == Op::kRelayout ? 1 : 0;
    for (size_t k = 0; k < n_src; ++k) {
      auto& slot = inputs[op.src[k]];
      if (!slot) slot = read_logical(model.inputs[op.src[k]], in[op.src[k]]);
    }
  }

  std::vector<bool> written(model.outputs.size(), false);
  for (const Op& op : model.ops) {
    const TensorDesc& t = model.outputs[op.dst];
    std::vector<double> values;
    switch (op.kind) {
      case Op::kRelayout:
        values = *inputs[op.src[0]];
        break;
      case Op::kAdd: {
        const auto& a = *inputs[op.src[0]];
        const auto& b = *inputs[op.src[1]];
        values.resize(a.size());
        for (size_t i = 0; i < a.size(); ++i) values[i] = a[i] + b[i];
        break;
      }
      case Op::kFill: {
        uint64_t count = 1;
        for (uint64_t d : t.logical) count *= d;
        values.assign(count, op.value);
        break;
      }
    }
    write_logical(t, out[op.dst], values);
    written[op.dst] = true;
  }
  for (size_t i = 0; i < model.outputs.size(); ++i) {
    if (!written[i]) std::memset(out[i], 0, model.outputs[i].size);
  }
}

}  // namespace sim
