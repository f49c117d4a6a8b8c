// The installed options record. Readers load one pointer; every record ever
// installed is kept in a list that is never destroyed, so a reference handed
// out by opts() stays valid for the rest of the process.
#include "core/options.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace mavex::core {
namespace {

const options& defaults()
{
    static const options* const record = new options;
    return *record;
}

std::atomic<const options*> current{nullptr};

// Installs happen at start-up (and in tests); the lock only keeps two
// installs from meeting in the list.
std::mutex& kept_lock = *new std::mutex;
std::vector<std::unique_ptr<const options>>& kept = *new std::vector<std::unique_ptr<const options>>;

const options* keep(options record)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    kept.push_back(std::make_unique<const options>(std::move(record)));
    return kept.back().get();
}

}  // namespace

const options& opts()
{
    const options* record = current.load(std::memory_order_acquire);
    return record ? *record : defaults();
}

void install_options(options record) { current.store(keep(std::move(record)), std::memory_order_release); }

options_for_test::options_for_test(options record) : previous_(current.load(std::memory_order_acquire))
{
    install_options(std::move(record));
}

options_for_test::~options_for_test() { current.store(previous_, std::memory_order_release); }

}  // namespace mavex::core
