// The queues between the tasks of an operator session: sender-counted (the runtime's), so each
// receiver sees the end once every sender is gone.
#pragma once

#include <cstddef>

#include "dorv/runtime/queue.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_session {

using dorv::rt::make_queue;
using dorv::rt::Queue;
using dorv::rt::QueueSender;

using LocalStream = dorv_turn::LocalStream;
using LocalStreamPtr = dorv_turn::LocalStreamPtr;
// The local-connection queue: 64 entries between the forwarders and the session.
inline constexpr std::size_t kLocalQueueCapacity = 64;
using LocalStreamQueue = dorv::rt::Channel<LocalStreamPtr>;
using LocalStreamSender = QueueSender<LocalStreamPtr>;

}  // namespace dorv_session
