// Write locks, name reservations and directory pins between the transactions of all processes of
// the user. The tables here arbitrate it between the transactions of this process; each lock is also
// held in slots of the journal's lock table, which arbitrates it with the other processes and whose
// slots are dead once their process is. No waiting: a request that meets another live
// transaction's lock fails at once.
#include "locks.h"

#include <cerrno>

#include "engine.h"
#include "invariants.h"
#include "shared.h"
#include "transaction.h"

namespace txfs {
namespace {

// Calls f for each proper ancestor of a committed path, nearest first ("/" excluded).
template <typename F>
void forAncestors(const std::string& path, F f) {
    size_t end = path.rfind('/');
    while (end != std::string::npos && end > 0) {
        f(path.substr(0, end));
        end = path.rfind('/', end - 1);
    }
}

// Slots of the lock file: the entry itself (held for any lock), its name (held for a name
// reservation, so that others can tell the two apart) and its pin (shared, held while a lock
// below the directory is).
off_t entrySlot(const std::string& key) { return lockSlot('E', key); }
off_t nameSlot(const std::string& key) { return lockSlot('N', key); }
off_t pinSlot(const std::string& dir) { return lockSlot('P', dir); }

// The process holds each slot once however many of its transactions need it.
SlotTake hold(Engine& e, off_t slot, bool exclusive) {
    int& n = e.slots[slot];
    if (n == 0) {
        if (SlotTake t = takeSlot(slot, exclusive); t != SlotTake::Taken) {
            e.slots.erase(slot);
            return t;
        }
    }
    ++n;
    return SlotTake::Taken;
}

// A slot that another transaction holds, or that the lock table has no room for (ENOLCK, said as
// a lack of resources rather than as a conflict).
Status refused(SlotTake t, Error held, const std::string& about) {
    return (t == SlotTake::Full ? Status{Error::Io, ENOLCK} : Status{held, 0}).about(about);
}

void unhold(Engine& e, off_t slot) {
    auto it = e.slots.find(slot);
    if (it == e.slots.end()) return;
    if (--it->second <= 0) {
        dropSlot(slot);
        e.slots.erase(it);
    }
}

void unholdKey(Engine& e, const std::string& key, LockKind kind) {
    unhold(e, entrySlot(key));
    if (kind == LockKind::Name) unhold(e, nameSlot(key));
    forAncestors(key, [&](const std::string& dir) { unhold(e, pinSlot(dir)); });
}

// Takes the kernel side of a new lock, or says which lock of another process stands in the way
// (naming the entry or the folder it is on). Pins go first and the look for others' reservations
// above comes after, while a directory's renamer reserves first and looks for pins after: of two
// that cross, at least one sees the other.
Status holdKey(Engine& e, const std::string& key, LockKind kind, bool renamesDirectory) {
    std::vector<off_t> pinned;
    auto undo = [&] {
        for (off_t p : pinned) unhold(e, p);
    };
    std::string unpinned;  // the folder whose pin could not be had
    SlotTake t = SlotTake::Taken;
    forAncestors(key, [&](const std::string& dir) {
        if (!unpinned.empty()) return;
        off_t p = pinSlot(dir);
        if ((t = hold(e, p, false)) == SlotTake::Taken)
            pinned.push_back(p);
        else
            unpinned = dir;
    });
    if (!unpinned.empty()) return undo(), refused(t, Error::Locked, unpinned);
    if (kind == LockKind::Name && (t = hold(e, nameSlot(key), true)) != SlotTake::Taken)
        return undo(), refused(t, Error::NameReserved, key);
    if ((t = hold(e, entrySlot(key), true)) != SlotTake::Taken) {
        bool named = t == SlotTake::Held && slotHeldElsewhere(nameSlot(key));
        if (kind == LockKind::Name) unhold(e, nameSlot(key));
        return undo(), refused(t, named ? Error::NameReserved : Error::Locked, key);
    }
    Status blocked;
    forAncestors(key, [&](const std::string& dir) {
        if (blocked.ok() && slotHeldElsewhere(nameSlot(dir))) blocked = Status{Error::NameReserved, 0}.about(dir);
    });
    if (blocked.ok() && renamesDirectory && slotHeldElsewhere(pinSlot(key)))
        blocked = Status{Error::Pinned, 0}.about(key);
    if (!blocked.ok()) {
        unhold(e, entrySlot(key));
        if (kind == LockKind::Name) unhold(e, nameSlot(key));
        undo();
    }
    return blocked;
}

void releaseUnderEngineMutex(Engine& e, Transaction* tx) {
    TXFS_ASSERT(heldHere(e.mutex));
    auto h = e.held.find(tx);
    if (h == e.held.end()) return;
    for (const std::string& key : h->second) {
        auto it = e.locks.find(key);
        if (it != e.locks.end() && it->second.owner == tx) {
            unholdKey(e, key, it->second.kind);
            e.locks.erase(it);
        }
        forAncestors(key, [&](const std::string& dir) {
            auto p = e.pins.find(dir);
            if (p == e.pins.end()) return;
            auto c = p->second.find(tx);
            if (c != p->second.end() && --c->second <= 0) p->second.erase(c);
            if (p->second.empty()) e.pins.erase(p);
        });
    }
    e.held.erase(h);
}

// A holder past its deadline loses its locks to whoever meets them; its own next call, or the
// close of its handle, discards its staging.
bool lapsed(Engine& e, Transaction* other) {
    if (other->state.load() != TxState::Active || !other->expired()) return false;
    TxState expect = TxState::Active;
    other->state.compare_exchange_strong(expect, TxState::RolledBack);
    releaseUnderEngineMutex(e, other);
    return true;
}

}  // namespace

Status acquire(Transaction& tx, const std::string& path, LockKind kind, bool renamesDirectory) {
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    if (tx.state.load() != TxState::Active) return {Error::NotActive, 0};

    auto it = e.locks.find(path);
    if (it != e.locks.end() && it->second.owner != &tx && !lapsed(e, it->second.owner)) {
        return Status{it->second.kind == LockKind::Write ? Error::Locked : Error::NameReserved, 0}.about(path);
    }
    // A directory that another transaction renamed or removed reserves everything below it.
    Status blocked;
    forAncestors(path, [&](const std::string& dir) {
        if (!blocked.ok()) return;
        auto a = e.locks.find(dir);
        if (a != e.locks.end() && a->second.owner != &tx && a->second.kind == LockKind::Name &&
            !lapsed(e, a->second.owner))
            blocked = Status{Error::NameReserved, 0}.about(dir);
    });
    if (!blocked.ok()) return blocked;
    if (renamesDirectory) {
        auto p = e.pins.find(path);
        if (p != e.pins.end()) {
            std::vector<Transaction*> others;
            for (auto& [holder, count] : p->second)
                if (holder != &tx) others.push_back(holder);
            for (Transaction* other : others)
                if (!lapsed(e, other)) return Status{Error::Pinned, 0}.about(path);
        }
    }

    it = e.locks.find(path);
    if (it != e.locks.end() && it->second.owner == &tx) {
        if (kind == LockKind::Name && it->second.kind != LockKind::Name) {
            if (SlotTake t = hold(e, nameSlot(path), true); t != SlotTake::Taken)
                return refused(t, Error::NameReserved, path);
            it->second.kind = LockKind::Name;
        }
        return {};
    }
    if (Status s = holdKey(e, path, kind, renamesDirectory); !s.ok()) return s;
    e.locks[path] = {&tx, kind};
    e.held[&tx].push_back(path);
    forAncestors(path, [&](const std::string& dir) { ++e.pins[dir][&tx]; });
    return {};
}

void releaseLocks(Transaction& tx) {
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    releaseUnderEngineMutex(e, &tx);
}

}  // namespace txfs
