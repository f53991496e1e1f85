// Write locks, name reservations and directory pins between the transactions of this process.
// No waiting: a request that meets another live transaction's lock fails at once.
#include "engine.h"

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

void releaseLocked(Engine& e, Transaction* tx) {
    auto h = e.held.find(tx);
    if (h == e.held.end()) return;
    for (const std::string& key : h->second) {
        auto it = e.locks.find(key);
        if (it != e.locks.end() && it->second.owner == tx) e.locks.erase(it);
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
    if (other->st.load() != TxState::Active || !other->expired()) return false;
    TxState expect = TxState::Active;
    other->st.compare_exchange_strong(expect, TxState::RolledBack);
    releaseLocked(e, other);
    return true;
}

}  // namespace

Status acquire(Transaction& tx, const std::string& path, LockKind kind, bool renamesDirectory) {
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.mu);
    if (tx.st.load() != TxState::Active) return {Error::NotActive, 0};

    auto it = e.locks.find(path);
    if (it != e.locks.end() && it->second.owner != &tx && !lapsed(e, it->second.owner)) {
        return {it->second.kind == LockKind::Write ? Error::Locked : Error::NameReserved, 0};
    }
    // A directory that another transaction renamed or removed reserves everything below it.
    Status blocked;
    forAncestors(path, [&](const std::string& dir) {
        if (!blocked.ok()) return;
        auto a = e.locks.find(dir);
        if (a != e.locks.end() && a->second.owner != &tx && a->second.kind == LockKind::Name &&
            !lapsed(e, a->second.owner))
            blocked = {Error::NameReserved, 0};
    });
    if (!blocked.ok()) return blocked;
    if (renamesDirectory) {
        auto p = e.pins.find(path);
        if (p != e.pins.end()) {
            std::vector<Transaction*> others;
            for (auto& [holder, count] : p->second)
                if (holder != &tx) others.push_back(holder);
            for (Transaction* other : others)
                if (!lapsed(e, other)) return {Error::Pinned, 0};
        }
    }

    it = e.locks.find(path);
    if (it != e.locks.end() && it->second.owner == &tx) {
        if (kind == LockKind::Name) it->second.kind = LockKind::Name;
        return {};
    }
    e.locks[path] = {&tx, kind};
    e.held[&tx].push_back(path);
    forAncestors(path, [&](const std::string& dir) { ++e.pins[dir][&tx]; });
    return {};
}

void releaseLocks(Transaction& tx) {
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.mu);
    releaseLocked(e, &tx);
}

}  // namespace txfs
