#pragma once
// Fixed-size slots for the objects each connection holds for as long as it is open (the
// connection itself, its list entry, its pending wait), carved from chunks mapped from the system
// and unmapped as soon as the last slot of a chunk is given back. In the allocator's shared heap
// those objects sat between the event loop's per-descriptor records (which it keeps for reuse),
// so the pages of connections that had closed could never be handed back.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace zel::server {

class Slab {
public:
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    Slab() = default;
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    ~Slab() {
        while (chunks_ != nullptr) {
            Chunk* next = chunks_->next;
            ::munmap(chunks_, kChunkBytes);
            chunks_ = next;
        }
    }

    // A slot of `size` bytes, or nullptr when the slab holds another size (its first request
    // fixes it) or the system has no memory to map: the caller then uses the heap.
    void* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        if (slotSize_ == 0) {
            if (size == 0 || size > kChunkBytes / 8) {
                return nullptr;
            }
            slotSize_ = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
            requested_ = size;
        }
        if (size != requested_) {
            return nullptr;
        }
        Chunk* chunk = chunks_;
        while (chunk != nullptr && chunk->free == nullptr && chunk->bumped == slotsPerChunk()) {
            chunk = chunk->next;
        }
        if (chunk == nullptr) {
            chunk = mapChunk();
            if (chunk == nullptr) {
                return nullptr;
            }
        }
        ++chunk->used;
        if (chunk->free != nullptr) {
            FreeSlot* slot = chunk->free;
            chunk->free = slot->next;
            return slot;
        }
        return reinterpret_cast<char*>(chunk) + kHeaderBytes + slotSize_ * chunk->bumped++;
    }

    // Takes back a slot of take(size); false when `p` did not come from this slab.
    bool give(void* p, std::size_t size) {
        std::lock_guard lock(mutex_);
        if (slotSize_ == 0 || size != requested_ || !owns(p)) {
            return false;
        }
        auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) &
                                               ~(std::uintptr_t{kChunkBytes} - 1));
        auto* slot = static_cast<FreeSlot*>(p);
        slot->next = chunk->free;
        chunk->free = slot;
        if (--chunk->used == 0 && chunkCount_ > 1) {
            unlink(chunk);
            ::munmap(chunk, kChunkBytes);
            --chunkCount_;
        } else if (chunk != chunks_) {
            unlink(chunk);  // a chunk with room goes first, where take() looks first
            pushFront(chunk);
        }
        return true;
    }

    std::size_t chunks() const {
        std::lock_guard lock(mutex_);
        return chunkCount_;
    }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    struct Chunk {
        Chunk* next;
        Chunk* prev;
        FreeSlot* free;
        std::size_t used;
        std::size_t bumped;  // slots handed out at least once, from the start
    };
    static constexpr std::size_t kHeaderBytes =
        (sizeof(Chunk) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

    std::size_t slotsPerChunk() const { return (kChunkBytes - kHeaderBytes) / slotSize_; }

    bool owns(void* p) const {
        const auto base = reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kChunkBytes} - 1);
        for (Chunk* chunk = chunks_; chunk != nullptr; chunk = chunk->next) {
            if (reinterpret_cast<std::uintptr_t>(chunk) == base) {
                return true;
            }
        }
        return false;
    }

    // A chunk aligned to its size, so that a slot finds its chunk by masking its address.
    Chunk* mapChunk() {
        void* mapped = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const auto aligned = (start + kChunkBytes - 1) & ~(std::uintptr_t{kChunkBytes} - 1);
        if (aligned > start) {
            ::munmap(mapped, aligned - start);
        }
        if (const auto tail = start + 2 * kChunkBytes - (aligned + kChunkBytes); tail > 0) {
            ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), tail);
        }
        auto* chunk = new (reinterpret_cast<void*>(aligned)) Chunk{nullptr, nullptr, nullptr, 0, 0};
        pushFront(chunk);
        ++chunkCount_;
        return chunk;
    }

    void pushFront(Chunk* chunk) {
        chunk->prev = nullptr;
        chunk->next = chunks_;
        if (chunks_ != nullptr) {
            chunks_->prev = chunk;
        }
        chunks_ = chunk;
    }

    void unlink(Chunk* chunk) {
        (chunk->prev != nullptr ? chunk->prev->next : chunks_) = chunk->next;
        if (chunk->next != nullptr) {
            chunk->next->prev = chunk->prev;
        }
    }

    mutable std::mutex mutex_;
    std::size_t slotSize_ = 0;
    std::size_t requested_ = 0;
    Chunk* chunks_ = nullptr;
    std::size_t chunkCount_ = 0;
};

// An allocator over a Slab for one object at a time (a shared_ptr's block, a list's node, an
// operation of the event loop); anything else, and anything the slab declines, goes to the heap.
template <typename T>
class SlabAllocator {
public:
    using value_type = T;

    explicit SlabAllocator(Slab& slab) noexcept : slab_(&slab) {}
    template <typename U>
    SlabAllocator(const SlabAllocator<U>& other) noexcept : slab_(other.slab()) {}

    T* allocate(std::size_t n) {
        if (n == 1) {
            if (void* p = slab_->take(sizeof(T))) {
                return static_cast<T*>(p);
            }
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && slab_->give(p, sizeof(T))) {
            return;
        }
        ::operator delete(p);
    }

    Slab* slab() const noexcept { return slab_; }
    template <typename U>
    bool operator==(const SlabAllocator<U>& other) const noexcept {
        return slab_ == other.slab();
    }

private:
    Slab* slab_;
};

}  // namespace zel::server
