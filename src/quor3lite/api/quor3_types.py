"""Records, enumerations and helpers of the NPU runtime library's C interface.

The layouts here mirror the C header of the runtime library that ships in this
package (the simulated NPU, ``libquor3rt.so``).  The extension modules reach
every record, field, enumeration member, constant and helper of this module by
name only, so a different runtime library comes with its own copy of this file.
"""
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, c_bool, c_char,
                    c_char_p, c_float, c_int, c_int32, c_int64, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from enum import IntEnum

import numpy as np

# ---------------------------------------------------------------- constants
QUOR3_MAX_DIMS = 16
QUOR3_MAX_STRIDE_DIMS = 16
QUOR3_MAX_NAME_LEN = 256
QUOR3_MAX_DYNAMIC_SHAPE_NUM = 512
QUOR3_MAX_DEVS = 8
QUOR3_MAX_DEV_LEN = 64
QUOR3_MAX_NPU_NODE_NUM = 3
QUOR3_MAX_VERSION_LEN = 256
QUOR3_MAX_SPECIAL_BOS_ID_NUM = 8
QUOR3_MAX_SPECIAL_EOS_ID_NUM = 8

LIBQUOR3RT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libquor3rt.so")

quor3_context = c_uint64

# Negative results of the runtime library, keyed by their decimal text.
quor3_runtime_api_ret_code = {
    "-1": "QUOR3_ERR_FAIL",
    "-2": "QUOR3_ERR_TIMEOUT",
    "-3": "QUOR3_ERR_DEVICE_UNAVAILABLE",
    "-4": "QUOR3_ERR_MALLOC_FAIL",
    "-5": "QUOR3_ERR_PARAM_INVALID",
    "-6": "QUOR3_ERR_MODEL_INVALID",
    "-7": "QUOR3_ERR_CTX_INVALID",
    "-8": "QUOR3_ERR_INPUT_INVALID",
    "-9": "QUOR3_ERR_OUTPUT_INVALID",
    "-10": "QUOR3_ERR_DEVICE_UNMATCH",
    "-11": "QUOR3_ERR_MEM_INVALID",
    "-12": "QUOR3_ERR_SESSION_INVALID",
}


# ------------------------------------------------------------- enumerations
class QUOR3QueryCmd(IntEnum):
    QUOR3_QUERY_IN_OUT_NUM = 0
    QUOR3_QUERY_INPUT_ATTR = 1
    QUOR3_QUERY_OUTPUT_ATTR = 2
    QUOR3_QUERY_PERF_DETAIL = 3
    QUOR3_QUERY_PERF_RUN = 4
    QUOR3_QUERY_SDK_VERSION = 5
    QUOR3_QUERY_MEM_SIZE = 6
    QUOR3_QUERY_CUSTOM_STRING = 7


class QUOR3TensorType(IntEnum):
    QUOR3_TENSOR_FLOAT32 = 0
    QUOR3_TENSOR_FLOAT16 = 1
    QUOR3_TENSOR_INT8 = 2
    QUOR3_TENSOR_UINT8 = 3
    QUOR3_TENSOR_INT16 = 4
    QUOR3_TENSOR_UINT16 = 5
    QUOR3_TENSOR_INT32 = 6
    QUOR3_TENSOR_UINT32 = 7
    QUOR3_TENSOR_INT64 = 8
    QUOR3_TENSOR_BOOL = 9


class QUOR3TensorQntType(IntEnum):
    QUOR3_TENSOR_QNT_NONE = 0
    QUOR3_TENSOR_QNT_DFP = 1
    QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC = 2


class QUOR3TensorLayout(IntEnum):
    QUOR3_TENSOR_NCHW = 0
    QUOR3_TENSOR_NHWC = 1
    QUOR3_TENSOR_NC1HWC2 = 2
    QUOR3_TENSOR_UNDEFINED = 3


class QUOR3MemAllocFlags(IntEnum):
    QUOR3_FLAG_MEMORY_FLAGS_DEFAULT = 0
    QUOR3_FLAG_MEMORY_CACHEABLE = 1
    QUOR3_FLAG_MEMORY_NON_CACHEABLE = 2


class QUOR3MemSyncMode(IntEnum):
    QUOR3_MEMORY_SYNC_TO_DEVICE = 1
    QUOR3_MEMORY_SYNC_FROM_DEVICE = 2
    QUOR3_MEMORY_SYNC_BIDIRECTIONAL = 3


class QUOR3CoreMask(IntEnum):
    QUOR3_NPU_CORE_AUTO = 0
    QUOR3_NPU_CORE_0 = 1
    QUOR3_NPU_CORE_1 = 2
    QUOR3_NPU_CORE_2 = 4
    QUOR3_NPU_CORE_0_1 = 3
    QUOR3_NPU_CORE_0_1_2 = 7
    QUOR3_NPU_CORE_ALL = 0xFFFF


class QUOR3KVCachePolicy(IntEnum):
    QUOR3_KVCACHE_POLICY_NONE = 0
    QUOR3_KVCACHE_POLICY_RECURRENT = 1


class QUOR3KVCacheClearPolicy(IntEnum):
    QUOR3_KVCACHE_CLEAR_ALL = 0
    QUOR3_KVCACHE_CLEAR_KEEP_SYSTEM = 1


RECURRENT = QUOR3KVCachePolicy.QUOR3_KVCACHE_POLICY_RECURRENT


class QUOR3LLMInputType(IntEnum):
    QUOR3_LLM_INPUT_PROMPT = 0
    QUOR3_LLM_INPUT_TOKEN = 1
    QUOR3_LLM_INPUT_EMBED = 2
    QUOR3_LLM_INPUT_MULTIMODAL = 3
    QUOR3_LLM_INPUT_AUX = 4


class LLMCallState(IntEnum):
    QUORGEN_RUN_NORMAL = 0
    QUORGEN_RUN_WAITING = 1
    QUORGEN_RUN_FINISH = 2
    QUORGEN_RUN_ERROR = 3
    QUORGEN_RUN_MAX_NEW_TOKEN_REACHED = 4
    QUORGEN_RUN_STOP = 5


# ------------------------------------------------------- runtime records
class QUOR3InputOutputNum(Structure):
    _fields_ = [("n_input", c_uint32), ("n_output", c_uint32)]


class QUOR3QuantInfo(Structure):
    _fields_ = [("zero_point", c_int32), ("scale", c_float)]


class QUOR3TensorAttr(Structure):
    _fields_ = [
        ("index", c_uint32),
        ("n_dims", c_uint32),
        ("shape", c_uint32 * QUOR3_MAX_DIMS),
        ("name", c_char * QUOR3_MAX_NAME_LEN),
        ("n_elems", c_uint32),
        ("size", c_uint32),
        ("n_stride", c_uint32),
        ("stride", c_uint32 * QUOR3_MAX_STRIDE_DIMS),
        ("layout", c_int),
        ("dtype", c_int),
        ("qnt_type", c_int),
        ("qnt_info", QUOR3QuantInfo),
        ("aligned_size", c_uint32),
        ("core_id", c_int32),
    ]


class QUOR3PerfDetail(Structure):
    _fields_ = [("perf_data", c_char_p), ("data_len", c_uint64)]


class QUOR3PerfRun(Structure):
    _fields_ = [("run_duration", c_int64)]


class QUOR3SDKVersion(Structure):
    _fields_ = [("api_version", c_char * QUOR3_MAX_VERSION_LEN),
                ("drv_version", c_char * QUOR3_MAX_VERSION_LEN)]


class QUOR3MemSize(Structure):
    _fields_ = [("total_weight_size", c_uint32),
                ("total_internal_size", c_uint32),
                ("total_dma_allocated_size", c_uint64),
                ("total_sram_size", c_uint32),
                ("free_sram_size", c_uint32),
                ("reserved", c_uint32 * 10)]


class QUOR3CustomString(Structure):
    _fields_ = [("string", c_char * 1024)]


class QUOR3TensorMemory(Structure):
    _fields_ = [("virt_addr", c_void_p),
                ("phys_addr", c_uint64),
                ("fd", c_int32),
                ("offset", c_int32),
                ("size", c_uint32),
                ("flags", c_uint32),
                ("priv_data", c_void_p)]


class QUOR3Config(Structure):
    _fields_ = [("core_mask", c_int),
                ("priority", c_int32),
                ("flags", c_uint32),
                ("reserved", c_uint32 * 5)]


class QUOR3Tensor(Structure):
    _fields_ = [("mem", POINTER(QUOR3TensorMemory)),
                ("attr", POINTER(QUOR3TensorAttr))]


class QUOR3AllocationInfo(Structure):
    _fields_ = [("size", c_uint64), ("core_id", c_int32), ("flags", c_int)]


class QUOR3ShapeInfo(Structure):
    _fields_ = [("n_dims", c_uint32), ("dims", c_uint32 * QUOR3_MAX_DIMS)]


class QUOR3ShapeConfig(Structure):
    _fields_ = [("n_shapes", c_uint32),
                ("shapes", QUOR3ShapeInfo * 4)]


class QUOR3InitExtend(Structure):
    _fields_ = [("device_id", c_int32), ("reserved", c_uint8 * 124)]


class QOR3NodeMemInfo(Structure):
    _fields_ = [("node_id", c_uint32), ("total", c_uint64), ("free", c_uint64)]


class QUOR3DevMemInfo(Structure):
    _fields_ = [("n_nodes", c_uint32),
                ("nodes", QOR3NodeMemInfo * QUOR3_MAX_NPU_NODE_NUM)]


class QUOR3Device(Structure):
    _fields_ = [("type", c_char * QUOR3_MAX_DEV_LEN),
                ("id", c_char * QUOR3_MAX_DEV_LEN),
                ("mem_info", QUOR3DevMemInfo)]


class QUOR3Devices(Structure):
    _fields_ = [("n_devices", c_uint32),
                ("types", (c_char * QUOR3_MAX_DEV_LEN) * QUOR3_MAX_DEVS),
                ("ids", (c_char * QUOR3_MAX_DEV_LEN) * QUOR3_MAX_DEVS)]


# ------------------------------------------------------- session records
Float16 = c_uint16


class QUOR3SamplingParams(Structure):
    _fields_ = [("top_k", c_int32),
                ("top_p", c_float),
                ("temperature", c_float),
                ("repeat_penalty", c_float),
                ("frequency_penalty", c_float),
                ("presence_penalty", c_float)]


class QUOR3VocabInfo(Structure):
    _fields_ = [("vocab_size", c_int32),
                ("special_bos_id", c_int32 * QUOR3_MAX_SPECIAL_BOS_ID_NUM),
                ("n_special_bos_id", c_int32),
                ("special_eos_id", c_int32 * QUOR3_MAX_SPECIAL_EOS_ID_NUM),
                ("n_special_eos_id", c_int32),
                ("linefeed_id", c_int32),
                ("skip_special_token", c_bool),
                ("ignore_eos_token", c_bool)]


class QUOR3KVCachePolicyParam(Structure):
    _fields_ = [("policy", c_int), ("n_keep", c_int32)]


class QUOR3Lora(Structure):
    _fields_ = [("lora_name", c_char_p), ("scale", c_float)]


class QUOR3LLMTensor(Structure):
    _fields_ = [("name", c_char_p),
                ("prompt", c_char_p),
                ("embed", POINTER(Float16)),
                ("n_tokens", c_size_t),
                ("enable_thinking", c_bool)]


class QUOR3AuxTensor(Structure):
    _fields_ = [("mem", POINTER(QUOR3TensorMemory)),
                ("attr", POINTER(QUOR3TensorAttr))]


class QUOR3AuxTensorWrapper:
    """The caller's description of one auxiliary model input."""

    def __init__(self, index=0, align_size=0, aux_data=None):
        self.index = index
        self.align_size = align_size
        self.aux_data = aux_data


class QUOR3Image(Structure):
    _fields_ = [("image_embed", POINTER(c_float)),
                ("n_image", c_uint32),
                ("n_image_tokens", c_uint32),
                ("embed_size", c_uint32),
                ("image_width", c_uint32),
                ("image_height", c_uint32)]


class QUOR3Audio(Structure):
    _fields_ = [("audio_embed", POINTER(c_float)),
                ("n_audio_tokens", c_uint32),
                ("embed_size", c_uint32)]


class QUOR3Video(Structure):
    _fields_ = [("video_embed", POINTER(c_float)),
                ("n_frames", c_uint32),
                ("n_video_tokens", c_uint32),
                ("embed_size", c_uint32)]


class QUOR3LLMMultiModelTensor(Structure):
    _fields_ = [("name", c_char_p),
                ("prompt", c_char_p),
                ("enable_thinking", c_bool),
                ("image", QUOR3Image),
                ("audio", QUOR3Audio),
                ("video", QUOR3Video)]


class QUOR3LLMInputUnion(Union):
    _fields_ = [("llm_input", QUOR3LLMTensor),
                ("multimodal_input", QUOR3LLMMultiModelTensor),
                ("aux_input", QUOR3AuxTensor)]


class QUOR3LLMInput(Structure):
    _fields_ = [("input_type", c_int),
                ("input_union", QUOR3LLMInputUnion)]


class QUOR3LLMExtendParam(Structure):
    _fields_ = [("base_domain_id", c_int32),
                ("embed_flash", c_uint8),
                ("reserved", c_uint8 * 107)]


class QUOR3LLMParam(Structure):
    _fields_ = [("logits_name", c_char_p),
                ("max_context_len", c_int32),
                ("max_new_tokens", c_int32),
                ("vocab_info", QUOR3VocabInfo),
                ("sampling_param", QUOR3SamplingParams),
                ("extend_param", QUOR3LLMExtendParam)]


class QUOR3LLMInferParam(Structure):
    _fields_ = [("keep_history", c_int32),
                ("max_new_tokens", c_int32)]


class QUORGENResult(Structure):
    _fields_ = [("token_ids", POINTER(c_int32)),
                ("num_tokens", c_int32)]


class QUORGENResultLastHiddenLayer(Structure):
    _fields_ = [("hidden_states", POINTER(c_float)),
                ("embd_size", c_int32),
                ("num_tokens", c_int32)]


class QUORGENRunState(Structure):
    _fields_ = [("n_prefill_tokens", c_int32),
                ("n_decode_tokens", c_int32)]


LLMResultCallback = CFUNCTYPE(c_int, c_void_p, POINTER(QUORGENResult), c_int)
LLMSamplingCallback = CFUNCTYPE(c_int, c_void_p, POINTER(c_float), c_int32)
LLMGetEmbedCallback = CFUNCTYPE(c_int, c_void_p, POINTER(c_int32), c_int32, c_void_p, c_size_t)
LLMTokenizerCallback = CFUNCTYPE(c_int, c_void_p, c_char_p, POINTER(c_int32), c_int32)
LLMGetLastHiddenLayerCallback = CFUNCTYPE(c_int, c_void_p,
                                          POINTER(QUORGENResultLastHiddenLayer))


class QUORGENCallback(Structure):
    _fields_ = [("result_callback", LLMResultCallback),
                ("result_userdata", c_void_p),
                ("embed_callback", LLMGetEmbedCallback),
                ("embed_userdata", c_void_p),
                ("sampling_callback", LLMSamplingCallback),
                ("sampling_userdata", c_void_p),
                ("tokenizer_callback", LLMTokenizerCallback),
                ("tokenizer_userdata", c_void_p),
                ("hidden_layer_callback", LLMGetLastHiddenLayerCallback),
                ("hidden_layer_userdata", c_void_p)]


# ------------------------------------------------------------------ helpers
_NUMPY_DTYPES = {
    QUOR3TensorType.QUOR3_TENSOR_FLOAT32: np.float32,
    QUOR3TensorType.QUOR3_TENSOR_FLOAT16: np.float16,
    QUOR3TensorType.QUOR3_TENSOR_INT8: np.int8,
    QUOR3TensorType.QUOR3_TENSOR_UINT8: np.uint8,
    QUOR3TensorType.QUOR3_TENSOR_INT16: np.int16,
    QUOR3TensorType.QUOR3_TENSOR_UINT16: np.uint16,
    QUOR3TensorType.QUOR3_TENSOR_INT32: np.int32,
    QUOR3TensorType.QUOR3_TENSOR_UINT32: np.uint32,
    QUOR3TensorType.QUOR3_TENSOR_INT64: np.int64,
    QUOR3TensorType.QUOR3_TENSOR_BOOL: np.bool_,
}

_LAYOUT_NAMES = {
    QUOR3TensorLayout.QUOR3_TENSOR_NCHW: "NCHW",
    QUOR3TensorLayout.QUOR3_TENSOR_NHWC: "NHWC",
    QUOR3TensorLayout.QUOR3_TENSOR_NC1HWC2: "NC1HWC2",
    QUOR3TensorLayout.QUOR3_TENSOR_UNDEFINED: "UNDEFINED",
}

_TYPE_NAMES = {
    QUOR3TensorType.QUOR3_TENSOR_FLOAT32: "FP32",
    QUOR3TensorType.QUOR3_TENSOR_FLOAT16: "FP16",
    QUOR3TensorType.QUOR3_TENSOR_INT8: "INT8",
    QUOR3TensorType.QUOR3_TENSOR_UINT8: "UINT8",
    QUOR3TensorType.QUOR3_TENSOR_INT16: "INT16",
    QUOR3TensorType.QUOR3_TENSOR_UINT16: "UINT16",
    QUOR3TensorType.QUOR3_TENSOR_INT32: "INT32",
    QUOR3TensorType.QUOR3_TENSOR_UINT32: "UINT32",
    QUOR3TensorType.QUOR3_TENSOR_INT64: "INT64",
    QUOR3TensorType.QUOR3_TENSOR_BOOL: "BOOL",
}


def quor_dtype_to_numpy_dtype(dtype):
    """NumPy element type of a tensor's ``dtype`` value (float32 when unknown)."""
    return _NUMPY_DTYPES.get(dtype, np.float32)


def quor3_get_layout_string(layout):
    return _LAYOUT_NAMES.get(layout, "UNKNOW")


def quor3_get_type_string(dtype):
    return _TYPE_NAMES.get(dtype, "UNKNOW")


def dump_tensor_attr(attr):
    shape = ", ".join(str(attr.shape[i]) for i in range(attr.n_dims))
    return ("index={}, name={}, n_dims={}, dims=[{}], n_elems={}, size={}, "
            "fmt={}, type={}, qnt_type={}, zp={}, scale={:f}, aligned_size={}, core_id={}").format(
        attr.index, attr.name.decode("utf-8", "replace"), attr.n_dims, shape, attr.n_elems,
        attr.size, quor3_get_layout_string(attr.layout), quor3_get_type_string(attr.dtype),
        attr.qnt_type, attr.qnt_info.zero_point, attr.qnt_info.scale, attr.aligned_size,
        attr.core_id)


def get_os_platform():
    uname = os.uname()
    return "{}-{}".format(uname.sysname.lower(), uname.machine)
