/*
 * Keeps bindings in a hash table split into shards, each with its own mutex, bucket array and
 * chains of nodes. A key's hash picks the shard by its low bits and the bucket by the bits above,
 * so find, set and erase lock a single shard. The shards share one atomic count, which makeRoom
 * raises before an entry is added and which holds the whole cache to its capacity. Bucket arrays
 * are made on a shard's first insert and double as it fills; clear returns a shard to the state
 * without buckets.
 */
#include "server/store/BindingCache.h"

#include <cstring>
#include <functional>
#include <new>

namespace zel::server {

// One entry in one allocation: the header, then the key, the phone and the secret's bytes.
struct BindingCache::Node {
    Node* next;
    std::size_t hash;
    std::uint16_t keySize;
    std::uint16_t phoneSize;
    std::uint16_t secretSize;

    // The texts start right behind the header and adjoin without terminators, so only the three
    // sizes mark where each ends.
    char* text() { return reinterpret_cast<char*>(this + 1); }
    std::string_view key() { return {text(), keySize}; }
    std::string_view phone() { return {text() + keySize, phoneSize}; }
    std::string_view secret() { return {text() + keySize + phoneSize, secretSize}; }

    std::size_t allocated() const {
        // glibc's malloc: the size asked for, plus its one word, in steps of 16 bytes.
        const std::size_t asked = sizeof(Node) + keySize + phoneSize + secretSize;
        // With a 24-byte header and 82 bytes of text, 106 are asked for: (106 + 8 + 15) / 16 * 16
        // = 128.
        return (asked + sizeof(std::size_t) + 15) / 16 * 16;
    }

    // The sizes are narrowed to 16 bits, so the caller must bound the texts first; set does so
    // with kMaxText. The new node is linked to nothing and belongs to the caller.
    static Node* make(std::size_t hash, std::string_view key, std::string_view phone,
                      std::string_view secret) {
        void* memory = ::operator new(sizeof(Node) + key.size() + phone.size() + secret.size());
        Node* node = new (memory) Node{nullptr, hash, static_cast<std::uint16_t>(key.size()),
                                       static_cast<std::uint16_t>(phone.size()),
                                       static_cast<std::uint16_t>(secret.size())};
        std::memcpy(node->text(), key.data(), key.size());
        std::memcpy(node->text() + key.size(), phone.data(), phone.size());
        std::memcpy(node->text() + key.size() + phone.size(), secret.data(), secret.size());
        return node;
    }

    // Undoes make, which took raw memory and built the node in place. The node must be unlinked
    // and its allocated() size read before this.
    static void drop(Node* node) {
        node->~Node();
        ::operator delete(node);
    }
};

namespace {

constexpr std::size_t kMaxShards = 64;
constexpr std::size_t kPerShard = 256;
constexpr std::size_t kFirstBuckets = 16;
// Longer texts are never kept (a phone text is at most 64 bytes, a sealed secret about 60).
constexpr std::size_t kMaxText = 4096;

std::size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

}  // namespace

BindingCache::BindingCache(std::size_t capacity) : capacity_(capacity) {
    // Shards of a few hundred entries or more: a full cache replaces within the shard a new key
    // falls in, which then always holds some.
    while (shardCount_ * 2 <= kMaxShards && shardCount_ * 2 * kPerShard <= capacity_) {
        // Doubling keeps the count a power of two, which shardOf's mask needs. A capacity of 512
        // gives 2 shards, since 4 would need 1024; from 16384 on there are 64.
        shardCount_ *= 2;
    }
    shards_ = std::make_unique<Shard[]>(shardCount_);
}

BindingCache::~BindingCache() {
    // The buckets hold raw pointers, so destroying the vectors alone would leak the nodes.
    clear();
}

std::optional<CachedBinding> BindingCache::find(std::string_view key) const {
    if (!enabled()) {
        return std::nullopt;
    }
    const std::size_t hash = hashOf(key);
    Shard& shard = shardOf(hash);
    // Held until the result's strings are copied, as another thread could otherwise free the node
    // meanwhile.
    std::lock_guard lock(shard.mutex);
    if (shard.buckets.empty()) {
        return std::nullopt;
    }
    // The shard takes the hash's low bits; the bucket the bits above them.
    for (Node* node = shard.buckets[(hash / shardCount_) & (shard.buckets.size() - 1)];
         node != nullptr; node = node->next) {
        // Comparing the stored hashes first spares most text comparisons; the key still decides,
        // as two keys may share a hash.
        if (node->hash == hash && node->key() == key) {
            return CachedBinding{std::string(node->phone()), std::string(key),
                                 std::string(node->secret())};
        }
    }
    return std::nullopt;
}

void BindingCache::put(std::string_view key, std::string_view phone, std::string_view secret) {
    set(key, phone, secret, true);
}

void BindingCache::putIfAbsent(std::string_view key, std::string_view phone,
                               std::string_view secret) {
    set(key, phone, secret, false);
}

void BindingCache::set(std::string_view key, std::string_view phone, std::string_view secret,
                       bool replace) {
    if (!enabled() || key.empty() || key.size() > kMaxText || phone.size() > kMaxText ||
        secret.size() > kMaxText) {
        return;
    }
    const std::size_t hash = hashOf(key);
    Shard& shard = shardOf(hash);
    std::lock_guard lock(shard.mutex);
    if (shard.buckets.empty()) {
        shard.buckets.assign(kFirstBuckets, nullptr);
    }
    // With 64 shards and 16 buckets, hash 1000 falls in shard 1000 & 63 = 40 and bucket (1000 /
    // 64) & 15 = 15. The link points at the pointer to the node, so a replacement needs no special
    // case for the head of a chain.
    Node** link = &shard.buckets[(hash / shardCount_) & (shard.buckets.size() - 1)];
    for (; *link != nullptr; link = &(*link)->next) {
        Node* node = *link;
        if (node->hash != hash || node->key() != key) {
            continue;
        }
        if (!replace || (node->phone() == phone && node->secret() == secret)) {
            return;
        }
        // The replacement is built before the old node is touched, so a failed allocation leaves
        // the entry as it was. The entry counts stay the same; only the bytes change.
        Node* fresh = Node::make(hash, key, phone, secret);
        fresh->next = node->next;
        *link = fresh;
        shard.bytes += fresh->allocated();
        shard.bytes -= node->allocated();
        Node::drop(node);
        return;
    }
    // From here the key is known to be new. On true, its place in size_ is already taken, so only
    // the shard's own size is raised below.
    if (!makeRoom(shard)) {
        return;
    }
    // Keeps the average chain at one node or less: the insert that finds 16 entries in 16 buckets
    // doubles them to 32.
    if (shard.size >= shard.buckets.size()) {
        grow(shard);
    }
    Node* fresh = Node::make(hash, key, phone, secret);
    // The bucket is looked up again because grow may have replaced the array that link pointed
    // into.
    Node*& head = shard.buckets[(hash / shardCount_) & (shard.buckets.size() - 1)];
    fresh->next = head;
    head = fresh;
    ++shard.size;
    shard.bytes += fresh->allocated();
}

void BindingCache::erase(std::string_view key) {
    if (!enabled()) {
        return;
    }
    const std::size_t hash = hashOf(key);
    Shard& shard = shardOf(hash);
    std::lock_guard lock(shard.mutex);
    if (shard.buckets.empty()) {
        return;
    }
    for (Node** link = &shard.buckets[(hash / shardCount_) & (shard.buckets.size() - 1)];
         *link != nullptr; link = &(*link)->next) {
        Node* node = *link;
        if (node->hash == hash && node->key() == key) {
            *link = node->next;
            --shard.size;
            size_.fetch_sub(1);
            shard.bytes -= node->allocated();
            Node::drop(node);
            return;
        }
    }
}

// Locks one shard at a time, so entries added meanwhile to a shard already emptied remain.
void BindingCache::clear() {
    for (std::size_t i = 0; i < shardCount_; ++i) {
        Shard& shard = shards_[i];
        std::lock_guard lock(shard.mutex);
        for (Node*& head : shard.buckets) {
            while (head != nullptr) {
                Node* next = head->next;
                Node::drop(head);
                head = next;
            }
        }
        // An empty bucket array is what find, set and erase test for before they index into it.
        shard.buckets.clear();
        shard.buckets.shrink_to_fit();
        size_.fetch_sub(shard.size);
        shard.size = 0;
        shard.bytes = 0;
    }
}

std::size_t BindingCache::size() const {
    // Read without a lock, so it may briefly include a place that makeRoom has taken but not yet
    // settled.
    return size_.load();
}

std::size_t BindingCache::bytes() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shardCount_; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        // Shards are read one after another, so under concurrent writes the sum is of no single
        // moment.
        total += shards_[i].bytes + shards_[i].buckets.capacity() * sizeof(Node*);
    }
    return total;
}

// Relinks the nodes without allocating new ones, using their stored hashes. With one more bit in
// the mask, a node whose upper hash bits are 20 moves from bucket 4 of 16 to bucket 20 of 32. The
// caller holds the shard's lock.
void BindingCache::grow(Shard& shard) const {
    std::vector<Node*> buckets(shard.buckets.size() * 2, nullptr);
    for (Node* head : shard.buckets) {
        while (head != nullptr) {
            Node* next = head->next;
            Node*& into = buckets[(head->hash / shardCount_) & (buckets.size() - 1)];
            head->next = into;
            into = head;
            head = next;
        }
    }
    shard.buckets.swap(buckets);
}

// Called with the shard's lock held, and searches only that shard, so no second lock is ever
// taken. At capacity 1000 with 1000 entries, the count goes to 1001 and the eviction brings it
// back to 1000, the new entry included.
bool BindingCache::makeRoom(Shard& shard) {
    // The bound is the whole cache's: the count is taken first, so that threads adding at once
    // never pass it together.
    if (size_.fetch_add(1) < capacity_) {
        return true;
    }
    const std::size_t count = shard.buckets.size();
    for (std::size_t n = 0; n < count; ++n) {
        // The mask also brings evictFrom back into range after clear has led to a smaller array:
        // 20 becomes bucket 4 of 16.
        Node*& head = shard.buckets[(shard.evictFrom + n) & (count - 1)];
        if (head != nullptr) {
            Node* node = head;
            head = node->next;
            --shard.size;
            size_.fetch_sub(1);
            shard.bytes -= node->allocated();
            Node::drop(node);
            // The next search starts one bucket further on, so evictions move round the shard
            // instead of draining one chain.
            shard.evictFrom = (shard.evictFrom + n + 1) & (count - 1);
            return true;
        }
    }
    // The shard had nothing to evict, so the place is given back and set drops the new entry.
    size_.fetch_sub(1);
    return false;
}

}  // namespace zel::server
