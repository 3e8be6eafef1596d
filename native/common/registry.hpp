// The registry of the memory blocks that the bindings allocated: one per
// process, in its own small shared library (quor3_blocks.so, installed beside
// the modules), so that the runtime and the session modules, each of which
// may release a context that the other one's blocks live in, see the same
// blocks.  Plain C++: no interpreter here, so a caller that may wait (a
// release) lets go of the interpreter lock around the call itself.
//
// Per block: the address of its memory record (the key), the context it was
// allocated in, its size in bytes as the library reported it when it was
// allocated, a serial number that is never reused, its state, and the number
// of copies running on it.  A released block stays listed (so that a
// descriptor still naming it is recognised) until the library hands out a
// block with the same record address again.
#pragma once

#include <cstdint>

#define Q3_REGISTRY_API __attribute__((visibility("default")))

namespace q3::registry {

enum class State : uint8_t { live, releasing, released };

// A count that changes whenever a block is added or changes state: while it
// stays the same, every lookup gives the answer it gave before.
Q3_REGISTRY_API uint64_t changes();

// Records a block just allocated; answers its serial number (never 0).
Q3_REGISTRY_API uint64_t add(uintptr_t record, uint64_t context, uint64_t size);

// What the registry knows about `record`: false when no block was ever
// allocated there by the bindings.
struct Entry {
    uint64_t context = 0, size = 0, serial = 0;
    State state = State::released;
};
Q3_REGISTRY_API bool find(uintptr_t record, Entry &out);

// Copies.  A copy on a listed block starts only while the block is live and
// is still the block of serial `serial` (0: whichever block is listed there);
// `size` is then the block's size.  Every started copy is ended once.
enum class Start { unlisted, started, released };
Q3_REGISTRY_API Start start_copy(uintptr_t record, uint64_t serial, uint64_t &size);
Q3_REGISTRY_API void end_copy(uintptr_t record);

// Release of one block.  `claim` waits while another release of the block
// is under way, then marks a live block as being released and waits until
// the copies running on it have ended: no copy starts on it from then on.
// The caller then hands the block to the library and settles the claim with
// the outcome (false: the library kept the block, which is live again).
// Waits: call it without the interpreter lock.  A block that the calling
// thread itself is copying is not waited for (that would never end): `busy`.
enum class Claim { unlisted, claimed, released, busy };
Q3_REGISTRY_API Claim claim(uintptr_t record, uint64_t serial);
Q3_REGISTRY_API void settle(uintptr_t record, bool released);

// Release of a context with every block in it: the live blocks are claimed
// as above (waits: call it without the interpreter lock), then all of them
// settled as released once the library has been called, whatever it answered
// (false: the library was not called; they are live again).  False, with
// nothing claimed, when the calling thread itself is copying one of them.
Q3_REGISTRY_API bool claim_context(uint64_t context);
Q3_REGISTRY_API void settle_context(uint64_t context, bool released);

}  // namespace q3::registry
