"""Types module of the alternative runtime-library build (libquor3rt_alt.so).

Same names as the package's quor3_types, with other record layouts, field
widths, array bounds, enumeration values, result codes and library path.  A
test places it, with the extension modules, in a package of its own: the
bindings must work unchanged, learning everything from here.
"""
import os
from ctypes import POINTER, Structure, Union, c_bool, c_char, c_char_p, c_float, c_int32, c_int64, c_uint16, \
    c_uint32, c_uint64, c_uint8, c_void_p
from enum import IntEnum

import numpy as np

from ._std_types import *  # noqa: F401,F403  names this layout does not change
from ._std_types import (QUOR3LLMExtendParam, QUOR3LLMMultiModelTensor, QUOR3LLMTensor,
                         QUOR3QuantInfo as _StdQuant, QUOR3SamplingParams)

del _StdQuant

QUOR3_MAX_DIMS = 8
QUOR3_MAX_STRIDE_DIMS = 8
QUOR3_MAX_NAME_LEN = 64
QUOR3_MAX_DEVS = 4
QUOR3_MAX_DEV_LEN = 32
QUOR3_MAX_NPU_NODE_NUM = 2
QUOR3_MAX_VERSION_LEN = 48
QUOR3_MAX_SPECIAL_BOS_ID_NUM = 4
QUOR3_MAX_SPECIAL_EOS_ID_NUM = 4

LIBQUOR3RT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_sim_alt", "libquor3rt_alt.so")

quor3_runtime_api_ret_code = {str(-1000 - i): "ALT_ERR_%d" % i for i in range(1, 13)}


class QUOR3QueryCmd(IntEnum):
    QUOR3_QUERY_IN_OUT_NUM = 100
    QUOR3_QUERY_INPUT_ATTR = 101
    QUOR3_QUERY_OUTPUT_ATTR = 102
    QUOR3_QUERY_PERF_DETAIL = 103
    QUOR3_QUERY_PERF_RUN = 104
    QUOR3_QUERY_SDK_VERSION = 105
    QUOR3_QUERY_MEM_SIZE = 106
    QUOR3_QUERY_CUSTOM_STRING = 107


class QUOR3TensorType(IntEnum):
    QUOR3_TENSOR_FLOAT32 = 10
    QUOR3_TENSOR_FLOAT16 = 11
    QUOR3_TENSOR_INT8 = 12
    QUOR3_TENSOR_UINT8 = 13
    QUOR3_TENSOR_INT16 = 14
    QUOR3_TENSOR_UINT16 = 15
    QUOR3_TENSOR_INT32 = 16
    QUOR3_TENSOR_UINT32 = 17
    QUOR3_TENSOR_INT64 = 18
    QUOR3_TENSOR_BOOL = 19


class QUOR3TensorQntType(IntEnum):
    QUOR3_TENSOR_QNT_NONE = 3
    QUOR3_TENSOR_QNT_DFP = 4
    QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC = 5


class QUOR3TensorLayout(IntEnum):
    QUOR3_TENSOR_NCHW = 5
    QUOR3_TENSOR_NHWC = 6
    QUOR3_TENSOR_NC1HWC2 = 7
    QUOR3_TENSOR_UNDEFINED = 8


class QUOR3MemAllocFlags(IntEnum):
    QUOR3_FLAG_MEMORY_FLAGS_DEFAULT = 0
    QUOR3_FLAG_MEMORY_CACHEABLE = 16
    QUOR3_FLAG_MEMORY_NON_CACHEABLE = 32


class QUOR3MemSyncMode(IntEnum):
    QUOR3_MEMORY_SYNC_TO_DEVICE = 4
    QUOR3_MEMORY_SYNC_FROM_DEVICE = 8
    QUOR3_MEMORY_SYNC_BIDIRECTIONAL = 12


class QUOR3LLMInputType(IntEnum):
    QUOR3_LLM_INPUT_PROMPT = 20
    QUOR3_LLM_INPUT_TOKEN = 21
    QUOR3_LLM_INPUT_EMBED = 22
    QUOR3_LLM_INPUT_MULTIMODAL = 23
    QUOR3_LLM_INPUT_AUX = 24


class LLMCallState(IntEnum):
    QUORGEN_RUN_NORMAL = 30
    QUORGEN_RUN_WAITING = 31
    QUORGEN_RUN_FINISH = 32
    QUORGEN_RUN_ERROR = 33
    QUORGEN_RUN_MAX_NEW_TOKEN_REACHED = 34
    QUORGEN_RUN_STOP = 35


class QUOR3InputOutputNum(Structure):
    _fields_ = [("n_output", c_uint64), ("n_input", c_uint64)]


class QUOR3QuantInfo(Structure):
    _fields_ = [("scale", c_float), ("zero_point", c_int64)]


class QUOR3TensorAttr(Structure):
    _fields_ = [
        ("aligned_size", c_uint64),
        ("core_id", c_int32),
        ("dtype", c_int32),
        ("layout", c_int32),
        ("qnt_info", QUOR3QuantInfo),
        ("qnt_type", c_int32),
        ("shape", c_int64 * QUOR3_MAX_DIMS),
        ("n_dims", c_uint16),
        ("n_stride", c_uint16),
        ("stride", c_int64 * QUOR3_MAX_STRIDE_DIMS),
        ("n_elems", c_uint64),
        ("size", c_uint64),
        ("name", c_char * QUOR3_MAX_NAME_LEN),
        ("index", c_uint32),
    ]


class QUOR3SDKVersion(Structure):
    _fields_ = [("drv_version", c_char * QUOR3_MAX_VERSION_LEN),
                ("api_version", c_char * QUOR3_MAX_VERSION_LEN)]


class QUOR3TensorMemory(Structure):
    _fields_ = [("priv_data", c_void_p),
                ("flags", c_uint32),
                ("size", c_uint64),
                ("virt_addr", c_void_p),
                ("phys_addr", c_uint64)]


class QUOR3Tensor(Structure):
    _fields_ = [("attr", POINTER(QUOR3TensorAttr)),
                ("reserved", c_uint64),
                ("mem", POINTER(QUOR3TensorMemory))]


class QUOR3InitExtend(Structure):
    _fields_ = [("reserved", c_uint8 * 16), ("device_id", c_int64)]


class QUOR3Devices(Structure):
    _fields_ = [("ids", (c_char * QUOR3_MAX_DEV_LEN) * QUOR3_MAX_DEVS),
                ("types", (c_char * QUOR3_MAX_DEV_LEN) * QUOR3_MAX_DEVS),
                ("n_devices", c_uint32)]


class QUOR3AuxTensor(Structure):
    _fields_ = [("attr", POINTER(QUOR3TensorAttr)),
                ("mem", POINTER(QUOR3TensorMemory))]


class QUOR3LLMInputUnion(Union):
    _fields_ = [("llm_input", QUOR3LLMTensor),
                ("multimodal_input", QUOR3LLMMultiModelTensor),
                ("aux_input", QUOR3AuxTensor)]


class QUOR3LLMInput(Structure):
    _fields_ = [("input_type", c_int32),
                ("input_union", QUOR3LLMInputUnion)]


class QUOR3VocabInfo(Structure):
    _fields_ = [("vocab_size", c_int32),
                ("special_bos_id", c_int32 * QUOR3_MAX_SPECIAL_BOS_ID_NUM),
                ("n_special_bos_id", c_int32),
                ("special_eos_id", c_int32 * QUOR3_MAX_SPECIAL_EOS_ID_NUM),
                ("n_special_eos_id", c_int32),
                ("linefeed_id", c_int32),
                ("skip_special_token", c_bool),
                ("ignore_eos_token", c_bool)]


class QUOR3LLMParam(Structure):
    _fields_ = [("logits_name", c_char_p),
                ("max_context_len", c_int32),
                ("max_new_tokens", c_int32),
                ("vocab_info", QUOR3VocabInfo),
                ("sampling_param", QUOR3SamplingParams),
                ("extend_param", QUOR3LLMExtendParam)]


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


def quor_dtype_to_numpy_dtype(dtype):
    return _NUMPY_DTYPES.get(dtype, np.float32)


def quor3_get_layout_string(layout):
    return _LAYOUT_NAMES.get(layout, "UNKNOW")


def quor3_get_type_string(dtype):
    return QUOR3TensorType(dtype).name if dtype in QUOR3TensorType._value2member_map_ else "UNKNOW"
