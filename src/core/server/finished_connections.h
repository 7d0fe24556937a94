#pragma once

// The connection threads of a service end on their own; the accept loop takes the
// finished ones out of its list under the lock and joins them after it, so that a
// join never waits while the list is held.

#include <list>
#include <memory>
#include <mutex>

namespace tessivar {

// Connection: has an atomic or guarded `finished` flag and a std::thread `thread`.
template <typename Connection, typename Mutex>
void reap_finished_connections(std::list<std::unique_ptr<Connection>>& connections, Mutex& mutex)
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        if (connection->thread.joinable())
            connection->thread.join();
    }
}

} // namespace tessivar
