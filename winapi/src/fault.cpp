// Test-only fault injection: arm a failure for the n-th call of a named function of this layer.
// Compiled to nothing in the shipped library, so it carries no table and no exported symbols.
#ifdef VELLIS_FAULT_INJECTION

#include "winapi/fault.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

struct Armed {
    std::string function;
    DWORD code;
    unsigned skip;
};

std::mutex faultMutex;
std::vector<Armed> armedFaults;
// Lets every unarmed call skip the lock.
std::atomic<bool> anyArmed{false};

}  // namespace

extern "C" void VellisArmFault(const char* function, DWORD code, unsigned skip) {
    if (function == nullptr) return;
    std::lock_guard<std::mutex> lock(faultMutex);
    armedFaults.push_back({function, code, skip});
    anyArmed.store(true, std::memory_order_release);
}

extern "C" void VellisClearFaults(void) {
    std::lock_guard<std::mutex> lock(faultMutex);
    armedFaults.clear();
    anyArmed.store(false, std::memory_order_release);
}

namespace winapi {

bool injectedFault(const char* function) {
    if (!anyArmed.load(std::memory_order_acquire) || function == nullptr) return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    // Every call counts for every fault armed on the function; the oldest due one fires.
    auto due = armedFaults.end();
    for (auto it = armedFaults.begin(); it != armedFaults.end(); ++it) {
        if (it->function != function) continue;
        if (it->skip > 0) {
            --it->skip;
        } else if (due == armedFaults.end()) {
            due = it;
        }
    }
    if (due == armedFaults.end()) return false;
    DWORD code = due->code;
    armedFaults.erase(due);
    anyArmed.store(!armedFaults.empty(), std::memory_order_release);
    SetLastError(code);
    return true;
}

}  // namespace winapi

#endif  // VELLIS_FAULT_INJECTION
