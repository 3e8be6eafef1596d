// C interface of the simulated NPU runtime library.
//
// Two record layouts are built from this header: the standard one (matching
// src/quor3lite/api/quor3_types.py) and, with QUOR3_ABI_ALT defined, a
// deliberately different one (other field orders, widths, enumeration values
// and result codes, matching tests/alt_abi/quor3_types.py).  The bindings must
// work unchanged against both, since they learn every layout from the types
// module.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Exports each declared entry point from the shared library even when the library is built with
// hidden default visibility. It relies on a GCC/Clang attribute.
#define QUOR3_API __attribute__((visibility("default")))

// Contexts are plain 64-bit numbers, not pointers. The simulator hands them out counting up from
// kFirstContext and looks them up in a map, so an id that was destroyed or never issued is simply
// not found.
typedef uint64_t quor3_context;

#ifndef QUOR3_ABI_ALT
/* ============================================================ standard ABI */
#define QUOR3_MAX_DIMS 16
#define QUOR3_MAX_STRIDE_DIMS 16
// The fixed-size name, version and device fields below are sized by these constants, so a struct
// declared the same way still gets different offsets in the two builds.
#define QUOR3_MAX_NAME_LEN 256
// QUOR3Devices holds QUOR3_MAX_DEVS strings of QUOR3_MAX_DEV_LEN bytes in each of its two arrays.
// That is 8 × 64 = 512 bytes per array here and 4 × 32 = 128 in the alternative build.
#define QUOR3_MAX_DEVS 8
#define QUOR3_MAX_DEV_LEN 64
#define QUOR3_MAX_NPU_NODE_NUM 3
#define QUOR3_MAX_VERSION_LEN 256
#define QUOR3_MAX_SPECIAL_BOS_ID_NUM 8
#define QUOR3_MAX_SPECIAL_EOS_ID_NUM 8

// Result codes: zero is success and every failure is negative. The alternative build keeps 0 but
// moves each failure to minus one thousand and the same number; for example,
// QUOR3_ERR_PARAM_INVALID is -5 here and -1005 there.
enum {
  QUOR3_SUCC = 0,
  QUOR3_ERR_FAIL = -1,
  QUOR3_ERR_TIMEOUT = -2,
  QUOR3_ERR_DEVICE_UNAVAILABLE = -3,
  QUOR3_ERR_MALLOC_FAIL = -4,
  QUOR3_ERR_PARAM_INVALID = -5,
  QUOR3_ERR_MODEL_INVALID = -6,
  QUOR3_ERR_CTX_INVALID = -7,
  QUOR3_ERR_INPUT_INVALID = -8,
  QUOR3_ERR_OUTPUT_INVALID = -9,
  QUOR3_ERR_DEVICE_UNMATCH = -10,
  QUOR3_ERR_MEM_INVALID = -11,
  QUOR3_ERR_SESSION_INVALID = -12,
};

// Query selectors run from 0 to 7 here and from 100 to 107 in the alternative build, with the
// names in the same order.
enum {
  QUOR3_QUERY_IN_OUT_NUM = 0,
  QUOR3_QUERY_INPUT_ATTR = 1,
  QUOR3_QUERY_OUTPUT_ATTR = 2,
  QUOR3_QUERY_PERF_DETAIL = 3,
  QUOR3_QUERY_PERF_RUN = 4,
  QUOR3_QUERY_SDK_VERSION = 5,
  QUOR3_QUERY_MEM_SIZE = 6,
  QUOR3_QUERY_CUSTOM_STRING = 7,
};

// Element types run from 0 to 9 here and from 10 to 19 in the alternative build; the order of the
// names is the same in both.
enum {
  QUOR3_TENSOR_FLOAT32 = 0,
  QUOR3_TENSOR_FLOAT16 = 1,
  QUOR3_TENSOR_INT8 = 2,
  QUOR3_TENSOR_UINT8 = 3,
  QUOR3_TENSOR_INT16 = 4,
  QUOR3_TENSOR_UINT16 = 5,
  QUOR3_TENSOR_INT32 = 6,
  QUOR3_TENSOR_UINT32 = 7,
  QUOR3_TENSOR_INT64 = 8,
  QUOR3_TENSOR_BOOL = 9,
};

enum {
  QUOR3_TENSOR_NCHW = 0,
  QUOR3_TENSOR_NHWC = 1,
  QUOR3_TENSOR_NC1HWC2 = 2,
  QUOR3_TENSOR_UNDEFINED = 3,
};

// These are 0 to 2 here and 3 to 5 in the alternative build.
enum { QUOR3_TENSOR_QNT_NONE = 0, QUOR3_TENSOR_QNT_DFP = 1, QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC = 2 };

// FLAGS_DEFAULT is 0 in both builds. Cacheable and non-cacheable are 1 and 2 here, and 16 and 32
// in the alternative build.
enum {
  QUOR3_FLAG_MEMORY_FLAGS_DEFAULT = 0,
  QUOR3_FLAG_MEMORY_CACHEABLE = 1,
  QUOR3_FLAG_MEMORY_NON_CACHEABLE = 2,
};

// In both builds BIDIRECTIONAL is the bitwise OR of the two directions: 1 | 2 = 3 here and 4 | 8 =
// 12 in the alternative build.
enum {
  QUOR3_MEMORY_SYNC_TO_DEVICE = 1,
  QUOR3_MEMORY_SYNC_FROM_DEVICE = 2,
  QUOR3_MEMORY_SYNC_BIDIRECTIONAL = 3,
};

// These are 0 to 4 here and 20 to 24 in the alternative build.
enum {
  QUOR3_LLM_INPUT_PROMPT = 0,
  QUOR3_LLM_INPUT_TOKEN = 1,
  QUOR3_LLM_INPUT_EMBED = 2,
  QUOR3_LLM_INPUT_MULTIMODAL = 3,
  QUOR3_LLM_INPUT_AUX = 4,
};

// These are 0 to 5 here and 30 to 35 in the alternative build.
enum {
  QUORGEN_RUN_NORMAL = 0,
  QUORGEN_RUN_WAITING = 1,
  QUORGEN_RUN_FINISH = 2,
  QUORGEN_RUN_ERROR = 3,
  QUORGEN_RUN_MAX_NEW_TOKEN_REACHED = 4,
  QUORGEN_RUN_STOP = 5,
};

// The record is 8 bytes with n_input first. The alternative build widens both counts to 64 bits
// and puts n_output first.
typedef struct {
  uint32_t n_input;
  uint32_t n_output;
} QUOR3InputOutputNum;

// zero_point sits at offset 0 and scale at offset 4, 8 bytes in all. The alternative build puts
// scale first and widens zero_point to int64_t.
typedef struct {
  int32_t zero_point;
  float scale;
} QUOR3QuantInfo;

// This is the element type of shape and stride: unsigned 32-bit here and signed 64-bit in the
// alternative build. The element-count type is unsigned in both builds.
typedef uint32_t quor3_dim_t;
typedef uint32_t quor3_count_t;

// Offsets here, with a 4-byte int: index 0, n_dims 4, shape 8, name 72, n_elems 328, size 332,
// n_stride 336, stride 340, layout 404, dtype 408, qnt_type 412, qnt_info 416, aligned_size 424,
// core_id 428. The record is 432 bytes in all.
typedef struct {
  uint32_t index;
  uint32_t n_dims;
  quor3_dim_t shape[QUOR3_MAX_DIMS];
  char name[QUOR3_MAX_NAME_LEN];
  quor3_count_t n_elems;
  uint32_t size;
  uint32_t n_stride;
  quor3_dim_t stride[QUOR3_MAX_STRIDE_DIMS];
  int layout;
  int dtype;
  int qnt_type;
  QUOR3QuantInfo qnt_info;
  uint32_t aligned_size;
  int32_t core_id;
} QUOR3TensorAttr;

// api_version sits at offset 0 and drv_version at 256. The alternative build swaps the two and
// shortens each to 48 bytes.
typedef struct {
  char api_version[QUOR3_MAX_VERSION_LEN];
  char drv_version[QUOR3_MAX_VERSION_LEN];
} QUOR3SDKVersion;

// The alternative build drops fd and offset, widens size to 64 bits and reorders the remaining
// fields. The simulator's new_block checks requests against the range of this size field, so here
// a block cannot exceed 4294967295 bytes.
typedef struct {
  void* virt_addr;
  uint64_t phys_addr;
  int32_t fd;
  int32_t offset;
  uint32_t size;
  uint32_t flags;
  void* priv_data;
} QUOR3TensorMemory;

// There are two pointers, mem then attr. The alternative build puts attr first, with a reserved
// 64-bit word before mem.
typedef struct {
  QUOR3TensorMemory* mem;
  QUOR3TensorAttr* attr;
} QUOR3Tensor;

// The record is 128 bytes with device_id at offset 0. The alternative build has 24 bytes: a
// 16-byte reserved prefix and a 64-bit device_id at offset 16.
typedef struct {
  int32_t device_id;
  uint8_t reserved[124];
} QUOR3InitExtend;

// Here n_devices sits at 0, types at 4 and ids at 516, 1028 bytes in all. The alternative build
// has ids at 0, types at 128 and n_devices at 256, 260 bytes in all.
typedef struct {
  uint32_t n_devices;
  char types[QUOR3_MAX_DEVS][QUOR3_MAX_DEV_LEN];
  char ids[QUOR3_MAX_DEVS][QUOR3_MAX_DEV_LEN];
} QUOR3Devices;

#else
/* ========================================================= alternative ABI */
#define QUOR3_MAX_DIMS 8
#define QUOR3_MAX_STRIDE_DIMS 8
#define QUOR3_MAX_NAME_LEN 64
#define QUOR3_MAX_DEVS 4
#define QUOR3_MAX_DEV_LEN 32
#define QUOR3_MAX_NPU_NODE_NUM 2
#define QUOR3_MAX_VERSION_LEN 48
#define QUOR3_MAX_SPECIAL_BOS_ID_NUM 4
#define QUOR3_MAX_SPECIAL_EOS_ID_NUM 4

enum {
  QUOR3_SUCC = 0,
  QUOR3_ERR_FAIL = -1001,
  QUOR3_ERR_TIMEOUT = -1002,
  QUOR3_ERR_DEVICE_UNAVAILABLE = -1003,
  QUOR3_ERR_MALLOC_FAIL = -1004,
  QUOR3_ERR_PARAM_INVALID = -1005,
  QUOR3_ERR_MODEL_INVALID = -1006,
  QUOR3_ERR_CTX_INVALID = -1007,
  QUOR3_ERR_INPUT_INVALID = -1008,
  QUOR3_ERR_OUTPUT_INVALID = -1009,
  QUOR3_ERR_DEVICE_UNMATCH = -1010,
  QUOR3_ERR_MEM_INVALID = -1011,
  QUOR3_ERR_SESSION_INVALID = -1012,
};

enum {
  QUOR3_QUERY_IN_OUT_NUM = 100,
  QUOR3_QUERY_INPUT_ATTR = 101,
  QUOR3_QUERY_OUTPUT_ATTR = 102,
  QUOR3_QUERY_PERF_DETAIL = 103,
  QUOR3_QUERY_PERF_RUN = 104,
  QUOR3_QUERY_SDK_VERSION = 105,
  QUOR3_QUERY_MEM_SIZE = 106,
  QUOR3_QUERY_CUSTOM_STRING = 107,
};

enum {
  QUOR3_TENSOR_FLOAT32 = 10,
  QUOR3_TENSOR_FLOAT16 = 11,
  QUOR3_TENSOR_INT8 = 12,
  QUOR3_TENSOR_UINT8 = 13,
  QUOR3_TENSOR_INT16 = 14,
  QUOR3_TENSOR_UINT16 = 15,
  QUOR3_TENSOR_INT32 = 16,
  QUOR3_TENSOR_UINT32 = 17,
  QUOR3_TENSOR_INT64 = 18,
  QUOR3_TENSOR_BOOL = 19,
};

enum {
  QUOR3_TENSOR_NCHW = 5,
  QUOR3_TENSOR_NHWC = 6,
  QUOR3_TENSOR_NC1HWC2 = 7,
  QUOR3_TENSOR_UNDEFINED = 8,
};

enum { QUOR3_TENSOR_QNT_NONE = 3, QUOR3_TENSOR_QNT_DFP = 4, QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC = 5 };

enum {
  QUOR3_FLAG_MEMORY_FLAGS_DEFAULT = 0,
  QUOR3_FLAG_MEMORY_CACHEABLE = 16,
  QUOR3_FLAG_MEMORY_NON_CACHEABLE = 32,
};

enum {
  QUOR3_MEMORY_SYNC_TO_DEVICE = 4,
  QUOR3_MEMORY_SYNC_FROM_DEVICE = 8,
  QUOR3_MEMORY_SYNC_BIDIRECTIONAL = 12,
};

enum {
  QUOR3_LLM_INPUT_PROMPT = 20,
  QUOR3_LLM_INPUT_TOKEN = 21,
  QUOR3_LLM_INPUT_EMBED = 22,
  QUOR3_LLM_INPUT_MULTIMODAL = 23,
  QUOR3_LLM_INPUT_AUX = 24,
};

enum {
  QUORGEN_RUN_NORMAL = 30,
  QUORGEN_RUN_WAITING = 31,
  QUORGEN_RUN_FINISH = 32,
  QUORGEN_RUN_ERROR = 33,
  QUORGEN_RUN_MAX_NEW_TOKEN_REACHED = 34,
  QUORGEN_RUN_STOP = 35,
};

typedef struct {
  uint64_t n_output;
  uint64_t n_input;
} QUOR3InputOutputNum;

typedef struct {
  float scale;
  int64_t zero_point;
} QUOR3QuantInfo;

typedef int64_t quor3_dim_t;
typedef uint64_t quor3_count_t;

// In this build each shape and stride entry takes 8 bytes, while the counts n_dims and n_stride
// are only 16-bit.
typedef struct {
  uint64_t aligned_size;
  int32_t core_id;
  int32_t dtype;
  int32_t layout;
  QUOR3QuantInfo qnt_info;
  int32_t qnt_type;
  quor3_dim_t shape[QUOR3_MAX_DIMS];
  uint16_t n_dims;
  uint16_t n_stride;
  quor3_dim_t stride[QUOR3_MAX_STRIDE_DIMS];
  quor3_count_t n_elems;
  uint64_t size;
  char name[QUOR3_MAX_NAME_LEN];
  uint32_t index;
} QUOR3TensorAttr;

typedef struct {
  char drv_version[QUOR3_MAX_VERSION_LEN];
  char api_version[QUOR3_MAX_VERSION_LEN];
} QUOR3SDKVersion;

typedef struct {
  void* priv_data;
  uint32_t flags;
  uint64_t size;
  void* virt_addr;
  uint64_t phys_addr;
} QUOR3TensorMemory;

typedef struct {
  QUOR3TensorAttr* attr;
  uint64_t reserved;
  QUOR3TensorMemory* mem;
} QUOR3Tensor;

typedef struct {
  uint8_t reserved[16];
  int64_t device_id;
} QUOR3InitExtend;

typedef struct {
  char ids[QUOR3_MAX_DEVS][QUOR3_MAX_DEV_LEN];
  char types[QUOR3_MAX_DEVS][QUOR3_MAX_DEV_LEN];
  uint32_t n_devices;
} QUOR3Devices;

#endif

/* The model configuration is passed whole; the simulator reads core_mask. */
typedef struct {
  // This record is shared by both builds: three 4-byte fields and then five reserved words, 32
  // bytes with core_mask at offset 0 where int is 4 bytes.
  int core_mask;
  int32_t priority;
  uint32_t flags;
  uint32_t reserved[5];
} QUOR3Config;

/* ------------------------------------------------------ session records */
typedef uint16_t quor3_float16; /* IEEE half, bit pattern */

// The record has the same layout in both builds: one int32_t followed by five floats, 24 bytes.
typedef struct {
  int32_t top_k;
  float top_p;
  float temperature;
  float repeat_penalty;
  float frequency_penalty;
  float presence_penalty;
} QUOR3SamplingParams;

// The record is declared once but not laid out once. The two id arrays take 8 entries here and 4
// in the alternative build, so n_special_bos_id sits at offset 36 here and at offset 20 there.
typedef struct {
  int32_t vocab_size;
  int32_t special_bos_id[QUOR3_MAX_SPECIAL_BOS_ID_NUM];
  int32_t n_special_bos_id;
  int32_t special_eos_id[QUOR3_MAX_SPECIAL_EOS_ID_NUM];
  int32_t n_special_eos_id;
  int32_t linefeed_id;
  bool skip_special_token;
  bool ignore_eos_token;
} QUOR3VocabInfo;

// 4 + 1 + 107 bytes make 112 in both builds.
typedef struct {
  int32_t base_domain_id;
  uint8_t embed_flash;
  uint8_t reserved[107];
} QUOR3LLMExtendParam;

typedef struct {
  const char* logits_name;
  int32_t max_context_len;
  int32_t max_new_tokens;
  QUOR3VocabInfo vocab_info;
  QUOR3SamplingParams sampling_param;
  QUOR3LLMExtendParam extend_param;
} QUOR3LLMParam;

typedef struct {
  const char* name;
  const char* prompt;
  quor3_float16* embed;
  size_t n_tokens;
  bool enable_thinking;
} QUOR3LLMTensor;

#ifndef QUOR3_ABI_ALT
// There are two pointers with no reserved word between them. mem comes first here, while the
// alternative build puts attr first.
typedef struct {
  QUOR3TensorMemory* mem;
  QUOR3TensorAttr* attr;
} QUOR3AuxTensor;
#else
typedef struct {
  QUOR3TensorAttr* attr;
  QUOR3TensorMemory* mem;
} QUOR3AuxTensor;
#endif

typedef struct {
  float* image_embed;
  uint32_t n_image;
  uint32_t n_image_tokens;
  uint32_t embed_size;
  uint32_t image_width;
  uint32_t image_height;
} QUOR3Image;

typedef struct {
  float* audio_embed;
  uint32_t n_audio_tokens;
  uint32_t embed_size;
} QUOR3Audio;

typedef struct {
  float* video_embed;
  uint32_t n_frames;
  uint32_t n_video_tokens;
  uint32_t embed_size;
} QUOR3Video;

typedef struct {
  const char* name;
  const char* prompt;
  bool enable_thinking;
  QUOR3Image image;
  QUOR3Audio audio;
  QUOR3Video video;
} QUOR3LLMMultiModelTensor;

// input_type tags input_union. Every union member starts at the same offset after input_type and
// its padding, and the union is as large as its largest member.
typedef struct {
  int input_type;
  union {
    QUOR3LLMTensor llm_input;
    QUOR3LLMMultiModelTensor multimodal_input;
    QUOR3AuxTensor aux_input;
  } input_union;
} QUOR3LLMInput;

typedef struct {
  int32_t keep_history;
  int32_t max_new_tokens;
} QUOR3LLMInferParam;

typedef struct {
  int32_t* token_ids;
  int32_t num_tokens;
} QUORGENResult;

typedef struct {
  float* hidden_states;
  int32_t embd_size;
  int32_t num_tokens;
} QUORGENResultLastHiddenLayer;

typedef struct {
  int32_t n_prefill_tokens;
  int32_t n_decode_tokens;
} QUORGENRunState;

typedef int (*LLMResultCallback)(void* userdata, QUORGENResult* result, int state);
typedef int (*LLMSamplingCallback)(void* userdata, float* logits, int32_t n_logits);
typedef int (*LLMGetEmbedCallback)(void* userdata, int32_t* token_ids, int32_t num_tokens,
                                   void* buffer, size_t buffer_size);
typedef int (*LLMTokenizerCallback)(void* userdata, const char* text, int32_t* token_ids,
                                    int32_t max_tokens);
typedef int (*LLMGetLastHiddenLayerCallback)(void* userdata,
                                             QUORGENResultLastHiddenLayer* hidden);

// Each callback is followed by its own userdata slot, and each of the five callback types takes a
// void* userdata as its first argument.
typedef struct {
  LLMResultCallback result_callback;
  void* result_userdata;
  LLMGetEmbedCallback embed_callback;
  void* embed_userdata;
  LLMSamplingCallback sampling_callback;
  void* sampling_userdata;
  LLMTokenizerCallback tokenizer_callback;
  void* tokenizer_userdata;
  LLMGetLastHiddenLayerCallback hidden_layer_callback;
  void* hidden_layer_userdata;
} QUORGENCallback;

/* ------------------------------------------------------ runtime functions */
QUOR3_API int quor3_init(quor3_context* context, QUOR3InitExtend* extend);
QUOR3_API int quor3_find_devices(QUOR3Devices* devices);
QUOR3_API int quor3_load_model_from_path(quor3_context context, const char* model_path,
                                         const char* weight_path);
QUOR3_API int quor3_load_model_from_data(quor3_context context, const void* model_data,
                                         uint64_t model_len, const void* weight_data,
                                         uint64_t weight_len);
QUOR3_API int quor3_model_init(quor3_context context, QUOR3Config* config);
QUOR3_API int quor3_query(quor3_context context, int cmd, void* info, uint64_t size);
// This is the only runtime entry point that returns a pointer rather than a result code, so its
// failure can only show as null.
QUOR3_API QUOR3TensorMemory* quor3_create_mem(quor3_context context, uint64_t size,
                                              int32_t core_id, int flags);
QUOR3_API int quor3_mem_sync(quor3_context context, QUOR3TensorMemory* mem, int mode);
QUOR3_API int quor3_destroy_mem(quor3_context context, QUOR3TensorMemory* mem);
QUOR3_API int quor3_run(quor3_context context, QUOR3Tensor* inputs, uint32_t n_inputs,
                        QUOR3Tensor* outputs, uint32_t n_outputs);
QUOR3_API int quor3_destroy(quor3_context context);

/* ------------------------------------------------------ session functions */
QUOR3_API void* quor3_session_init(quor3_context ctx, QUOR3LLMParam* params, int n_params);
QUOR3_API int quor3_session_set_callback(void* session, QUORGENCallback* callback);
QUOR3_API int quor3_session_run(void* session, QUOR3LLMInput* inputs, int n_inputs,
                                QUOR3LLMInferParam* infer);
QUOR3_API int quor3_session_query_state(void* session, QUORGENRunState* state);
QUOR3_API int quor3_session_destroy(void* session);
QUOR3_API int quor3_session_set_chat_template(void* session, const char* system_prompt,
                                              const char* prompt_prefix,
                                              const char* prompt_postfix);

/* --------------------------------------------- test-control interface
 * Not used by the bindings.  While the journal is switched on, every entry point
 * above appends one line to it; results of any entry point can be programmed.
 */
/* Forget the journal, every programmed result, and restore default devices and versions
 * (the journal switch stays as it is). */
QUOR3_API void quor3sim_reset(void);
/* Journal switch: off (0) when the library is loaded, so that a long-running program holds
 * constant memory; any other value switches it on. */
QUOR3_API void quor3sim_journal_enable(int on);
/* The journal so far: one line per call, "name key=value ...".  Valid until the next call. */
QUOR3_API const char* quor3sim_journal(void);
// This empties only the journal text. The copy last returned by quor3sim_journal keeps its
// contents until quor3sim_journal is called again.
QUOR3_API void quor3sim_journal_clear(void);
/* After `skip` further calls of `func`, the next `count` calls return `value` (a pointer
 * result: null when value is 0).  With `perform` non-zero the call does its work first and
 * then returns `value`; otherwise it does nothing and returns `value`. */
QUOR3_API int quor3sim_program(const char* func, int skip, int count, long long value,
                               int perform);
// The simulator clamps the count to the range 0 to QUOR3_MAX_DEVS: 12 becomes 8 here and 4 in the
// alternative build, and any negative value becomes 0.
QUOR3_API void quor3sim_set_devices(int n_devices);
// A null argument restores that string's default; it does not leave the string unchanged.
QUOR3_API void quor3sim_set_versions(const char* api_version, const char* drv_version);
// This counts memory blocks not yet dropped, across all contexts. Neither this count nor the
// context count is changed by quor3sim_reset.
QUOR3_API int quor3sim_live_blocks(void);
QUOR3_API int quor3sim_live_contexts(void);
/* "record.field offset size" lines of this build's record layouts. */
QUOR3_API const char* quor3sim_layout(void);
/* Row width D (half values per token) of the embeddings that sessions ask for and
 * accept: 1 to 65536, any other value restores the default 16, as quor3sim_session_reset does. */
QUOR3_API void quor3sim_set_embed_dim(int dim);
/* Restore the session settings above to their defaults (live sessions stay). */
QUOR3_API void quor3sim_session_reset(void);
/* Number of live sessions. */
QUOR3_API int quor3sim_live_sessions(void);
/* quor3sim_layout's lines for the session records. */
QUOR3_API const char* quor3sim_session_layout(void);

#ifdef __cplusplus
}
#endif
