#pragma once
// The connections of one listener that wait for a complete request, the
// longest-waiting first. At its cap a listener closes the first of them to
// make room for a new connection, so that no crowd of idle or slow clients
// keeps a complete request out. One thread only.
#include <cstddef>
#include <list>
#include <optional>

namespace tarnwick::collector {

template <typename Connection>
class WaitingConnections {
 public:
  // A connection's place in the queue; empty while it is not waiting.
  using Place = std::optional<typename std::list<Connection*>::iterator>;

  // `c` starts waiting now: to the back, behind every connection that waited
  // before it.
  void Enter(Connection* c, Place& place) {
    Leave(place);
    place = list_.insert(list_.end(), c);
  }
  void Leave(Place& place) {
    if (place) {
      list_.erase(*place);
      place.reset();
    }
  }
  // The connection that has waited longest, or null.
  Connection* Longest() const { return list_.empty() ? nullptr : list_.front(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::list<Connection*> list_;
};

}  // namespace tarnwick::collector
