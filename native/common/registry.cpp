#include "common/registry.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace q3::registry {

namespace {

struct Block {
    uint64_t context = 0, size = 0, serial = 0;
    State state = State::live;
    uint64_t copies = 0;  // copies running on the block
};

// Everything below is guarded by `mutex`; `changed` is signalled whenever a
// copy ends or a release settles.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<uintptr_t, Block> blocks;  // keyed by memory record address
    uint64_t last_serial = 0;
    // Counts the changes of any block's state (written under the mutex).
    std::atomic<uint64_t> changes{0};
};

// The records of the copies that the calling thread has started and not ended.
thread_local std::vector<uintptr_t> held_here;

bool held_by_this_thread(uintptr_t record) {
    return std::find(held_here.begin(), held_here.end(), record) != held_here.end();
}

// Never destroyed, so that a module calling in while the process exits is safe.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

// The listed block at `record` when it is the block of `serial` (0: any).
Block *lookup(Registry &r, uintptr_t record, uint64_t serial, bool &listed) {
    auto it = r.blocks.find(record);
    listed = it != r.blocks.end();
    if (!listed || (serial != 0 && it->second.serial != serial)) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace

uint64_t changes() { return registry().changes.load(); }

uint64_t add(uintptr_t record, uint64_t context, uint64_t size) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Block &b = r.blocks[record];
    b = Block{context, size, ++r.last_serial, State::live, 0};
    ++r.changes;
    return b.serial;
}

bool find(uintptr_t record, Entry &out) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(record);
    if (it == r.blocks.end()) {
        return false;
    }
    out = Entry{it->second.context, it->second.size, it->second.serial, it->second.state};
    return true;
}

Start start_copy(uintptr_t record, uint64_t serial, uint64_t &size) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    bool listed = false;
    Block *b = lookup(r, record, serial, listed);
    if (!listed) {
        return Start::unlisted;
    }
    if (b == nullptr || b->state != State::live) {
        return Start::released;
    }
    ++b->copies;
    held_here.push_back(record);
    size = b->size;
    return Start::started;
}

void end_copy(uintptr_t record) {
    auto mine = std::find(held_here.begin(), held_here.end(), record);
    if (mine != held_here.end()) {
        held_here.erase(mine);
    }
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.blocks.find(record);
        if (it == r.blocks.end() || it->second.copies == 0) {
            return;
        }
        --it->second.copies;
    }
    r.changed.notify_all();
}

Claim claim(uintptr_t record, uint64_t serial) {
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    Block *b = nullptr;
    for (;;) {
        bool listed = false;
        b = lookup(r, record, serial, listed);
        if (!listed) {
            return Claim::unlisted;
        }
        if (b == nullptr || b->state == State::released) {
            return Claim::released;
        }
        if (b->state == State::live) {
            break;
        }
        // Another thread is releasing this block: its outcome decides.
        serial = b->serial;
        r.changed.wait(lock);
    }
    if (held_by_this_thread(record)) {
        return Claim::busy;
    }
    b->state = State::releasing;
    ++r.changes;
    // The entry stays put: map nodes do not move, and the library cannot hand
    // the record address out again before the block is released.
    r.changed.wait(lock, [b] { return b->copies == 0; });
    return Claim::claimed;
}

void settle(uintptr_t record, bool released) {
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.blocks.find(record);
        if (it == r.blocks.end() || it->second.state != State::releasing) {
            return;
        }
        it->second.state = released ? State::released : State::live;
        ++r.changes;
    }
    r.changed.notify_all();
}

bool claim_context(uint64_t context) {
    Registry &r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto releasing = [&r, context] {
        for (const auto &item : r.blocks) {
            if (item.second.context == context && item.second.state == State::releasing) {
                return true;
            }
        }
        return false;
    };
    r.changed.wait(lock, [&] { return !releasing(); });
    for (uintptr_t record : held_here) {
        auto it = r.blocks.find(record);
        if (it != r.blocks.end() && it->second.context == context) {
            return false;
        }
    }
    for (auto &item : r.blocks) {
        if (item.second.context == context && item.second.state == State::live) {
            item.second.state = State::releasing;
        }
    }
    ++r.changes;
    r.changed.wait(lock, [&r, context] {
        for (const auto &item : r.blocks) {
            if (item.second.context == context && item.second.copies != 0) {
                return false;
            }
        }
        return true;
    });
    return true;
}

void settle_context(uint64_t context, bool released) {
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto &item : r.blocks) {
            if (item.second.context == context && item.second.state == State::releasing) {
                item.second.state = released ? State::released : State::live;
            }
        }
        ++r.changes;
    }
    r.changed.notify_all();
}

}  // namespace q3::registry
