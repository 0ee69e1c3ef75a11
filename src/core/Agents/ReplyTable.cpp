// The replies a folder's transcripts have shown today: a sorted block brought by the
// saved state, and an open-addressing table of the replies seen since. Keys are
// digests already, so their first half serves as the hash.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "Agents/TokenState.hpp"

namespace velko::agents {

ReplyTable::ReplyTable(const ReplyTable& o)
    : ownSorted_(o.sorted_, o.sorted_ + o.sortedSize_),
      sorted_(ownSorted_.data()),
      sortedSize_(ownSorted_.size()),
      added_(o.added_),
      updated_(o.updated_),
      slots_(o.slots_) {}

ReplyTable& ReplyTable::operator=(const ReplyTable& o) {
    if (this != &o) *this = ReplyTable(o);
    return *this;
}

ReplyTable::ReplyTable(ReplyTable&& o) noexcept { *this = std::move(o); }

ReplyTable& ReplyTable::operator=(ReplyTable&& o) noexcept {
    if (this == &o) return *this;
    ownSorted_ = std::move(o.ownSorted_);
    owner_ = std::move(o.owner_);
    sorted_ = std::exchange(o.sorted_, nullptr);
    sortedSize_ = std::exchange(o.sortedSize_, 0);
    added_ = std::move(o.added_);
    updated_ = std::move(o.updated_);
    slots_ = std::move(o.slots_);
    o.ownSorted_.clear();
    o.added_.clear();
    o.updated_.clear();
    o.slots_.clear();
    return *this;
}

ReplyCounts* ReplyTable::find(const ReplyKey& key) {
    Entry* end = sorted_ + sortedSize_;
    Entry* it = std::lower_bound(
        sorted_, end, key, [](const Entry& e, const ReplyKey& k) { return keyLess(e.key, k); });
    if (it != end && it->key == key) return &it->counts;
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(key.a) & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return nullptr;
        if (added_[slot - 1].key == key) return &added_[slot - 1].counts;
    }
}

void ReplyTable::rehash(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t n = 0; n < added_.size(); ++n) {
        size_t i = static_cast<size_t>(added_[n].key.a) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(n + 1);
    }
}

void ReplyTable::add(const ReplyKey& key, const ReplyCounts& counts) {
    added_.push_back({key, counts});
    // At most half the slots in use, so a probe ends soon.
    if (added_.size() * 2 > slots_.size()) {
        rehash(std::max<size_t>(64, slots_.size() * 2));
        return;
    }
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(key.a) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(added_.size());
}

void ReplyTable::update(ReplyCounts* kept, const ReplyCounts& counts) {
    *kept = counts;
    const auto* at = reinterpret_cast<const char*>(kept) - offsetof(Entry, counts);
    const auto* first = reinterpret_cast<const char*>(sorted_);
    if (sortedSize_ > 0 && at >= first && at < first + sortedSize_ * sizeof(Entry))
        updated_.push_back(static_cast<uint32_t>(static_cast<size_t>(at - first) / sizeof(Entry)));
}

std::vector<ReplyTable::Entry> ReplyTable::changes() const {
    std::vector<Entry> out(added_);
    std::vector<uint32_t> updated(updated_);
    std::sort(updated.begin(), updated.end());
    updated.erase(std::unique(updated.begin(), updated.end()), updated.end());
    for (uint32_t i : updated) out.push_back(sorted_[i]);
    std::sort(out.begin(), out.end(),
              [](const Entry& x, const Entry& y) { return keyLess(x.key, y.key); });
    return out;
}

void ReplyTable::apply(std::span<const Entry> changes) {
    for (const Entry& e : changes) {
        if (ReplyCounts* kept = find(e.key))
            update(kept, e.counts);
        else
            add(e.key, e.counts);
    }
}

std::vector<ReplyTable::Entry> ReplyTable::entries() const {
    std::vector<Entry> all(added_);
    std::sort(all.begin(), all.end(),
              [](const Entry& x, const Entry& y) { return keyLess(x.key, y.key); });
    std::vector<Entry> merged;
    merged.reserve(all.size() + sortedSize_);
    std::merge(sorted_, sorted_ + sortedSize_, all.begin(), all.end(), std::back_inserter(merged),
               [](const Entry& x, const Entry& y) { return keyLess(x.key, y.key); });
    return merged;
}

void ReplyTable::assignSorted(std::vector<Entry> entries) {
    *this = ReplyTable();
    ownSorted_ = std::move(entries);
    sorted_ = ownSorted_.data();
    sortedSize_ = ownSorted_.size();
}

void ReplyTable::assignBorrowed(std::shared_ptr<void> owner, Entry* data, size_t count) {
    *this = ReplyTable();
    owner_ = std::move(owner);
    sorted_ = data;
    sortedSize_ = count;
}

}  // namespace velko::agents
