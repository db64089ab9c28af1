#pragma once
// An insertion-ordered string-keyed map with O(1) lookup. Replacing a value keeps
// its place; erasing leaves a hole that iteration skips (compacted when holes
// outnumber live entries).
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

template <typename Value>
class OrderedMap {
public:
    using Item = std::pair<std::string, Value>;

    const Value* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &slots_[it->second]->second;
    }
    Value* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &slots_[it->second]->second;
    }
    bool contains(const std::string& key) const { return index_.count(key) != 0; }

    void insert_or_assign(std::string key, Value value) {
        // One hash lookup: loading a manifest inserts every entry through here.
        auto [it, added] = index_.try_emplace(key, slots_.size());
        if (!added) {
            slots_[it->second]->second = std::move(value);
            return;
        }
        slots_.emplace_back(Item{std::move(key), std::move(value)});
    }

    bool erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        slots_[it->second].reset();
        index_.erase(it);
        if (slots_.size() > 32 && index_.size() * 2 < slots_.size()) compact();
        return true;
    }

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    void reserve(std::size_t n) {
        slots_.reserve(n);
        index_.reserve(n);
    }
    void clear() {
        slots_.clear();
        index_.clear();
    }

    // Calls fn(key, value) for every entry in insertion order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (const auto& slot : slots_)
            if (slot) fn(slot->first, slot->second);
    }

private:
    void compact() {
        std::vector<std::optional<Item>> live;
        live.reserve(index_.size());
        for (auto& slot : slots_)
            if (slot) {
                index_[slot->first] = live.size();
                live.emplace_back(std::move(slot));
            }
        slots_ = std::move(live);
    }

    std::vector<std::optional<Item>> slots_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace velmora
