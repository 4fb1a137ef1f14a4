// An in-memory duplex byte pipe: two connected local streams, each direction buffering at most
// `capacity` bytes. Reads wait while a direction is empty, writes while it is full; dropping or
// shutting down one end's output is the end of input for the other (a reset when the dropped end
// was marked with abort_on_close). Either end may be used from any thread.
#pragma once

#include <cstddef>
#include <utility>

#include "dorv/turn/local_stream.hpp"

namespace dorv_cli::net {

inline constexpr std::size_t kPipeCapacity = 262144;

std::pair<dorv_turn::LocalStreamPtr, dorv_turn::LocalStreamPtr> pipe_pair(std::size_t capacity = kPipeCapacity);

}  // namespace dorv_cli::net
