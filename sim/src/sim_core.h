// Core of the simulated runtime library: the library lock, the live tables of
// contexts and memory blocks, the call journal and programmed results.
//
// Every entry point takes the lock, looks its handles up in the live tables
// (never following a pointer that the tables do not hold) and reports itself
// through one Call, which writes its journal line and applies a programmed
// result when one is due.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quor3_abi.h"
#include "sim_model.h"

namespace sim {

// ------------------------------------------------------------------ lock
// One lock guards all library state.  It is recursive so that code running
// inside an entry point (a callback, say) may call another entry point.
std::unique_lock<std::recursive_mutex> lock();

// ----------------------------------------------------------- live tables
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// One memory block: the record handed to the caller, the host memory that its
// virt_addr points to, and a separate buffer standing for device memory.  The
// device buffer starts at the host buffer's offset within a page: copies
// between buffers a few bytes apart modulo the page size run many times
// slower on some processors (their loads and stores alias), and a
// synchronisation would then cost what it costs on no device.
struct Block {
  quor3_context ctx = 0;
  std::unique_ptr<QUOR3TensorMemory> record;
  Bytes host;
  Bytes device_memory;      // holds `device` and less than a page more
  uint8_t* device = nullptr;
  uint64_t size = 0;
};

struct Context {
  quor3_context id = 0;
  int32_t device_id = 0;
  std::optional<Model> model;
  bool model_ready = false;  // model_init has run on the current model
};

// The live context with this handle, or null when it is unknown or released.
Context* find_context(quor3_context id);
// The live block whose record is `mem`, when it belongs to context `ctx`;
// null otherwise.  `mem` is only compared, never followed.
Block* find_block(quor3_context ctx, const void* mem);

Context& new_context(int32_t device_id);
void drop_context(quor3_context id);  // also frees its blocks
Block* new_block(quor3_context ctx, uint64_t size, int32_t core_id, int flags);
void drop_block(const Block& block);

int device_count();
const std::string& api_version();
const std::string& drv_version();

// --------------------------------------------------------------- journal
// One call of an entry point.  The constructor decides whether a programmed
// result is due; the arguments are added as `key=value` fields; finish()
// runs the real work (unless a program says not to), appends the result and
// writes the journal line.
//
// Nothing is written while the journal is switched off (quor3sim_journal_enable).
//
// Journal line format: the entry point's name, then space-separated
// `key=value` fields in the order the entry point adds them: first its
// arguments, then what it produced (for example `ctx=` of quor3_init), then
// the result, as `ret=N` for int results or `KEY=0x...` for pointer results.
// Integers are decimal, context handles and pointers 0x-hex, a null pointer
// `null`.  Texts (paths) are written byte by byte, with space, backslash,
// control bytes and bytes from 0x7f up escaped as \xNN (two lower-case hex
// digits); a null text is `null`.  A call whose result was programmed ends
// with the field `programmed=1`.  Lines end with a line feed.
class Call {
 public:
  explicit Call(const char* func);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Call& num(const char* key, long long value);
  Call& unum(const char* key, unsigned long long value);
  Call& hex(const char* key, unsigned long long value);
  Call& ptr(const char* key, const void* value);
  Call& text(const char* key, const char* value);
  Call& word(const char* key, const char* value);  // written as it is
  // Whether the journal is on: fields that cost work to format are skipped when not.
  bool journaled() const { return journaled_; }

  // Int result: `work` returns the real result.
  template <class Work>
  int finish(Work&& work) {
    long long ret = 0;
    if (!program_ || program_->perform) ret = guarded(work, QUOR3_ERR_MALLOC_FAIL);
    if (program_) ret = static_cast<int>(program_->value);
    num("ret", ret);
    commit();
    return static_cast<int>(ret);
  }

  // Pointer result, journaled under `key`.
  template <class Work>
  void* finish_ptr(const char* key, Work&& work) {
    void* ret = nullptr;
    if (!program_ || program_->perform) ret = guarded(work, nullptr);
    if (program_) ret = reinterpret_cast<void*>(static_cast<uintptr_t>(program_->value));
    ptr(key, ret);
    commit();
    return ret;
  }

 private:
  struct Due {
    long long value;
    bool perform;
  };

  template <class Work, class R>
  static auto guarded(Work& work, R on_no_memory) -> decltype(work()) {
    try {
      return work();
    } catch (const std::bad_alloc&) {
      return on_no_memory;
    }
  }
  void commit();

  std::string line_;
  bool journaled_;
  std::optional<Due> program_;
};

}  // namespace sim
