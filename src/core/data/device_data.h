#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

// The latest decoded value of every variable of one device, and the queue of
// writes callers have asked for. The device's driver fills the values and drains
// the queue; everybody else reads. Every operation is atomic under the store's
// lock and hands out copies.
class DeviceData {
public:
    using Write = std::pair<std::string, Json>;

    std::optional<Json> get(const std::string& key) const;
    Json get(const std::string& key, const Json& fallback) const;
    void set(const std::string& key, Json value);

    // Identifiers that have a value, in the order they were first stored.
    std::vector<std::string> get_keys() const;

    // Removes every value and discards every pending write.
    void clear();

    // A device that is offline or slow must not gather hours of writes (and
    // memory) that would then keep its driver busy instead of polling.
    static constexpr std::size_t MAX_PENDING_WRITES = 32;

    // Queues a write; only a variable that already has a value can be written.
    // Throws std::length_error when MAX_PENDING_WRITES are already waiting.
    bool write_data(const std::string& key, Json value);
    bool is_need_write() const;
    // The oldest pending write, removed from the queue; never waits.
    std::optional<Write> get_need_write_data();

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, Json>> values_;
    std::unordered_map<std::string, std::size_t> index_;
    std::deque<Write> pending_writes_;
};

} // namespace tessivar
