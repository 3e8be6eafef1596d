// Lines of quor3sim_layout: "Record.field offset size" (bytes; an array field's
// size is the whole array) and "Record sizeof N", appended to std::string `out`.
#pragma once

#include <cstddef>
#include <string>

#define SIM_LAYOUT_FIELD(out, rec, field)                                                 \
  (out) += std::string(#rec "." #field " ") + std::to_string(offsetof(rec, field)) + " " + \
           std::to_string(sizeof(rec::field)) + "\n"
#define SIM_LAYOUT_SIZEOF(out, rec) \
  (out) += std::string(#rec " sizeof ") + std::to_string(sizeof(rec)) + "\n"
