// Whether a connected stream socket that is kept for reuse is still quiet: the peer has neither
// closed it nor sent anything unasked.
#pragma once

namespace dorv::platform {

// True when a peek at `fd` (without waiting) finds no byte, no end of stream and no error.
bool stream_socket_quiet(int fd);

}  // namespace dorv::platform
