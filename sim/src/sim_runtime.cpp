// The runtime entry points of the simulated NPU: contexts, devices, models,
// queries, memory blocks and inference.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim_core.h"

namespace {

// True only when stat succeeds and the path names a regular file, so a missing path or a directory
// gives false.
bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the whole file into `out` in 64 KiB chunks and refuses non-regular paths before opening
// them. On a read error it returns false, and `out` may already hold the bytes read before the
// error.
bool read_file(const char* path, std::string& out) {
  if (!is_regular_file(path)) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Copies `text` into a fixed-size character field, cut to fit, NUL-padded.
template <size_t N>
void put_text(char (&field)[N], const std::string& text) {
  // Zeroing first leaves at least one NUL at the end: with N = 8, "QUOR3-SIM" (9 bytes) keeps its
  // first 7 bytes and field[7] stays 0.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// On a parse failure the context keeps its previous model. On success the new model replaces it
// and model_ready is cleared, so quor3_run refuses until quor3_model_init is called again.
int load_model(quor3_context ctx, std::string_view text) {
  sim::Context* c = sim::find_context(ctx);
  if (!c) return QUOR3_ERR_CTX_INVALID;
  auto model = sim::parse_model(text);
  if (!model) return QUOR3_ERR_MODEL_INVALID;
  c->model = std::move(model);
  c->model_ready = false;
  return QUOR3_SUCC;
}

// Logs each descriptor's block and attribute index: `in0.mem=0x... in0.index=0`.
void log_descriptors(sim::Call& call, const char* prefix, const QUOR3Tensor* list, uint32_t n) {
  // Keys run in0, in1, and so on; a descriptor without attr is journaled as "null" rather than
  // dereferenced.
  for (uint32_t i = 0; i < n; ++i) {
    const std::string key = prefix + std::to_string(i);
    call.ptr((key + ".mem").c_str(), list[i].mem);
    if (list[i].attr) {
      call.unum((key + ".index").c_str(), list[i].attr->index);
    } else {
      call.word((key + ".index").c_str(), "null");
    }
  }
}

// Checks one side of a run and collects the device buffers of its blocks.
template <class Buffer>
int collect(quor3_context ctx, const std::vector<sim::TensorDesc>& tensors,
            const QUOR3Tensor* list, uint32_t n, int invalid, std::vector<Buffer>& out) {
  // The count must equal the model's tensor count, and a null list is accepted only when both are
  // zero. An unknown block gives QUOR3_ERR_MEM_INVALID. A missing attr, or a block smaller than
  // the tensor's aligned size, gives the side-specific `invalid` code. Device buffers are appended
  // in descriptor order, so out[i] matches tensors[i].
  if (n != tensors.size() || (n > 0 && !list)) return invalid;
  for (uint32_t i = 0; i < n; ++i) {
    sim::Block* block = sim::find_block(ctx, list[i].mem);
    if (!block) return QUOR3_ERR_MEM_INVALID;
    if (!list[i].attr || block->size < tensors[i].aligned_size) return invalid;
    out.push_back(block->device);
  }
  return QUOR3_SUCC;
}

}  // namespace

extern "C" {

QUOR3_API int quor3_init(quor3_context* context, QUOR3InitExtend* extend) {
  // The library lock is held for the whole call, and the arguments are journaled before the body
  // runs inside call.finish.
  auto lk = sim::lock();
  sim::Call call("quor3_init");
  call.ptr("cell", context);
  if (extend) {
    call.num("ext.device_id", extend->device_id);
  } else {
    call.word("ext", "null");
  }
  return call.finish([&]() -> int {
    if (!context) return QUOR3_ERR_PARAM_INVALID;
    // A null extend selects device 0. The valid range is 0 to device_count() - 1: with two
    // devices, device_id 2 or -1 is rejected.
    const long long device = extend ? extend->device_id : 0;
    if (device < 0 || device >= sim::device_count()) return QUOR3_ERR_DEVICE_UNAVAILABLE;
    const sim::Context& c = sim::new_context(static_cast<int32_t>(device));
    *context = c.id;
    // The handle is written only on success; on any error *context is left untouched.
    call.hex("ctx", c.id);
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_find_devices(QUOR3Devices* devices) {
  auto lk = sim::lock();
  sim::Call call("quor3_find_devices");
  call.ptr("devs", devices);
  return call.finish([&]() -> int {
    if (!devices) return QUOR3_ERR_PARAM_INVALID;
    // One entry per simulated device, each typed "QUOR3-SIM" and named sim0, sim1, and so on in
    // index order.
    const int n = sim::device_count();
    devices->n_devices = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      put_text(devices->types[i], "QUOR3-SIM");
      put_text(devices->ids[i], "sim" + std::to_string(i));
    }
    call.num("n_devices", n);
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_load_model_from_path(quor3_context context, const char* model_path,
                                         const char* weight_path) {
  auto lk = sim::lock();
  sim::Call call("quor3_load_model_from_path");
  call.hex("ctx", context).text("path", model_path).text("weight", weight_path);
  return call.finish([&]() -> int {
    // The context is checked before the path, so an unknown context takes precedence over a null
    // path.
    if (!sim::find_context(context)) return QUOR3_ERR_CTX_INVALID;
    if (!model_path) return QUOR3_ERR_PARAM_INVALID;
    std::string text;
    // A missing, non-regular or unreadable model file counts as an invalid model, not as a
    // parameter error.
    if (!read_file(model_path, text)) return QUOR3_ERR_MODEL_INVALID;
    // The simulated NPU computes without weights; a weight file only has to exist.
    if (weight_path && !is_regular_file(weight_path)) return QUOR3_ERR_MODEL_INVALID;
    return load_model(context, text);
  });
}

QUOR3_API int quor3_load_model_from_data(quor3_context context, const void* model_data,
                                         uint64_t model_len, const void* weight_data,
                                         uint64_t weight_len) {
  auto lk = sim::lock();
  sim::Call call("quor3_load_model_from_data");
  call.hex("ctx", context).ptr("data", model_data).unum("len", model_len);
  call.ptr("weight", weight_data).unum("weight_len", weight_len);
  return call.finish([&]() -> int {
    if (!sim::find_context(context)) return QUOR3_ERR_CTX_INVALID;
    // Weight bytes are never read; a null weight pointer is accepted only with a zero length.
    if (!weight_data && weight_len != 0) return QUOR3_ERR_PARAM_INVALID;
    if (!model_data || model_len == 0) return QUOR3_ERR_MODEL_INVALID;
    // The model bytes are viewed with the given length, so they need no terminating NUL.
    return load_model(context, std::string_view(static_cast<const char*>(model_data), model_len));
  });
}

QUOR3_API int quor3_model_init(quor3_context context, QUOR3Config* config) {
  auto lk = sim::lock();
  sim::Call call("quor3_model_init");
  call.hex("ctx", context);
  if (config) {
    call.num("cfg.core_mask", config->core_mask).num("cfg.priority", config->priority);
    call.unum("cfg.flags", config->flags);
  } else {
    call.word("cfg", "null");
  }
  return call.finish([&]() -> int {
    // The config's fields are only journaled. A null config is rejected, and a model must already
    // be loaded.
    sim::Context* c = sim::find_context(context);
    if (!c) return QUOR3_ERR_CTX_INVALID;
    if (!config) return QUOR3_ERR_PARAM_INVALID;
    if (!c->model) return QUOR3_ERR_MODEL_INVALID;
    c->model_ready = true;
    return QUOR3_SUCC;
  });
}

// Counts and attributes need a loaded model (model_init is not required);
// the version query needs only the context.
QUOR3_API int quor3_query(quor3_context context, int cmd, void* info, uint64_t size) {
  auto lk = sim::lock();
  sim::Call call("quor3_query");
  call.hex("ctx", context).num("cmd", cmd);
  if (!info) call.word("buf", "null");
  call.unum("size", size);
  // The requested index is journaled only when the buffer can hold a whole tensor attribute, so
  // logging never reads past a short buffer.
  const bool attr_query = cmd == QUOR3_QUERY_INPUT_ATTR || cmd == QUOR3_QUERY_OUTPUT_ATTR;
  auto* attr = static_cast<QUOR3TensorAttr*>(info);
  if (attr_query && attr && size >= sizeof(QUOR3TensorAttr)) call.unum("index", attr->index);
  return call.finish([&]() -> int {
    sim::Context* c = sim::find_context(context);
    if (!c) return QUOR3_ERR_CTX_INVALID;
    if (!info) return QUOR3_ERR_PARAM_INVALID;
    // Each command checks its own buffer size before writing, so a buffer that is too small gives
    // QUOR3_ERR_PARAM_INVALID and is left unwritten.
    if (cmd == QUOR3_QUERY_SDK_VERSION) {
      if (size < sizeof(QUOR3SDKVersion)) return QUOR3_ERR_PARAM_INVALID;
      auto* version = static_cast<QUOR3SDKVersion*>(info);
      put_text(version->api_version, sim::api_version());
      put_text(version->drv_version, sim::drv_version());
      return QUOR3_SUCC;
    }
    if (cmd == QUOR3_QUERY_IN_OUT_NUM) {
      if (size < sizeof(QUOR3InputOutputNum)) return QUOR3_ERR_PARAM_INVALID;
      if (!c->model) return QUOR3_ERR_MODEL_INVALID;
      auto* num = static_cast<QUOR3InputOutputNum*>(info);
      num->n_input = static_cast<decltype(num->n_input)>(c->model->inputs.size());
      num->n_output = static_cast<decltype(num->n_output)>(c->model->outputs.size());
      return QUOR3_SUCC;
    }
    // Any other command, or a short attribute buffer, is a parameter error. The index comes from
    // the caller's record and must be below the number of inputs or outputs.
    if (!attr_query || size < sizeof(QUOR3TensorAttr)) return QUOR3_ERR_PARAM_INVALID;
    if (!c->model) return QUOR3_ERR_MODEL_INVALID;
    const auto& list = cmd == QUOR3_QUERY_INPUT_ATTR ? c->model->inputs : c->model->outputs;
    if (attr->index >= list.size()) return QUOR3_ERR_PARAM_INVALID;
    sim::fill_attr(list[attr->index], attr);
    return QUOR3_SUCC;
  });
}

QUOR3_API QUOR3TensorMemory* quor3_create_mem(quor3_context context, uint64_t size,
                                              int32_t core_id, int flags) {
  auto lk = sim::lock();
  sim::Call call("quor3_create_mem");
  call.hex("ctx", context).unum("size", size).num("core", core_id).num("flags", flags);
  return static_cast<QUOR3TensorMemory*>(call.finish_ptr("mem", [&]() -> void* {
    // Returns null for an unknown context or when new_block gives no block. The pointer handed
    // back is the block's record, which later calls pass as `mem` to find_block.
    if (!sim::find_context(context)) return nullptr;
    sim::Block* block = sim::new_block(context, size, core_id, flags);
    return block ? block->record.get() : nullptr;
  }));
}

QUOR3_API int quor3_mem_sync(quor3_context context, QUOR3TensorMemory* mem, int mode) {
  auto lk = sim::lock();
  sim::Call call("quor3_mem_sync");
  call.hex("ctx", context).ptr("mem", mem).num("mode", mode);
  return call.finish([&]() -> int {
    if (!sim::find_context(context)) return QUOR3_ERR_CTX_INVALID;
    sim::Block* block = sim::find_block(context, mem);
    if (!block) return QUOR3_ERR_MEM_INVALID;
    // Copies the whole block, `size` bytes, in the chosen direction; any other mode is a parameter
    // error and copies nothing.
    if (mode == QUOR3_MEMORY_SYNC_TO_DEVICE) {
      std::memcpy(block->device, block->host.get(), block->size);
    } else if (mode == QUOR3_MEMORY_SYNC_FROM_DEVICE) {
      std::memcpy(block->host.get(), block->device, block->size);
    } else {
      return QUOR3_ERR_PARAM_INVALID;
    }
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_destroy_mem(quor3_context context, QUOR3TensorMemory* mem) {
  auto lk = sim::lock();
  sim::Call call("quor3_destroy_mem");
  call.hex("ctx", context).ptr("mem", mem);
  return call.finish([&]() -> int {
    if (!sim::find_context(context)) return QUOR3_ERR_CTX_INVALID;
    // Blocks are looked up per context, so a block of another context gives QUOR3_ERR_MEM_INVALID.
    sim::Block* block = sim::find_block(context, mem);
    if (!block) return QUOR3_ERR_MEM_INVALID;
    sim::drop_block(*block);
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_run(quor3_context context, QUOR3Tensor* inputs, uint32_t n_inputs,
                        QUOR3Tensor* outputs, uint32_t n_outputs) {
  auto lk = sim::lock();
  sim::Call call("quor3_run");
  call.hex("ctx", context).unum("n_in", n_inputs).unum("n_out", n_outputs);
  // Looked up before call.finish so that both the journaling and the body can use it.
  sim::Context* c = sim::find_context(context);
  // The descriptor arrays are read only when their counts are the model's.
  if (c && c->model) {
    if (inputs && n_inputs == c->model->inputs.size()) log_descriptors(call, "in", inputs, n_inputs);
    if (outputs && n_outputs == c->model->outputs.size()) {
      log_descriptors(call, "out", outputs, n_outputs);
    }
  }
  return call.finish([&]() -> int {
    if (!c) return QUOR3_ERR_CTX_INVALID;
    // Loading a model is not enough: model_init must have set model_ready after the latest load.
    if (!c->model || !c->model_ready) return QUOR3_ERR_MODEL_INVALID;
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    // Inputs are checked before outputs, and execute runs only when both sides pass, so a failed
    // check never touches the device buffers.
    int ret = collect(context, c->model->inputs, inputs, n_inputs, QUOR3_ERR_INPUT_INVALID, in);
    if (ret == QUOR3_SUCC) {
      ret = collect(context, c->model->outputs, outputs, n_outputs, QUOR3_ERR_OUTPUT_INVALID, out);
    }
    if (ret == QUOR3_SUCC) sim::execute(*c->model, in, out);
    return ret;
  });
}

QUOR3_API int quor3_destroy(quor3_context context) {
  auto lk = sim::lock();
  sim::Call call("quor3_destroy");
  call.hex("ctx", context);
  return call.finish([&]() -> int {
    // An unknown or already destroyed context gives QUOR3_ERR_CTX_INVALID.
    if (!sim::find_context(context)) return QUOR3_ERR_CTX_INVALID;
    sim::drop_context(context);
    return QUOR3_SUCC;
  });
}

}  // extern "C"
