"""The data paths of the runtime binding written with NumPy, statement by statement.

These are the whole-array NumPy formulations that the native paths of
``quor3_runtime`` reproduce bit for bit: the benchmark measures the native
paths against them, and the tests use them as the oracle.  Each function
takes the same arguments as the binding's (``self`` is a ``QUOR3Runtime``).
"""
from ctypes import memmove, string_at

import numpy as np

from quor3lite.api.quor3_log import QUOR3Log as quor3Log
from quor3lite.api.quor3_types import (QUOR3MemSyncMode, QUOR3Tensor, quor3_get_layout_string,
                                       quor3_runtime_api_ret_code, quor_dtype_to_numpy_dtype)


def nchw_to_nc1hwc2(src_data, sub_c, align_stride, align_hw):
    if src_data.ndim != 4:
        raise ValueError("Input data must be NCHW (4 dimensions)")
    N, C, H, W = src_data.shape
    align_c = ((C + sub_c - 1) // sub_c) * sub_c
    n_planes = align_c // sub_c
    if align_c > C:
        pad_c = align_c - C
        src_padded = np.pad(src_data, ((0, 0), (0, pad_c), (0, 0), (0, 0)),
                            mode="constant", constant_values=0)
    else:
        src_padded = src_data
    src_reshaped = src_padded.reshape(N, n_planes, sub_c, H, W)
    src_transposed = src_reshaped.transpose(0, 1, 3, 4, 2)
    dst_shape = (N, n_planes, align_hw, sub_c)
    dst_data = np.zeros(dst_shape, dtype=src_data.dtype)
    if align_stride == W:
        valid_hw = H * W
        flat_src = src_transposed.reshape(N, n_planes, valid_hw, sub_c)
        dst_data[:, :, :valid_hw, :] = flat_src
    else:
        for h in range(H):
            row_start = h * align_stride
            row_end = row_start + W
            dst_data[:, :, row_start:row_end, :] = src_transposed[:, :, h, :, :]
    return dst_data


def input_bytes(self, i, input_data, data_format, pack=nchw_to_nc1hwc2):
    """Steps 2 to 8 of set_input_tensor for input i: the bytes that go into its block."""
    attr = self.inputs[i].attr.contents
    target_shape = self.get_tensor_shape(attr)
    target_stride_list = [attr.stride[j] for j in range(attr.n_stride)]
    layout_str = quor3_get_layout_string(attr.layout)
    if (len(input_data.shape) == 4 and data_format is None
            and input_data.shape[1] == input_data.shape[3]
            and input_data.shape[1] == input_data.shape[2]):
        quor3Log.w("Input tensor {} has ambiguous layout, please specify data_format parameter "
                   "to avoid potential errors.".format(i))
    if len(input_data.shape) != len(target_shape) and layout_str != "NC1HWC2":
        quor3Log.e("Input tensor {} has wrong shape {}, expected shape is {}.".format(
            i, input_data.shape, target_shape))
    if layout_str == "NC1HWC2" and len(input_data.shape) != 4:
        quor3Log.e("Input tensor {} has wrong shape {}, expected shape is NHWC or NCHW.".format(
            i, input_data.shape))

    def pack_it(data):
        sub_c = target_shape[-1]
        align_stride = target_shape[3]
        align_hw = target_stride_list[1] // target_stride_list[3]
        return pack(data, sub_c, align_stride, align_hw)

    no_format = data_format is None or data_format[i] is None
    shape = input_data.shape
    if attr.n_dims == 4:
        if no_format:
            if [shape[0], shape[2], shape[3], shape[1]] == target_shape:
                input_data = input_data.transpose(0, 2, 3, 1)
        elif data_format[i].upper() == "NHWC":
            if list(shape) != target_shape:
                input_data = input_data.transpose(0, 3, 1, 2)
        elif data_format[i].upper() == "NCHW":
            if list(shape) != target_shape:
                input_data = input_data.transpose(0, 2, 3, 1)
    elif layout_str == "NC1HWC2":
        if no_format:
            if [shape[2], shape[3]] == [target_shape[2], target_shape[3]]:
                input_data = pack_it(input_data)
            elif [shape[1], shape[2]] == [target_shape[2], target_shape[3]]:
                input_data = pack_it(input_data.transpose(0, 3, 1, 2))
        elif data_format[i].upper() == "NCHW":
            input_data = pack_it(input_data)
        elif data_format[i].upper() == "NHWC":
            input_data = pack_it(input_data.transpose(0, 3, 1, 2))
    input_type = attr.dtype
    input_type = quor_dtype_to_numpy_dtype(input_type)
    if input_data.dtype != input_type:
        return input_data.astype(input_type).tobytes()
    return input_data.tobytes()


def set_input_tensor(self, inputs, data_format):
    for i in range(self.n_inputs):
        in_data_bytes = input_bytes(self, i, inputs[i], data_format)
        memmove(self.inputs[i].mem.contents.virt_addr, in_data_bytes, len(in_data_bytes))
        self.mem_sync(self.inputs[i].mem, QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE)


def output_array(record, buffer, shape):
    """Steps 2.6 to 2.9 of get_outputs: the array of one output from the copy of its block."""
    np_dtype = quor_dtype_to_numpy_dtype(record.dtype)
    layout_str = quor3_get_layout_string(record.layout)
    n_elems = record.n_elems
    out = np.frombuffer(buffer, dtype=np_dtype, count=n_elems)
    if np_dtype == np.int8:
        out = out.astype(np.float32)
        out = (out - record.qnt_info.zero_point) * record.qnt_info.scale
    elif np_dtype == np.float16:
        out = out.astype(np.float32)
    if layout_str == "NC1HWC2":
        batch = shape[0]
        c1 = shape[1]
        h = shape[2] if len(shape) > 2 else 1
        w = shape[3] if len(shape) > 3 else 1
        c2 = shape[4] if len(shape) > 4 else 1
        align_hw = h * w
        stride_list = [record.stride[j] for j in range(record.n_stride)]
        if len(stride_list) > 3 and stride_list[3] != 0:
            align_hw = stride_list[1] // stride_list[3]
        channel = c1 * c2
        out_phys = out.reshape(batch, c1, align_hw, c2)
        valid_hw = h * w
        if align_hw > valid_hw:
            out_phys = out_phys[:, :, :valid_hw, :]
        out_transposed = out_phys.reshape(batch, c1, h, w, c2).transpose(0, 1, 4, 2, 3)
        out = out_transposed.reshape(batch, channel, h, w)
    else:
        out = out.reshape(shape)
    return out


def get_outputs(self):
    outputs = []
    for i in range(self.n_outputs):
        self.mem_sync(self.outputs[i].mem, QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_FROM_DEVICE)
        record = self.outputs[i].attr.contents
        shape = self.get_tensor_shape(record)
        buffer = string_at(self.outputs[i].mem.contents.virt_addr, record.aligned_size)
        outputs.append(output_array(record, buffer, shape))
    return outputs


def run(self):
    inputs_array = (QUOR3Tensor * self.n_inputs)(*self.inputs)
    outputs_array = (QUOR3Tensor * self.n_outputs)(*self.outputs)
    ret = self.lib.quor3_run(self.context, inputs_array, self.n_inputs, outputs_array, self.n_outputs)
    if ret < 0:
        if str(ret) in quor3_runtime_api_ret_code:
            ret = quor3_runtime_api_ret_code[str(ret)]
        quor3Log.e("QUOR3 run failed. error code: {}".format(ret))
    return ret
