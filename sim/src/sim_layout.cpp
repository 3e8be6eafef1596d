// quor3sim_layout: the record layouts of this build, for checking that the
// types module describes the same records.
//
// One line per field, "Record.field offset size", then "Record sizeof N"
// after each record's fields.
#include "sim_layout.h"

#include "quor3_abi.h"

// Appends one line, "Record.field offset size": the record and field arrive already joined by the
// macro's stringification, and both numbers are written in decimal.
void sim_layout_field(std::string& out, const char* name, std::size_t offset, std::size_t size) {
  out += name;
  out += ' ';
  out += std::to_string(offset);
  out += ' ';
  out += std::to_string(size);
  out += '\n';
}

// Appends one line, "Record sizeof N". describe() calls this right after the record's last field
// line.
void sim_layout_sizeof(std::string& out, const char* record, std::size_t size) {
  out += record;
  out += " sizeof ";
  out += std::to_string(size);
  out += '\n';
}

namespace {

// These bind the local `out` that describe() builds, so each entry in the list names only a record
// and a field.
#define FIELD(rec, field) SIM_LAYOUT_FIELD(out, rec, field)
#define SIZEOF(rec) SIM_LAYOUT_SIZEOF(out, rec)

// Lines come out in call order: a record's fields in the order listed here, then that record's
// sizeof line. The order of the records is fixed by this list.
std::string describe() {
  std::string out;
  FIELD(QUOR3InputOutputNum, n_input);
  FIELD(QUOR3InputOutputNum, n_output);
  SIZEOF(QUOR3InputOutputNum);

  FIELD(QUOR3QuantInfo, zero_point);
  FIELD(QUOR3QuantInfo, scale);
  SIZEOF(QUOR3QuantInfo);

  FIELD(QUOR3TensorAttr, index);
  FIELD(QUOR3TensorAttr, n_dims);
  FIELD(QUOR3TensorAttr, shape);
  FIELD(QUOR3TensorAttr, name);
  FIELD(QUOR3TensorAttr, n_elems);
  FIELD(QUOR3TensorAttr, size);
  FIELD(QUOR3TensorAttr, n_stride);
  FIELD(QUOR3TensorAttr, stride);
  FIELD(QUOR3TensorAttr, layout);
  FIELD(QUOR3TensorAttr, dtype);
  FIELD(QUOR3TensorAttr, qnt_type);
  FIELD(QUOR3TensorAttr, qnt_info);
  FIELD(QUOR3TensorAttr, aligned_size);
  FIELD(QUOR3TensorAttr, core_id);
  SIZEOF(QUOR3TensorAttr);

  FIELD(QUOR3SDKVersion, api_version);
  FIELD(QUOR3SDKVersion, drv_version);
  SIZEOF(QUOR3SDKVersion);

  FIELD(QUOR3TensorMemory, virt_addr);
  FIELD(QUOR3TensorMemory, phys_addr);
#ifndef QUOR3_ABI_ALT
  FIELD(QUOR3TensorMemory, fd);
  FIELD(QUOR3TensorMemory, offset);
#endif
  FIELD(QUOR3TensorMemory, size);
  FIELD(QUOR3TensorMemory, flags);
  FIELD(QUOR3TensorMemory, priv_data);
  SIZEOF(QUOR3TensorMemory);

  FIELD(QUOR3Tensor, mem);
  FIELD(QUOR3Tensor, attr);
#ifdef QUOR3_ABI_ALT
  FIELD(QUOR3Tensor, reserved);
#endif
  SIZEOF(QUOR3Tensor);

  FIELD(QUOR3InitExtend, device_id);
  FIELD(QUOR3InitExtend, reserved);
  SIZEOF(QUOR3InitExtend);

  FIELD(QUOR3Devices, n_devices);
  FIELD(QUOR3Devices, types);
  FIELD(QUOR3Devices, ids);
  SIZEOF(QUOR3Devices);

  FIELD(QUOR3Config, core_mask);
  FIELD(QUOR3Config, priority);
  FIELD(QUOR3Config, flags);
  FIELD(QUOR3Config, reserved);
  SIZEOF(QUOR3Config);
  return out;
}

}  // namespace

// The static text is built on the first call only, so every call returns the same pointer, and
// that pointer stays valid for the life of the program.
extern "C" QUOR3_API const char* quor3sim_layout(void) {
  static const std::string text = describe();
  return text.c_str();
}
