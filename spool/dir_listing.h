// dir_listing: one shared reading of an outbound directory for the scans
// of single addresses.
//
// dir_listing_read returns the names of a directory in the order readdir
// gave them, from a reading that began after the call did: it finds every
// name that existed from the call until the reading ended, as a reading of
// the caller's own would. Callers that ask for the same directory while a
// reading runs wait for it and share the next one, so many sessions that
// scan one crowded outbound at once do not each read all of it. With the
// names comes an index: `key` turns a name into a key (false: the name has
// none and is left out), and with_key lists the names of one key in
// readdir order. The result is shared and read-only; error holds the errno of a
// failed opendir (then there are no names). Once the last caller of a
// directory has its result only the sizes of that reading are kept, to
// size the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mavex::spool {

using name_key_fn = bool (*)(const char* name, uint64_t* key);

// The large buffers of a reading come from the system and go back to it as
// the last caller lets go: kept in the allocator of whichever session
// thread made or freed them, they would stay resident there.
void* reading_pages_alloc(size_t bytes);
void reading_pages_free(void* p, size_t bytes);

template <typename T>
struct reading_allocator {
    using value_type = T;
    reading_allocator() = default;
    template <typename U>
    reading_allocator(const reading_allocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(reading_pages_alloc(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { reading_pages_free(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const reading_allocator<U>&) const
    {
        return true;
    }
};

// The names sit end to end, each ended by a NUL, so a crowded directory
// costs a few allocations per reading, not a few per name.
struct dir_names {
    int error = 0;
    std::basic_string<char, std::char_traits<char>, reading_allocator<char>> text;
    std::vector<uint32_t, reading_allocator<uint32_t>> starts;  // where each name begins in text
    // (key, name number), sorted
    std::vector<std::pair<uint64_t, uint32_t>, reading_allocator<std::pair<uint64_t, uint32_t>>> keyed;

    size_t size() const { return starts.size(); }
    const char* name(size_t i) const { return text.data() + starts[i]; }
    // The numbers of the names with key k, ascending (readdir order).
    std::vector<uint32_t> with_key(uint64_t k) const;
};

std::shared_ptr<const dir_names> dir_listing_read(const std::string& dir, name_key_fn key);

}  // namespace mavex::spool
