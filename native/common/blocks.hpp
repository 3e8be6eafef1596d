// What the bindings do with the memory blocks they allocate, on top of the
// process-wide registry (common/registry.hpp): every block that a binding
// allocates is listed with its size, every release the binding makes is
// recorded, every copy into or out of a listed block is bounded by its size
// and keeps the block from being released while it runs.  Blocks that the
// bindings never allocated (a caller's own) are not listed and stay the
// caller's affair.
//
// A descriptor made by a binding is stamped with the block it was made with,
// so that once that block is released the descriptor stays dead even when
// the library hands the same record address out again for a new block.
#pragma once

#include <cstdint>

#include "common/globals.hpp"
#include "common/registry.hpp"

namespace q3::blocks {

// The record address a pointer object of the foreign-function facility
// holds; 0 for a null pointer or any other object.
uintptr_t record_of(py::handle mem);

// Lists the block that the library just returned for `context` (`mem`, a
// pointer to its memory record; nothing for a null pointer), with the size
// that the record gives, read here once.
void add(py::handle context, py::handle mem);

// Stamps `descriptor` with the block that its `mem` pointer names now.
void stamp(py::handle descriptor, py::handle mem);

// The block that `mem` names, as seen through `descriptor` (whose stamp, if
// any, says which block it was made with; None for none).
struct Ref {
    uintptr_t record = 0;
    uint64_t serial = 0;    // 0: not a block of the bindings
    bool released = false;  // a block of the bindings that has been released
};
Ref lookup(py::handle descriptor, py::handle mem);
// `known` again when `mem` still names the same record (a copy refuses a
// block released since on its own), else a new lookup.
Ref lookup_again(const Ref &known, py::handle descriptor, py::handle mem);

// A copy into or out of a block, from its start to its end: while it runs,
// a release of the block waits.  A block of the caller's own is not tracked.
class Copy {
public:
    explicit Copy(const Ref &ref);
    ~Copy();
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    bool refused() const { return start_ == registry::Start::released; }  // released or being released
    bool bounded() const { return start_ == registry::Start::started; }
    uint64_t size() const { return size_; }  // the block's size, when bounded

private:
    uintptr_t record_ = 0;
    registry::Start start_ = registry::Start::unlisted;
    uint64_t size_ = 0;
};

// A release of one block through the library: the constructor claims the
// block (waiting, without the interpreter lock, for the copies on it to end;
// ValueError when the calling thread is copying it itself), `settle` records
// the library's answer.  Left unsettled (an exception), the block stays live.
class Release {
public:
    explicit Release(const Ref &ref);
    ~Release();
    Release(const Release &) = delete;
    Release &operator=(const Release &) = delete;
    bool released_before() const { return claim_ == registry::Claim::released; }
    void settle(bool released);

private:
    uintptr_t record_ = 0;
    registry::Claim claim_ = registry::Claim::unlisted;
};

// The release of a context and every block in it (see registry.hpp): the
// blocks count as released once `settle` has run (after the library call,
// whatever its answer); left unsettled (the call never reached the library),
// they are live again.  ValueError when the calling thread is copying one of
// them itself.
class ContextRelease {
public:
    explicit ContextRelease(py::handle context);
    ~ContextRelease();
    ContextRelease(const ContextRelease &) = delete;
    ContextRelease &operator=(const ContextRelease &) = delete;
    void settle();

private:
    uint64_t context_ = 0;
    bool settled_ = false;
};

}  // namespace q3::blocks
