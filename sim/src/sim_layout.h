// Lines of quor3sim_layout: "Record.field offset size" (bytes; an array field's
// size is the whole array) and "Record sizeof N", appended to std::string `out`.
#pragma once

#include <cstddef>
#include <string>

// One line each; a call of a function defined once, so that the long lists of
// these lines stay quick to compile (with the sanitizers above all).
void sim_layout_field(std::string& out, const char* name, std::size_t offset, std::size_t size);
void sim_layout_sizeof(std::string& out, const char* record, std::size_t size);

#define SIM_LAYOUT_FIELD(out, rec, field) \
  sim_layout_field((out), #rec "." #field, offsetof(rec, field), sizeof(rec::field))
#define SIM_LAYOUT_SIZEOF(out, rec) sim_layout_sizeof((out), #rec, sizeof(rec))
