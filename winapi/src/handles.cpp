// The handle table: transactions and directory searches under small, 32-bit handle values that
// never collide with a file descriptor.
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace winapi {
namespace {

// Values stay below 2^31 so that a handle carried as a signed 32-bit quantity and widened again
// comes back unchanged.
constexpr uintptr_t kTableHandleLimit = 0x80000000u;
constexpr uintptr_t kStep = 4;

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    // Values are handed out in rising order and only reused after wrapping, so a stale handle
    // does not silently name a newer object soon after its own was closed.
    uintptr_t next = kTableHandleBase;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed during exit
    return *t;
}

}  // namespace

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return INVALID_HANDLE_VALUE;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    constexpr size_t kCapacity = (kTableHandleLimit - kTableHandleBase) / kStep;
    if (t.objects.size() >= kCapacity) return INVALID_HANDLE_VALUE;
    uintptr_t value = t.next;
    while (t.objects.count(value) != 0) {
        value += kStep;
        if (value >= kTableHandleLimit) value = kTableHandleBase;
    }
    t.next = value + kStep >= kTableHandleLimit ? kTableHandleBase : value + kStep;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE h, HandleObject::Kind kind) {
    if (!isTableHandle(h)) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

bool unregisterHandle(HANDLE h) {
    if (!isTableHandle(h)) return false;
    std::shared_ptr<HandleObject> object;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) return false;
        object = std::move(it->second);
        t.objects.erase(it);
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
