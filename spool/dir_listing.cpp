// Shared directory readings: one reading in flight per directory, joined
// only by callers that asked before it began.
#include "spool/dir_listing.h"

#include <dirent.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "core/xalloc.h"
#include "platform/owners.h"

namespace mavex::spool {

namespace {

// The sizes of a reading: the next one of the directory reserves them at
// once, so a reading of a crowded directory leaves no trail of outgrown
// buffers in the allocator of whichever session thread made it.
struct reading_sizes {
    size_t names = 0, text = 0, keyed = 0;
};

// One reading: its result reaches every caller that joined it through the
// future, so the callers woken at its end do not queue on listing_mutex.
struct reading {
    std::promise<std::shared_ptr<const dir_names>> result;
    std::shared_future<std::shared_ptr<const dir_names>> shared = result.get_future().share();
};

// The readings of one directory (under listing_mutex). While one runs,
// callers that ask join the next; the first of them (its leader) is handed
// the turn when the running one ends and reads for all of them.
struct listing_slot {
    bool running = false;                 // a reading is under way
    std::shared_ptr<reading> next;        // joined by callers that asked meanwhile
    std::shared_ptr<reading> handed;      // the next reading, when its leader may start
    std::condition_variable leader_turn;  // its leader waits here
    reading_sizes last;                   // of the last reading, kept for the next
};

// Innermost: nothing else is taken and nothing is logged under it.
std::mutex listing_mutex;
std::map<std::pair<std::string, name_key_fn>, listing_slot> listing_slots;

// The room a reading reserves for n items of `item` bytes, n taken from
// the last reading: a little more, as the directory may have grown since,
// up to a power of two and at least 2 KiB. The flags in an outbound come
// and go with its sessions, so it is a little larger or smaller at almost
// every reading, and buffers of the exact size came in a new size each time.
// A reading is freed by whichever caller lets go last, often not the session
// thread that made it; glibc keeps a freed chunk of up to about 1 KiB in the
// freeing thread's own cache, whatever heap it came from, and gives only
// larger ones back to their heap. So each session thread kept a chunk of
// every size it met and of the readings others made; over thousands of
// sessions those chunks scattered the threads' heaps and the daemon's
// memory crept up.
constexpr size_t min_room = 2048;

size_t room_for(size_t n, size_t item)
{
    const size_t room = n == 0 ? 0 : std::bit_ceil(n + n / 8);
    return std::max(room, min_room / item);
}

std::shared_ptr<const dir_names> read_names(const std::string& dir, name_key_fn key,
                                            const reading_sizes& last)
{
    auto out = std::make_shared<dir_names>();
    platform::dir_owner d(::opendir(dir.c_str()));
    if (!d) {
        out->error = errno;
        return out;
    }
    out->starts.reserve(room_for(last.names, sizeof out->starts[0]));
    out->text.reserve(room_for(last.text + 1, 1) - 1);  // and its NUL
    out->keyed.reserve(room_for(last.keyed, sizeof out->keyed[0]));
    while (const dirent* de = ::readdir(d.get())) {
        uint64_t k = 0;
        if (key(de->d_name, &k)) out->keyed.emplace_back(k, uint32_t(out->starts.size()));
        out->starts.push_back(uint32_t(out->text.size()));
        out->text.append(de->d_name).push_back('\0');
    }
    std::sort(out->keyed.begin(), out->keyed.end());
    return out;
}

// Smaller buffers are left to the allocator: a page each would cost more.
constexpr size_t own_pages_from = 64 * 1024;

}  // namespace

void* reading_pages_alloc(size_t bytes)
{
    return bytes < own_pages_from ? ::operator new(bytes) : core::pages_alloc(bytes);
}

void reading_pages_free(void* p, size_t bytes)
{
    if (bytes < own_pages_from)
        ::operator delete(p);
    else
        core::pages_free(p, bytes);
}

std::vector<uint32_t> dir_names::with_key(uint64_t k) const
{
    std::vector<uint32_t> out;
    auto it = std::lower_bound(keyed.begin(), keyed.end(), std::make_pair(k, uint32_t(0)));
    for (; it != keyed.end() && it->first == k; ++it) out.push_back(it->second);
    return out;
}

std::shared_ptr<const dir_names> dir_listing_read(const std::string& dir, name_key_fn key)
{
    std::unique_lock<std::mutex> lock(listing_mutex);
    listing_slot& slot = listing_slots[std::make_pair(dir, key)];
    std::shared_ptr<reading> mine;
    if (!slot.running) {
        slot.running = true;
        mine = std::make_shared<reading>();
    } else if (slot.next) {
        // A reading that began before this call may have missed a name made
        // just before it; only the next one stands in for our own.
        std::shared_future<std::shared_ptr<const dir_names>> joined = slot.next->shared;
        lock.unlock();
        return joined.get();
    } else {
        mine = slot.next = std::make_shared<reading>();
        slot.leader_turn.wait(lock, [&] { return slot.handed == mine; });
        slot.handed.reset();
    }
    const reading_sizes last = slot.last;
    lock.unlock();
    std::shared_ptr<const dir_names> names = read_names(dir, key, last);
    lock.lock();
    slot.last = {names->starts.size(), names->text.size(), names->keyed.size()};
    if (slot.next) {
        slot.handed = std::move(slot.next);
        slot.leader_turn.notify_all();  // a new leader may wait beside it
    } else {
        slot.running = false;
    }
    lock.unlock();
    mine->result.set_value(names);
    return names;
}

}  // namespace mavex::spool
