#pragma once
// The bindings a PostgreSQL store keeps in its process: phone key -> the bound phone's exact
// text and its sealed secret, what a verification reads that does not change from one
// verification to the next. Never the last step or the lockout, which only the database holds.
// Nothing here is trusted: every statement that acts on an entry checks it against the rows
// (see PgPipeline::verifyCached), so an entry that is out of date costs a round trip, never an
// answer.
//
// At most `capacity` entries (0: none is kept); past it a new entry replaces an arbitrary one.
// Safe to use from any thread: the keys are spread over shards, each with its own lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/Store.h"

namespace zel::server {

class BindingCache {
public:
    explicit BindingCache(std::size_t capacity);
    ~BindingCache();
    BindingCache(const BindingCache&) = delete;
    BindingCache& operator=(const BindingCache&) = delete;

    bool enabled() const { return capacity_ > 0; }
    std::size_t capacity() const { return capacity_; }

    std::optional<CachedBinding> find(std::string_view key) const;
    // Sets the entry of `key`, replacing what it held.
    void put(std::string_view key, std::string_view phone, std::string_view secret);
    // Sets it only when the key has none (the start's fill, which must not undo what a request
    // of this process wrote since the fill's read began).
    void putIfAbsent(std::string_view key, std::string_view phone, std::string_view secret);
    void erase(std::string_view key);
    void clear();

    std::size_t size() const;
    // The memory the entries take: the nodes as allocated (with the allocator's own word, in its
    // steps of 16 bytes) and the bucket arrays.
    std::size_t bytes() const;

private:
    struct Node;
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        std::vector<Node*> buckets;
        std::size_t size = 0;
        std::size_t bytes = 0;
        std::size_t evictFrom = 0;  // where the next search for an entry to replace starts
    };

    Shard& shardOf(std::size_t hash) const { return shards_[hash & (shardCount_ - 1)]; }
    void set(std::string_view key, std::string_view phone, std::string_view secret, bool replace);
    void grow(Shard& shard) const;
    // Makes room for one entry in `shard`: false when the cache is full and the shard has none
    // to give up.
    bool makeRoom(Shard& shard);

    const std::size_t capacity_;
    std::size_t shardCount_ = 1;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<std::size_t> size_{0};  // of every shard
};

}  // namespace zel::server
