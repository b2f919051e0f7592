#pragma once
// The connections of one listener that wait for a complete request, the
// longest-waiting first. At its cap a listener closes the first of them that
// is idle to make room for a new connection, so that no crowd of idle or slow
// clients keeps a complete request out. One thread only.
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace tarnwick::collector {

// How long a new or kept-alive connection is safe from being closed to make
// room: a client sends its request right after connecting, so one that has
// sent nothing in this time is idle, not slow to start.
inline constexpr std::chrono::milliseconds kIdleGrace{100};

template <typename Connection>
class WaitingConnections {
  using Clock = std::chrono::steady_clock;
  using Entry = std::pair<Connection*, Clock::time_point>;

 public:
  // A connection's place in the queue; empty while it is not waiting.
  using Place = std::optional<typename std::list<Entry>::iterator>;

  // `c` starts waiting now: to the back, behind every connection that waited
  // before it.
  void Enter(Connection* c, Place& place) {
    Leave(place);
    place = list_.insert(list_.end(), Entry{c, Clock::now()});
  }
  void Leave(Place& place) {
    if (place) {
      list_.erase(*place);
      place.reset();
    }
  }
  // The connection that has waited longest, at least kIdleGrace, with
  // nothing unread in its socket, or null. One with unread bytes is about to
  // read its request: it is passed over, as are those beyond the first
  // `scan`.
  Connection* LongestIdle(std::size_t scan = 64) const {
    const auto now = Clock::now();
    for (const auto& [c, since] : list_) {
      if (scan-- == 0 || now - since < kIdleGrace) {
        break;  // the rest waited less
      }
      if (!c->Unread()) {
        return c;
      }
    }
    return nullptr;
  }
  // When the connection that has waited longest becomes old enough to make
  // room, or nothing when none waits.
  std::optional<Clock::time_point> NextIdle() const {
    if (list_.empty()) {
      return std::nullopt;
    }
    return list_.front().second + kIdleGrace;
  }

 private:
  std::list<Entry> list_;
};

}  // namespace tarnwick::collector
