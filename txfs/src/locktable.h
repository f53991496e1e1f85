// The lock table that the processes of one user share: a mapped file in the journal folder whose
// slots say which process holds which lock, changed one word at a time with atomic operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace txfs {

// The layout, written down once (docs/locks.md has it for people):
//   page 0      header: one word, magic << 32 | version << 16 | log2 of the bucket count
//   pages 1-4   the generation of each of kProcesses process places, a 32-bit word each; the byte
//               of a place's word carries the OFD lock of the live process in it
//   then        buckets of kBucketSlots 64-bit slots; 0 is a free slot, else a holder:
//               tag (29 bits) | generation (22) | place (12) | exclusive (1)
// A key lives only in its own bucket, so every look costs one bucket, however many are held.
class LockTable {
  public:
    static constexpr uint32_t kMagic = 0x564c4b54;  // "VLKT"
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kProcesses = 4096;
    static constexpr uint32_t kBucketSlots = 64;
    static constexpr uint32_t kLog2Buckets = 15;  // 2^21 slots: room for a million holds

    enum class Take { Taken, Held, Full };

    // Opens the table at `path` (making it when missing) and takes a process place in it; null,
    // with `problem` saying why, when it cannot be shared.
    static std::unique_ptr<LockTable> open(const std::string& path, std::string& problem,
                                           uint32_t log2Buckets = kLog2Buckets);
    ~LockTable();
    LockTable(const LockTable&) = delete;
    LockTable& operator=(const LockTable&) = delete;

    // A key is any 64-bit hash. Shared holds go together, an exclusive one goes alone; a hold of
    // another live process that stands in the way makes it Held at once, never a wait. Of two
    // processes that race for one key, at most one has it (and in a close race, neither).
    Take take(uint64_t key, bool exclusive);
    void drop(uint64_t key);
    // Whether another live process holds the key, shared or exclusive.
    bool heldElsewhere(uint64_t key);

    uint32_t place() const { return place_; }
    uint32_t generation() const { return generation_; }
    // Whether the process that took `place` at `generation` still lives: what a name that carries
    // both says of its maker (the staged names, stagefile.cpp).
    bool placeAlive(uint32_t place, uint32_t generation) const;

  private:
    LockTable() = default;
    uint64_t* bucket(uint64_t key) const;
    uint64_t mine(uint64_t key, bool exclusive) const;
    bool ownedByMe(uint64_t word) const;
    bool alive(uint64_t word) const;
    bool takePlace(std::string& problem);

    int fd_ = -1;       // holds this process's place lock
    int probeFd_ = -1;  // a second description, from which others' place locks can be seen
    void* map_ = nullptr;
    size_t size_ = 0;
    uint32_t log2Buckets_ = 0;
    uint32_t* generations_ = nullptr;
    uint64_t* slots_ = nullptr;
    uint32_t place_ = 0;
    uint32_t generation_ = 0;  // the low 22 bits, as in a slot
};

// The process's table, opened by startLockTable; none when the engine serves this process alone.
LockTable* lockTable();
// Opens the table of the journal folder and fences off processes that still lock with kernel
// locks on the journal's lock file; what stands in the way, empty on success.
std::string startLockTable(const std::string& journal);

}  // namespace txfs
