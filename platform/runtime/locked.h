#pragma once

#include <mutex>
#include <utility>

namespace platform {

// One field of a state guarded by the state's own `mutex` member, written or copied out
// under that lock: the shape of the setters and readers simulations offer their tests.
template <typename State, typename Field, typename Owner, typename V>
void setLocked(State& state, Field Owner::*field, V&& value) {
  std::lock_guard lock(state.mutex);
  state.*field = std::forward<V>(value);
}

template <typename State, typename Field, typename Owner>
Field readLocked(State& state, Field Owner::*field) {
  std::lock_guard lock(state.mutex);
  return state.*field;
}

}  // namespace platform
