// Reading model files and describing their tensors.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "sim_model.h"

namespace sim {
namespace {

// The first line of the model text must be exactly these two tokens, in this order.
constexpr std::string_view kMagic = "quor3sim-model";
constexpr std::string_view kVersion = "1";
// Used by derive when no aligned= is given: size is rounded up to a multiple of this, so 100 bytes
// becomes 128.
constexpr uint64_t kAlignment = 64;

struct TypeName {
  const char* name;
  int value;
  uint64_t size;
};
// Maps each dtype= name to its enum value and its element size in bytes.
const TypeName kTypes[] = {
    {"float32", QUOR3_TENSOR_FLOAT32, 4}, {"float16", QUOR3_TENSOR_FLOAT16, 2},
    {"int8", QUOR3_TENSOR_INT8, 1},       {"uint8", QUOR3_TENSOR_UINT8, 1},
    {"int16", QUOR3_TENSOR_INT16, 2},     {"uint16", QUOR3_TENSOR_UINT16, 2},
    {"int32", QUOR3_TENSOR_INT32, 4},     {"uint32", QUOR3_TENSOR_UINT32, 4},
    {"int64", QUOR3_TENSOR_INT64, 8},     {"bool", QUOR3_TENSOR_BOOL, 1},
};

struct LayoutName {
  const char* name;
  int value;
};
const LayoutName kLayouts[] = {
    {"NCHW", QUOR3_TENSOR_NCHW},
    {"NHWC", QUOR3_TENSOR_NHWC},
    {"NC1HWC2", QUOR3_TENSOR_NC1HWC2},
    {"UNDEFINED", QUOR3_TENSOR_UNDEFINED},
};

// Thrown for anything that makes the model text invalid; caught by parse_model.
struct Invalid {};

void require(bool ok) {
  if (!ok) throw Invalid{};
}

// True when `v` can be stored in a record field of type T.
template <class T>
bool fits(uint64_t v) {
  // Only the upper bound is checked, because `v` is unsigned and can never be below T's minimum.
  return v <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

// Throws Invalid on overflow, so a huge shape rejects the model instead of wrapping to a small
// size.
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  require(!__builtin_mul_overflow(a, b, &r));
  return r;
}

// Keeps empty parts: "a,,b" gives three parts, a trailing separator gives an empty last part, and
// "" gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Runs of spaces and tabs separate tokens, so a token is never empty; this is what lets
// parse_model read tok[0][0].
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole string must be consumed, so "12x" and " 12" fail. from_chars takes no leading '+' and
// no '-' for unsigned types. For floats, "inf" and "nan" parse but are then rejected as not
// finite.
template <class T>
T number(std::string_view s) {
  T v{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  require(!s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size());
  if constexpr (std::is_floating_point_v<T>) require(std::isfinite(v));
  return v;
}

// An empty value gives an empty list, which derive rejects for a shape. "1,,2" fails because its
// empty middle part is not a number.
std::vector<uint64_t> number_list(std::string_view s) {
  std::vector<uint64_t> out;
  if (s.empty()) return out;
  for (auto part : split(s, ',')) out.push_back(number<uint64_t>(part));
  return out;
}

// A name shorter than QUOR3_MAX_NAME_LEN leaves room for the terminating zero that fill_attr
// relies on. Rejecting '=' and bytes at or below space keeps the name a single token.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() >= QUOR3_MAX_NAME_LEN) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == '=') return false;
  }
  return true;
}

// Fills the derived fields of a tensor whose declared fields are set.
void derive(TensorDesc& t, bool has_aligned, uint64_t aligned, bool has_grouping,
            const std::optional<std::vector<uint64_t>>& strides) {
  const auto& s = t.shape;
  // Every dimension lies in 1 up to the largest quor3_dim_t, and there are at most QUOR3_MAX_DIMS
  // of them.
  require(!s.empty() && s.size() <= QUOR3_MAX_DIMS);
  for (uint64_t d : s) require(d > 0 && fits<quor3_dim_t>(d));

  std::vector<uint64_t> memory_dims;  // row-major dimensions of memory
  // Example: shape 1,2,4,4,16 with no plane= or channels= gives plane 16 and channels 32, memory
  // {1,2,16,16} (512 elements) and logical {1,32,4,4}. With channels=20, logical is {1,20,4,4},
  // and channels 20 to 31 are filler.
  if (t.layout == QUOR3_TENSOR_NC1HWC2) {
    require(s.size() == 5);
    const uint64_t n = s[0], c1 = s[1], h = s[2], w = s[3], c2 = s[4];
    if (t.plane == 0) t.plane = mul(h, w);
    if (t.channels == 0) t.channels = mul(c1, c2);
    // plane may exceed H*W, which leaves filler pixel slots after each plane. channels may be
    // fewer than C1*C2, never more.
    require(t.plane >= mul(h, w) && t.channels <= mul(c1, c2));
    memory_dims = {n, c1, t.plane, c2};
    t.logical = {n, t.channels, h, w};
  } else {
    // plane= and channels= are accepted only for NC1HWC2.
    require(!has_grouping);
    memory_dims = s;
    // A 4-D NHWC tensor is described in NCHW order, so shape {1,4,4,3} has logical {1,3,4,4}. Ops
    // compare logical shapes, which is how an NHWC input can feed an NCHW output.
    if (s.size() == 4 && t.layout == QUOR3_TENSOR_NHWC) {
      t.logical = {s[0], s[3], s[1], s[2]};
    } else {
      t.logical = s;
    }
  }

  t.n_elems = 1;
  for (uint64_t d : memory_dims) t.n_elems = mul(t.n_elems, d);
  t.size = mul(t.n_elems, t.elem_size);
  // Keeps the round-up on the next line from overflowing.
  require(t.size < std::numeric_limits<uint64_t>::max() - kAlignment);
  // An explicit aligned= is taken as given, but the next check still requires it to be at least
  // size.
  t.aligned_size = has_aligned ? aligned : (t.size + kAlignment - 1) / kAlignment * kAlignment;
  require(t.aligned_size >= t.size);
  // Bounds the values that fill_attr later casts into the record, so those casts do not truncate.
  require(fits<quor3_count_t>(t.n_elems) && fits<decltype(QUOR3TensorAttr::size)>(t.size) &&
          fits<decltype(QUOR3TensorAttr::aligned_size)>(t.aligned_size));

  // Explicit strides are checked only for their count and range, not against the shape.
  if (strides) {
    t.strides = *strides;
  } else if (t.layout == QUOR3_TENSOR_NC1HWC2) {
    // [N, C1, H, W, C2] over memory [N, C1, plane, C2]: entry 1 is one plane,
    // entry 2 one row of the plane, entry 3 one pixel, entry 4 one element.
    const uint64_t e = t.elem_size, c2 = s[4];
    // Example: shape {1,2,4,4,16} with plane 16 and 1-byte elements gives strides
    // {512,256,64,16,1}.
    t.strides = {mul(mul(mul(s[1], t.plane), c2), e), mul(mul(t.plane, c2), e),
                 mul(mul(s[3], c2), e), mul(c2, e), e};
  } else {
    // Row-major strides, last dimension fastest: shape {2,3,4} of float32 gives {48,16,4}.
    t.strides.assign(s.size(), 0);
    uint64_t step = t.elem_size;
    for (size_t i = s.size(); i-- > 0;) {
      t.strides[i] = step;
      step = mul(step, s[i]);
    }
  }
  require(t.strides.size() <= QUOR3_MAX_STRIDE_DIMS);
  for (uint64_t v : t.strides) require(fits<quor3_dim_t>(v));
}

// tok[0] is "input" or "output" and tok[1] the name; every later token must be key=value. A key
// may appear only once, and an unknown key rejects the model. `seen` holds views into the line,
// which outlives this call.
TensorDesc parse_tensor(const std::vector<std::string_view>& tok) {
  require(tok.size() >= 2 && valid_name(tok[1]));
  TensorDesc t;
  t.name = std::string(tok[1]);
  std::set<std::string_view> seen;
  bool has_aligned = false;
  uint64_t aligned = 0;
  std::optional<std::vector<uint64_t>> strides;
  for (size_t i = 2; i < tok.size(); ++i) {
    size_t eq = tok[i].find('=');
    require(eq != std::string_view::npos);
    std::string_view key = tok[i].substr(0, eq), value = tok[i].substr(eq + 1);
    require(seen.insert(key).second);
    if (key == "dtype") {
      const TypeName* found = nullptr;
      for (const auto& type : kTypes) {
        // The type names are distinct, so at most one entry matches.
        if (value == type.name) found = &type;
      }
      require(found != nullptr);
      t.dtype = found->value;
      t.elem_size = found->size;
    } else if (key == "layout") {
      bool found = false;
      for (const auto& layout : kLayouts) {
        if (value == layout.name) {
          t.layout = layout.value;
          found = true;
        }
      }
      require(found);
    } else if (key == "shape") {
      t.shape = number_list(value);
    } else if (key == "core") {
      t.core_id = number<int32_t>(value);
    } else if (key == "aligned") {
      has_aligned = true;
      aligned = number<uint64_t>(value);
    } else if (key == "zp") {
      t.zero_point = number<int32_t>(value);
    } else if (key == "scale") {
      double scale = number<double>(value);
      // The scale must fit in a float. A scale of 0, the default, makes quantised() false.
      require(std::fabs(scale) <= std::numeric_limits<float>::max());
      t.scale = static_cast<float>(scale);
    } else if (key == "plane") {
      t.plane = number<uint64_t>(value);
      // Must be positive, because derive reads 0 as "not given" and fills in the default.
      require(t.plane > 0);
    } else if (key == "channels") {
      t.channels = number<uint64_t>(value);
      require(t.channels > 0);
    } else if (key == "strides") {
      strides = number_list(value);
    } else {
      require(false);
    }
  }
  // dtype and shape are required. layout defaults to UNDEFINED, which derive handles as plain
  // row-major.
  require(seen.count("dtype") && seen.count("shape"));
  derive(t, has_aligned, aligned, seen.count("plane") || seen.count("channels"), strides);
  return t;
}

// Returns the first tensor with the name; an unknown name throws Invalid. Only tensors from
// earlier lines are in the list, so a tensor must be declared before an op names it.
size_t find_tensor(const std::vector<TensorDesc>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i;
  }
  throw Invalid{};
}

// Tokens are "op", the kind, the destination output, then the sources. The destination is looked
// up before the kind, so even a fill needs a declared output. fill takes one finite number and no
// sources; relayout takes one source and add takes two, each needing the destination's logical
// shape.
Op parse_op(const std::vector<std::string_view>& tok, const Model& m) {
  require(tok.size() >= 3);
  Op op;
  op.dst = find_tensor(m.outputs, tok[2]);
  const auto& dst_shape = m.outputs[op.dst].logical;
  size_t n_src = 0;
  if (tok[1] == "relayout") {
    op.kind = Op::kRelayout;
    n_src = 1;
  } else if (tok[1] == "add") {
    op.kind = Op::kAdd;
    n_src = 2;
  } else if (tok[1] == "fill") {
    require(tok.size() == 4);
    op.kind = Op::kFill;
    op.value = number<double>(tok[3]);
    return op;
  } else {
    require(false);
  }
  require(tok.size() == 3 + n_src);
  for (size_t i = 0; i < n_src; ++i) {
    op.src[i] = find_tensor(m.inputs, tok[3 + i]);
    require(m.inputs[op.src[i]].logical == dst_shape);
  }
  return op;
}

}  // namespace

// The first line must be the magic line: no comment or blank line may come before it. A trailing
// '\r' is dropped, so CRLF text is read the same way.
std::optional<Model> parse_model(std::string_view text) {
  try {
    Model m;
    std::set<std::string> names;
    std::set<size_t> written;
    bool magic = false, ended = false;
    for (std::string_view line : split(text, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto tok = tokens(line);
      if (!magic) {  // the very first line
        require(tok.size() == 2 && tok[0] == kMagic && tok[1] == kVersion);
        magic = true;
        continue;
      }
      // Blank lines and lines whose first token starts with '#' are skipped anywhere, including
      // after end.
      if (tok.empty() || tok[0][0] == '#') continue;
      require(!ended);
      if (tok[0] == "input" || tok[0] == "output") {
        TensorDesc t = parse_tensor(tok);
        // Names are unique across inputs and outputs together.
        require(names.insert(t.name).second);
        (tok[0] == "input" ? m.inputs : m.outputs).push_back(std::move(t));
      } else if (tok[0] == "op") {
        Op op = parse_op(tok, m);
        // Each output is written by at most one op. Outputs that no op writes are zeroed by
        // execute.
        require(written.insert(op.dst).second);
        m.ops.push_back(op);
      } else if (tok[0] == "end" && tok.size() == 1) {
        ended = true;
      } else {
        require(false);
      }
    }
    // Without an end line the text counts as truncated and is rejected.
    require(ended);
    return m;
  } catch (const Invalid&) {
    return std::nullopt;
  }
}

void fill_attr(const TensorDesc& t, QUOR3TensorAttr* attr) {
  attr->n_dims = static_cast<decltype(attr->n_dims)>(t.shape.size());
  for (size_t i = 0; i < t.shape.size(); ++i) attr->shape[i] = static_cast<quor3_dim_t>(t.shape[i]);
  // Zeroing the field first, with the name capped by valid_name, leaves a terminating zero after
  // the copied bytes.
  std::memset(attr->name, 0, sizeof attr->name);
  std::memcpy(attr->name, t.name.data(), t.name.size());
  attr->n_elems = static_cast<quor3_count_t>(t.n_elems);
  attr->size = static_cast<decltype(attr->size)>(t.size);
  attr->n_stride = static_cast<decltype(attr->n_stride)>(t.strides.size());
  for (size_t i = 0; i < t.strides.size(); ++i) {
    attr->stride[i] = static_cast<quor3_dim_t>(t.strides[i]);
  }
  attr->layout = t.layout;
  attr->dtype = t.dtype;
  // Any integer or bool tensor with a non-zero scale is reported as affine asymmetric.
  attr->qnt_type = quantised(t) ? QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC : QUOR3_TENSOR_QNT_NONE;
  attr->qnt_info.zero_point = t.zero_point;
  attr->qnt_info.scale = t.scale;
  attr->aligned_size = static_cast<decltype(attr->aligned_size)>(t.aligned_size);
  attr->core_id = t.core_id;
}

}  // namespace sim
