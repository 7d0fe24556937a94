#pragma once

// The connection threads of a service: the ones that ended are taken out of the
// list under the lock and joined after it, so that a join never waits while the
// list is held (a connection's own thread takes the lock to say it finished).

#include <list>
#include <memory>
#include <mutex>

namespace tessivar {

namespace detail {

template <typename Connection, typename Mutex, typename Predicate>
void join_connections_where(std::list<std::unique_ptr<Connection>>& connections, Mutex& mutex, Predicate taken)
{
    std::list<std::unique_ptr<Connection>> leaving;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (taken(**it)) {
                leaving.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : leaving) {
        if (connection->thread.joinable())
            connection->thread.join();
    }
}

} // namespace detail

// Connection: has an atomic or guarded `finished` flag and a std::thread `thread`.
template <typename Connection, typename Mutex>
void reap_finished_connections(std::list<std::unique_ptr<Connection>>& connections, Mutex& mutex)
{
    detail::join_connections_where(connections, mutex, [](const Connection& c) { return bool(c.finished); });
}

// On stop: wakes every connection's reader (its thread closes the socket) ...
template <typename Connection, typename Mutex>
void shut_down_connections(std::list<std::unique_ptr<Connection>>& connections, Mutex& mutex)
{
    std::lock_guard lock(mutex);
    for (const auto& connection : connections)
        connection->socket.shutdown();
}

// ... and, once nothing accepts any more, joins them all.
template <typename Connection, typename Mutex>
void join_all_connections(std::list<std::unique_ptr<Connection>>& connections, Mutex& mutex)
{
    detail::join_connections_where(connections, mutex, [](const Connection&) { return true; });
}

} // namespace tessivar
