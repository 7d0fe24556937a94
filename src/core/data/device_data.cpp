/*
 * Implements the store behind DeviceData: values_ holds the key/value pairs in the order keys were
 * first stored, and index_ maps each key to its position in values_, so lookups go by hash while
 * get_keys keeps that order. Requested writes wait in pending_writes_ and leave first in, first
 * out. The fallback get calls the locking get, so it never holds lock_ twice.
 */
#include "data/device_data.h"

#include <stdexcept>

namespace tessivar {

std::optional<Json> DeviceData::get(const std::string& key) const
{
    std::lock_guard lock(lock_);
    const auto it = index_.find(key);
    if (it == index_.end())
        return std::nullopt;
    return values_[it->second].second;
}

Json DeviceData::get(const std::string& key, const Json& fallback) const
{
    auto value = get(key);
    return value ? std::move(*value) : fallback;
}

void DeviceData::set(const std::string& key, Json value)
{
    std::lock_guard lock(lock_);
    const auto it = index_.find(key);
    if (it != index_.end()) {
        // An existing key keeps its position, so updating a value never changes the order get_keys
        // reports.
        values_[it->second].second = std::move(value);
        return;
    }
    // values_.size() is the position the new pair is about to take: with three values stored, the
    // new key is indexed as 3.
    index_.emplace(key, values_.size());
    values_.emplace_back(key, std::move(value));
}

std::vector<std::string> DeviceData::get_keys() const
{
    std::lock_guard lock(lock_);
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (const auto& [key, value] : values_)
        keys.push_back(key);
    return keys;
}

void DeviceData::clear()
{
    std::lock_guard lock(lock_);
    values_.clear();
    index_.clear();
    pending_writes_.clear();
}

bool DeviceData::write_data(const std::string& key, Json value)
{
    std::lock_guard lock(lock_);
    if (!index_.contains(key))
        return false;
    // The limit is checked before queuing, so at most MAX_PENDING_WRITES wait and a refused write
    // leaves the queue as it was.
    if (pending_writes_.size() >= MAX_PENDING_WRITES)
        throw std::length_error("too many writes waiting for this device");
    pending_writes_.emplace_back(key, std::move(value));
    return true;
}

bool DeviceData::is_need_write() const
{
    std::lock_guard lock(lock_);
    return !pending_writes_.empty();
}

std::optional<DeviceData::Write> DeviceData::get_need_write_data()
{
    std::lock_guard lock(lock_);
    if (pending_writes_.empty())
        return std::nullopt;
    Write oldest = std::move(pending_writes_.front());
    pending_writes_.pop_front();
    return oldest;
}

} // namespace tessivar
