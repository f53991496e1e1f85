// Descriptors handed out by open(): which transaction and entry each belongs to, so that times
// read and set through a descriptor follow that transaction's view, and so that one given back for
// a staged file is kept for its commit. The JDK closes descriptors itself and numbers are reused,
// so every entry is checked against the descriptor's identity.
#include "descriptors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "metadata.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {

namespace {

struct Entry {
    std::weak_ptr<Transaction> tx;
    Transaction* raw = nullptr;
    std::string physical;
    bool own = false;
    bool written = false;
    uint64_t dev = 0, ino = 0;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<int, Entry> byFd;  // one slot per descriptor number: bounded, no leak
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The live entry for fd, if the descriptor still is the one registered.
bool find(int fd, const struct stat& st, Entry& out) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.byFd.find(fd);
    if (it == reg.byFd.end()) return false;
    if (it->second.dev != static_cast<uint64_t>(st.st_dev) || it->second.ino != static_cast<uint64_t>(st.st_ino)) {
        reg.byFd.erase(it);  // a reused number
        return false;
    }
    out = it->second;
    return true;
}

}  // namespace

void registerDescriptor(int fd, const std::shared_ptr<Transaction>& tx, const std::string& physical, bool own,
                        const Identity* known, bool written) {
    Entry e;
    if (known) {
        e.dev = known->dev;
        e.ino = known->ino;
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0) return;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
    }
    e.tx = tx;
    e.raw = tx.get();
    e.physical = physical;
    e.own = own;
    e.written = written;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.byFd[fd] = std::move(e);
}

void forgetDescriptors(Transaction* tx) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto it = reg.byFd.begin(); it != reg.byFd.end();) {
        if (it->second.raw == tx)
            it = reg.byFd.erase(it);
        else
            ++it;
    }
}

int closeDescriptor(int fd) {
    Entry e;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.byFd.find(fd);
        if (it != reg.byFd.end()) e = it->second;
    }
    if (e.written)
        if (std::shared_ptr<Transaction> tx = e.tx.lock()) {
            std::lock_guard<std::mutex> lock(tx->mutex);
            if (tx->state.load() == TxState::Active && keepWritten(*tx, e.physical, fd)) {
                // The number is the engine's now: nothing the program opens can reuse it meanwhile.
                Registry& reg = registry();
                std::lock_guard<std::mutex> registered(reg.mutex);
                reg.byFd.erase(fd);
                return 0;
            }
        }
    return ::close(fd);
}

Status descriptorInfo(int fd, Info& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sysError(errno);
    out = Info{};
    fillInfo(st, out);
    Entry e;
    if (!find(fd, st, e) || e.own) return {};
    std::shared_ptr<Transaction> tx = e.tx.lock();
    if (!tx) return {};
    std::lock_guard<std::mutex> lock(tx->mutex);
    if (tx->state.load() != TxState::Active) return {};
    auto m = tx->meta.find(e.physical);
    if (m != tx->meta.end()) m->second.applyTo(out);
    return {};
}

Status setDescriptorModifiedTime(int fd, const struct timespec& mtime) {
    struct stat st;
    if (fstat(fd, &st) != 0) return sysError(errno);
    Entry e;
    if (find(fd, st, e)) {
        std::shared_ptr<Transaction> tx = e.tx.lock();
        if (!tx) return {Error::NotActive, 0};
        std::lock_guard<std::mutex> lock(tx->mutex);
        if (Status s = checkActive(*tx); !s.ok()) return s;
        Resolved r;
        r.exists = true;
        r.physical = e.physical;
        r.own = e.own;
        r.st = st;
        return setResolvedModifiedTimeInTx(*tx, r, mtime);
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = mtime;
    if (futimens(fd, times) != 0) return sysError(errno);
    return {};
}

}  // namespace txfs
