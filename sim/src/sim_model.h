// Models of the simulated NPU: the parsed model file, the attribute records
// derived from it, and the run that computes the outputs from the inputs.
// The file format is described in the README ("Model file format of the
// simulated NPU").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor3_abi.h"

namespace sim {

struct TensorDesc {
  std::string name;
  int dtype = QUOR3_TENSOR_FLOAT32;
  int layout = QUOR3_TENSOR_UNDEFINED;
  std::vector<uint64_t> shape;
  uint64_t plane = 0;     // NC1HWC2: pixel slots per channel-group plane
  uint64_t channels = 0;  // NC1HWC2: real channels, the rest of C1*C2 is filler
  int32_t core_id = 0;
  int32_t zero_point = 0;
  float scale = 0.0f;
  // Derived when the model is read:
  uint64_t elem_size = 0;
  uint64_t n_elems = 0;  // elements in memory, filler included
  uint64_t size = 0;     // n_elems * elem_size
  uint64_t aligned_size = 0;
  std::vector<uint64_t> strides;  // bytes, as reported in the attribute record
  std::vector<uint64_t> logical;  // shape of the logical values
};

// Integer tensors with a non-zero scale hold q where the real value is
// (q - zero_point) * scale.
inline bool quantised(const TensorDesc& t) {
  return t.dtype != QUOR3_TENSOR_FLOAT32 && t.dtype != QUOR3_TENSOR_FLOAT16 && t.scale != 0.0f;
}

struct Op {
  enum Kind { kRelayout, kAdd, kFill } kind = kRelayout;
  size_t dst = 0;        // output number
  size_t src[2] = {0, 0};  // input numbers
  double value = 0.0;    // kFill
};

struct Model {
  std::vector<TensorDesc> inputs;
  std::vector<TensorDesc> outputs;
  std::vector<Op> ops;
};

// The model described by `text`, or nothing when the text is not a complete,
// well-formed model.
std::optional<Model> parse_model(std::string_view text);

// Writes every field of `attr` but `index` for this tensor.
void fill_attr(const TensorDesc& t, QUOR3TensorAttr* attr);

// One inference: reads each input from in[i] (t.size bytes of input i's
// layout) and writes the t.size bytes of each output at out[i].
void execute(const Model& model, const std::vector<const uint8_t*>& in,
             const std::vector<uint8_t*>& out);

}  // namespace sim
