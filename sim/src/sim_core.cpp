// Library state, journal, programmed results and the test-control interface.
#include "sim_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace sim {
namespace {

// This is the first context id handed out. new_context takes next_context and then increments it,
// and quor3sim_reset leaves the counter alone, so ids are not reused within a process.
constexpr quor3_context kFirstContext = 0x51000;
constexpr const char* kDefaultApiVersion = "1.6.0";
constexpr const char* kDefaultDrvVersion = "0.9.3";
constexpr int kDefaultDevices = 1;

// Entry points whose results can be programmed.
constexpr const char* kEntryPoints[] = {
    "quor3_init",         "quor3_find_devices",
    "quor3_load_model_from_path", "quor3_load_model_from_data",
    "quor3_model_init",   "quor3_query",
    "quor3_create_mem",   "quor3_mem_sync",
    "quor3_destroy_mem",  "quor3_run",
    "quor3_destroy",      "quor3_session_init",
    "quor3_session_set_chat_template", "quor3_session_set_callback",
    "quor3_session_run",  "quor3_session_query_state",
    "quor3_session_destroy",
};

// Calls number [first, end) of a function, counted from 0 over the calls
// since the last reset, return `value`.
struct Program {
  // first and end are absolute call ordinals. quor3sim_program adds the calls already made to
  // skip, so first = made + skip and end = first + count, and count 0 gives an empty range.
  long long first;
  long long end;
  long long value;
  bool perform;
};

struct State {
  std::recursive_mutex mutex;
  std::map<quor3_context, std::unique_ptr<Context>> contexts;
  std::map<uintptr_t, std::unique_ptr<Block>> blocks;  // keyed by record address
  quor3_context next_context = kFirstContext;
  bool journaling = false;  // off until a test switches it on
  std::string journal;
  std::string journal_copy;  // what quor3sim_journal last handed out
  std::map<std::string, std::vector<Program>> programs;
  // These are per-function call counters since the last quor3sim_reset. Call's constructor reads
  // and increments them, and quor3sim_program reads them to turn skip into an absolute ordinal.
  std::map<std::string, long long> calls;
  int n_devices = kDefaultDevices;
  std::string api_version = kDefaultApiVersion;
  std::string drv_version = kDefaultDrvVersion;
};

// Never destroyed, so that calls made while the process exits stay safe.
State& state() {
  static State* s = new State;
  return *s;
}

bool is_entry_point(const char* name) {
  return std::any_of(std::begin(kEntryPoints), std::end(kEntryPoints),
                     [name](const char* e) { return std::strcmp(e, name) == 0; });
}

}  // namespace

// The mutex is recursive, so a thread that already holds it can lock it again without deadlocking.
std::unique_lock<std::recursive_mutex> lock() {
  return std::unique_lock<std::recursive_mutex>(state().mutex);
}

// ------------------------------------------------------------ live tables
Context* find_context(quor3_context id) {
  auto& contexts = state().contexts;
  auto it = contexts.find(id);
  return it == contexts.end() ? nullptr : it->second.get();
}

// blocks is keyed by the QUOR3TensorMemory record handed to callers. A record that belongs to a
// different context counts as absent, so null covers both unknown and foreign records.
Block* find_block(quor3_context ctx, const void* mem) {
  auto& blocks = state().blocks;
  auto it = blocks.find(reinterpret_cast<uintptr_t>(mem));
  if (it == blocks.end() || it->second->ctx != ctx) return nullptr;
  return it->second.get();
}

Context& new_context(int32_t device_id) {
  auto ctx = std::make_unique<Context>();
  ctx->id = state().next_context++;
  ctx->device_id = device_id;
  Context& ref = *ctx;
  state().contexts.emplace(ref.id, std::move(ctx));
  return ref;
}

// Every block whose ctx matches is erased before the context itself, so no block outlives its
// context.
void drop_context(quor3_context id) {
  auto& blocks = state().blocks;
  for (auto it = blocks.begin(); it != blocks.end();) {
    it = it->second->ctx == id ? blocks.erase(it) : std::next(it);
  }
  state().contexts.erase(id);
}

// Requests of size 0, or beyond the range of the record's size field or of size_t, return null. In
// the standard build 4294967296 is refused because that field is 32-bit.
Block* new_block(quor3_context ctx, uint64_t size, int32_t core_id, int flags) {
  (void)core_id;  // every simulated core shares host memory
  using SizeField = decltype(QUOR3TensorMemory::size);
  if (size == 0 || size > std::numeric_limits<SizeField>::max() ||
      size > std::numeric_limits<size_t>::max()) {
    return nullptr;
  }
  auto block = std::make_unique<Block>();
  block->ctx = ctx;
  block->size = size;
  block->host.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
  constexpr size_t kPage = 4096;
  // This guards the size + kPage addition below against wrapping around.
  if (size > std::numeric_limits<size_t>::max() - kPage) return nullptr;
  // One extra page lets device start up to kPage - 1 bytes past base and still have size bytes
  // after it.
  block->device_memory.reset(static_cast<uint8_t*>(std::calloc(size + kPage, 1)));
  if (!block->host || !block->device_memory) return nullptr;
  const uintptr_t host = reinterpret_cast<uintptr_t>(block->host.get());
  const uintptr_t base = reinterpret_cast<uintptr_t>(block->device_memory.get());
  // (host - base) & (kPage - 1) is the offset that gives device the same position within a page as
  // host. For example, a host address ending in 0xa10 with a base ending in 0x000 puts device at
  // base + 0xa10.
  block->device = block->device_memory.get() + ((host - base) & (kPage - 1));
  block->record = std::make_unique<QUOR3TensorMemory>();
  std::memset(block->record.get(), 0, sizeof(QUOR3TensorMemory));
  // virt_addr exposes the host buffer and phys_addr exposes the device buffer's address as an
  // integer. Both buffers start zero-filled by calloc.
  block->record->virt_addr = block->host.get();
  block->record->phys_addr = reinterpret_cast<uintptr_t>(block->device);
  block->record->size = static_cast<SizeField>(size);
  block->record->flags = static_cast<uint32_t>(flags);
  Block* ref = block.get();
  // The block is keyed by its record's address, which is what find_block and drop_block look up.
  state().blocks.emplace(reinterpret_cast<uintptr_t>(ref->record.get()), std::move(block));
  return ref;
}

void drop_block(const Block& block) {
  state().blocks.erase(reinterpret_cast<uintptr_t>(block.record.get()));
}

int device_count() { return state().n_devices; }
const std::string& api_version() { return state().api_version; }
const std::string& drv_version() { return state().drv_version; }

// ---------------------------------------------------------------- journal
Call::Call(const char* func) : line_(func), journaled_(state().journaling) {
  State& s = state();
  // ordinal is this call's number, counted from 0 since the last reset. The counter advances
  // whether or not a program applies.
  long long ordinal = s.calls[func]++;
  auto it = s.programs.find(func);
  if (it == s.programs.end()) return;
  auto& list = it->second;
  for (auto p = list.rbegin(); p != list.rend(); ++p) {  // the latest program wins
    // Example: with programs {first 2, end 4} added before {first 3, end 5}, call 3 takes the
    // later program's value.
    if (p->first <= ordinal && ordinal < p->end) {
      program_ = Due{p->value, p->perform};
      break;
    }
  }
  // This drops every program whose range ends at or before this call. A program with end 4 goes
  // away once ordinal 3 has been handled, so lists do not grow with finished programs.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [ordinal](const Program& p) { return p.end <= ordinal + 1; }),
             list.end());
}

Call& Call::num(const char* key, long long value) {
  return word(key, std::to_string(value).c_str());
}

Call& Call::unum(const char* key, unsigned long long value) {
  return word(key, std::to_string(value).c_str());
}

// 24 bytes hold "0x", at most 16 hex digits and the terminator.
Call& Call::hex(const char* key, unsigned long long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", value);
  return word(key, buf);
}

Call& Call::ptr(const char* key, const void* value) {
  if (!value) return word(key, "null");
  return hex(key, reinterpret_cast<uintptr_t>(value));
}

Call& Call::text(const char* key, const char* value) {
  if (!value) return word(key, "null");
  std::string escaped;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
    // Control bytes, space, DEL, higher bytes and backslash become \xNN. Each value therefore
    // stays one space-free word, and a literal backslash cannot be read as an escape; for example,
    // "a b" is written a\x20b.
    if (*p <= ' ' || *p >= 0x7f || *p == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      escaped += buf;
    } else {
      escaped += static_cast<char>(*p);
    }
  }
  return word(key, escaped.c_str());
}

Call& Call::word(const char* key, const char* value) {
  // journaled_ was fixed at construction, so switching the journal on or off mid-call does not
  // produce a partial line.
  if (!journaled_) return *this;
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += value;
  return *this;
}

// Lines reach the journal only here, so a Call that never commits leaves no entry. A programmed
// call ends its line with programmed=1.
void Call::commit() {
  if (!journaled_) return;
  if (program_) word("programmed", "1");
  line_ += '\n';
  state().journal += line_;
}

}  // namespace sim

// ---------------------------------------------------- test-control interface
using sim::state;

extern "C" {

QUOR3_API void quor3sim_reset(void) {
  auto lk = sim::lock();
  auto& s = state();
  // Contexts, blocks, the id counter, the journal switch and journal_copy are left as they are.
  // Only the journal text, programs, call counters, device count and versions return to their
  // defaults.
  s.journal.clear();
  s.programs.clear();
  s.calls.clear();
  s.n_devices = sim::kDefaultDevices;
  s.api_version = sim::kDefaultApiVersion;
  s.drv_version = sim::kDefaultDrvVersion;
  quor3sim_session_reset();
}

QUOR3_API void quor3sim_journal_enable(int on) {
  auto lk = sim::lock();
  state().journaling = on != 0;
}

QUOR3_API const char* quor3sim_journal(void) {
  auto lk = sim::lock();
  // The text is copied under the lock, so the returned pointer sees a consistent snapshot. Later
  // entry points append to journal, not to this copy.
  state().journal_copy = state().journal;
  return state().journal_copy.c_str();
}

QUOR3_API void quor3sim_journal_clear(void) {
  auto lk = sim::lock();
  state().journal.clear();
}

QUOR3_API int quor3sim_program(const char* func, int skip, int count, long long value,
                               int perform) {
  auto lk = sim::lock();
  // Only names in kEntryPoints can be programmed, so a misspelled name is refused rather than
  // stored as a program that no call would consult.
  if (!func || !sim::is_entry_point(func) || skip < 0 || count < 0) {
    return QUOR3_ERR_PARAM_INVALID;
  }
  auto& s = state();
  // Example: after 3 calls, skip 1 and count 2 give first 4 and end 6. Ordinals 4 and 5, the 5th
  // and 6th calls, are affected, and the 4th call is not.
  long long first = s.calls[func] + skip;
  s.programs[func].push_back(sim::Program{first, first + count, value, perform != 0});
  return QUOR3_SUCC;
}

QUOR3_API void quor3sim_set_devices(int n_devices) {
  auto lk = sim::lock();
  state().n_devices = std::clamp(n_devices, 0, QUOR3_MAX_DEVS);
}

QUOR3_API void quor3sim_set_versions(const char* api_version, const char* drv_version) {
  auto lk = sim::lock();
  state().api_version = api_version ? api_version : sim::kDefaultApiVersion;
  state().drv_version = drv_version ? drv_version : sim::kDefaultDrvVersion;
}

QUOR3_API int quor3sim_live_blocks(void) {
  auto lk = sim::lock();
  return static_cast<int>(state().blocks.size());
}

QUOR3_API int quor3sim_live_contexts(void) {
  auto lk = sim::lock();
  return static_cast<int>(state().contexts.size());
}

}  // extern "C"
