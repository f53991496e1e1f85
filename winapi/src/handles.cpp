// The handle table: transactions, directory searches and entries opened for their attributes,
// under small, 32-bit handle values that never collide with a file descriptor.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "internal.h"

namespace winapi {
namespace {

// Values stay below 2^31 so that a handle carried as a signed 32-bit quantity and widened again
// comes back unchanged. Between the base and that limit lie 2^28 values; the low bits of a value's
// number pick its slot and the high bits count the slot's uses, so a value names the same slot
// again only after that slot served kGenerations objects.
constexpr uintptr_t kTableHandleLimit = 0x80000000u;
constexpr uintptr_t kStep = 4;
constexpr unsigned kSlotBits = 18;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kGenerations = 1u << (28 - kSlotBits);
constexpr uint32_t kChunkSlots = 4096;
constexpr uint32_t kChunks = kSlots / kChunkSlots;
constexpr uint64_t kReaderMask = 0xFFFFFFFFu;

// Lookups take no lock: a reader counts itself into the slot's word, finds its value there or
// leaves, and copies the object while counted; a close clears the value, then waits for the
// readers counted before it to leave before it lets go of the object.
struct Slot {
    std::atomic<uint64_t> word{0};  // the value registered here (high half, 0 when free), readers (low half)
    std::shared_ptr<HandleObject> object;
    uint32_t uses = 0;  // changed under the table's lock only
};

struct Table {
    std::mutex mutex;  // serialises registration and closing
    std::atomic<Slot*> chunks[kChunks] = {};
    uint32_t allocated = 0;
    // Freed slots are taken oldest first, so a closed handle's slot rests as long as possible
    // before it serves again: a stale handle fails for a long time instead of naming a newer object.
    // A ring of room for every slot, so that a handle opened and closed costs no allocation (its
    // pages are touched only as far as slots were made).
    std::unique_ptr<uint32_t[]> free{new uint32_t[kSlots]};
    uint32_t freeHead = 0, freeCount = 0;
    void pushFree(uint32_t index) { free[(freeHead + freeCount++) % kSlots] = index; }
    uint32_t popFree() {
        uint32_t index = free[freeHead];
        freeHead = (freeHead + 1) % kSlots;
        --freeCount;
        return index;
    }
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed during exit
    return *t;
}

uint32_t numberOf(HANDLE h) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) - kTableHandleBase) / kStep);
}

Slot* slotOf(Table& t, uint32_t index) {
    Slot* chunk = t.chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + index % kChunkSlots : nullptr;
}

}  // namespace

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return INVALID_HANDLE_VALUE;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.freeCount == 0 && t.allocated < kSlots) {
        Slot* chunk = new Slot[kChunkSlots];  // never freed: readers may look into it at any time
        t.chunks[t.allocated / kChunkSlots].store(chunk, std::memory_order_release);
        for (uint32_t i = 0; i < kChunkSlots; ++i) t.pushFree(t.allocated + i);
        t.allocated += kChunkSlots;
    }
    if (t.freeCount == 0) return INVALID_HANDLE_VALUE;
    uint32_t index = t.popFree();
    Slot* slot = slotOf(t, index);
    uint32_t number = (slot->uses << kSlotBits) | index;
    slot->uses = (slot->uses + 1) % kGenerations;
    uintptr_t value = kTableHandleBase + kStep * number;
    slot->object = std::move(object);
    // Readers that counted themselves in meanwhile find no value and leave without the object;
    // those that find this one see the object stored before it.
    slot->word.fetch_add(static_cast<uint64_t>(value) << 32, std::memory_order_release);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE h, HandleObject::Kind kind) {
    if (!isTableHandle(h)) return nullptr;
    Slot* slot = slotOf(table(), numberOf(h) % kSlots);
    if (slot == nullptr) return nullptr;
    uint64_t seen = slot->word.fetch_add(1, std::memory_order_acquire);
    std::shared_ptr<HandleObject> object;
    if ((seen >> 32) == reinterpret_cast<uintptr_t>(h)) object = slot->object;
    slot->word.fetch_sub(1, std::memory_order_release);
    if (object && object->kind != kind) return nullptr;
    return object;
}

bool unregisterHandle(HANDLE h) {
    if (!isTableHandle(h)) return false;
    std::shared_ptr<HandleObject> object;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        uint32_t index = numberOf(h) % kSlots;
        Slot* slot = slotOf(t, index);
        if (slot == nullptr || (slot->word.load(std::memory_order_relaxed) >> 32) != reinterpret_cast<uintptr_t>(h))
            return false;
        slot->word.fetch_sub(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) << 32, std::memory_order_acq_rel);
        // A reader holds the slot for the few instructions of a copy; none that counts itself in
        // from now on finds the value.
        while ((slot->word.load(std::memory_order_acquire) & kReaderMask) != 0) std::this_thread::yield();
        object = std::move(slot->object);
        t.pushFree(index);
    }
    // Outside the lock: the object may do real work (a rollback) or register handles itself.
    object->onLastClose();
    return true;
}

bool isTableHandle(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return v >= kTableHandleBase && v < kTableHandleLimit && v % kStep == 0;
}

}  // namespace winapi
