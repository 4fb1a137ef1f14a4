// The byte path of the lab relay's WebSocket endpoint, loaded into relay.py's own process (ctypes)
// so that the relay stays one process: killing or pausing it stops this path too. wsbridge.py does
// the upgrade, the checks and the 101, then hands the connected socket here; each call blocks the
// relay's handler thread until that connection is done, and never closes the socket (the relay
// does, once the call returns). On the wire it behaves as the Python bridge in wsbridge.py: the
// same frames, the same closes, the same log lines.
//
// Each connection has one reader (the thread that serves it). The reader of one side writes what it
// reads to the other side; every frame read in one go leaves in one write.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kHelloTimeoutMs = 10'000;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxBatch = 256;  // messages per write
constexpr std::uint8_t kControl = 0x30;
enum : std::uint8_t { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

const std::uint8_t kNormalClose[2] = {0x03, 0xe8};

// kind 0: a relay control frame to log (Python describes it); kind 1: an operator paired with an
// agent connection (`other`), the device id in `data`.
using EventFn = void (*)(int kind, int conn, int other, const char* role, const char* origin, int opcode,
                         const std::uint8_t* data, std::size_t len);

std::size_t frame_head(std::uint8_t* out, std::uint8_t opcode, std::size_t n) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n < 65536) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
  return 10;
}

void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4]) {
  std::uint32_t m32;
  std::memcpy(&m32, mask, 4);
  std::uint64_t m64 = (static_cast<std::uint64_t>(m32) << 32) | m32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= m64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= mask[i & 3];
}

// One side of a connection. The socket stays open until release(); after that nothing here
// touches its descriptor, which the relay then closes (and may reuse).
class Conn {
 public:
  Conn(int fd, int id) : fd_(fd), id_(id) {}
  int id() const { return id_; }
  bool closed() const { return closed_.load(); }

  // Writes all of `iov`; false (and no more writes) once the connection is closed or broke.
  bool send_iov(iovec* iov, int count) {
    std::lock_guard lock(write_mu_);
    if (closed_) return false;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        closed_ = true;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }

  bool send(std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
    std::uint8_t head[10];
    iovec iov[2] = {{head, frame_head(head, opcode, n)}, {const_cast<std::uint8_t*>(p), n}};
    return send_iov(iov, n ? 2 : 1);
  }

  void close(const std::uint8_t* code = kNormalClose, std::size_t n = 2) {
    send(kClose, code, n);
    abort();
  }

  // Marks the connection closed and shuts the socket down, which also ends a blocked read or write.
  void abort() {
    closed_ = true;
    std::lock_guard lock(fd_mu_);
    if (!released_) ::shutdown(fd_, SHUT_RDWR);
  }

  // The serving call is about to return the socket to the relay.
  void release() {
    abort();
    { std::lock_guard wait_for_writer(write_mu_); }
    std::lock_guard lock(fd_mu_);
    released_ = true;
  }

  // Reads what has arrived (at most `cap` bytes); waits at most `timeout_ms` when not negative.
  // 0 on end of stream, timeout or error.
  std::size_t read(std::uint8_t* into, std::size_t cap, int timeout_ms) {
    for (;;) {
      if (timeout_ms >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
      }
      ssize_t n = ::read(fd_, into, cap);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

 private:
  int fd_;
  int id_;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  std::mutex fd_mu_;
  bool released_ = false;
};

struct Message {
  std::uint8_t opcode = 0;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
};

// Frames in, data messages out; answers pings and closes itself as the Python bridge does.
class Reader {
 public:
  enum class Step { Got, Need, End, FlushFailed };

  Reader(Conn& conn, const std::uint8_t* pre, std::size_t pre_len) : conn_(conn), buf_(pre, pre + pre_len) {
    tail_ = pre_len;
  }

  // The next data message from what has arrived; its bytes stay valid until fill(). `flush` sends
  // what the caller holds back before a control frame or an error is acted on.
  Step next(Message& out, const std::function<bool()>& flush) {
    for (;;) {
      std::size_t avail = tail_ - head_;
      const std::uint8_t* h = buf_.data() + head_;
      want_ = 2;
      if (avail < 2) return Step::Need;
      std::uint8_t b0 = h[0], b1 = h[1];
      bool fin = b0 & 0x80;
      std::uint8_t opcode = b0 & 0x0F;
      if (b0 & 0x70) return fail(flush);  // no extension was negotiated
      std::size_t head_len = 2;
      std::uint64_t length = b1 & 0x7F;
      if (length == 126) head_len = 4;
      if (length == 127) head_len = 10;
      want_ = head_len;
      if (avail < head_len) return Step::Need;
      if (length == 126) length = (std::uint64_t{h[2]} << 8) | h[3];
      if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
      }
      if (!(b1 & 0x80) || length > kMaxMessage) return fail(flush);
      want_ = head_len + 4 + static_cast<std::size_t>(length);
      if (avail < want_) return Step::Need;
      std::uint8_t* payload = buf_.data() + head_ + head_len + 4;
      auto n = static_cast<std::size_t>(length);
      unmask(payload, n, h + head_len);
      head_ += want_;

      switch (opcode) {
        case kPing:
          if (!flush()) return Step::FlushFailed;
          conn_.send(kPong, payload, n);
          continue;
        case kPong:
          continue;
        case kClose:
          if (!flush()) return Step::FlushFailed;
          conn_.close(payload, n >= 2 ? 2 : 0);
          return Step::End;
        case kCont:
          if (!fragmented_) return fail(flush);
          message_.append(reinterpret_cast<const char*>(payload), n);
          break;
        case kText:
        case kBinary:
          if (fragmented_) return fail(flush);
          if (fin) {
            out = {opcode, payload, n};
            return Step::Got;
          }
          fragmented_ = true;
          message_op_ = opcode;
          message_.assign(reinterpret_cast<const char*>(payload), n);
          break;
        default:
          return fail(flush);
      }
      if (message_.size() > kMaxMessage) return fail(flush);
      if (fin) {
        fragmented_ = false;
        held_.push_back(std::move(message_));
        message_.clear();
        out = {message_op_, reinterpret_cast<const std::uint8_t*>(held_.back().data()), held_.back().size()};
        return Step::Got;
      }
    }
  }

  // Reads more; false once the connection ended (it is then aborted).
  bool fill(int timeout_ms = -1) {
    held_.clear();
    if (head_ == tail_) head_ = tail_ = 0;
    std::size_t need = std::max(want_, kReadChunk);
    if (buf_.size() - head_ < need) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
      if (buf_.size() < need) buf_.resize(need);
    }
    std::size_t n = conn_.read(buf_.data() + tail_, buf_.size() - tail_, timeout_ms);
    if (n == 0) {
      conn_.abort();
      return false;
    }
    tail_ += n;
    return true;
  }

 private:
  Step fail(const std::function<bool()>& flush) {
    if (!flush()) return Step::FlushFailed;
    conn_.abort();
    return Step::End;
  }

  Conn& conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0, tail_ = 0, want_ = 2;
  bool fragmented_ = false;
  std::uint8_t message_op_ = 0;
  std::string message_;
  std::deque<std::string> held_;  // reassembled messages handed out since the last fill()
};

// Messages held back to leave in one write.
class Batch {
 public:
  Batch() {
    heads_.resize(kMaxBatch);
    iov_.reserve(2 * kMaxBatch);
  }
  bool full() const { return count_ == kMaxBatch; }
  void add(const Message& m) {
    auto& head = heads_[count_++];
    iov_.push_back({head.data(), frame_head(head.data(), m.opcode, m.len)});
    if (m.len) iov_.push_back({const_cast<std::uint8_t*>(m.data), m.len});
  }
  bool flush(Conn* to) {
    if (count_ == 0) return true;
    bool ok = to->send_iov(iov_.data(), static_cast<int>(iov_.size()));
    iov_.clear();
    count_ = 0;
    return ok;
  }

 private:
  std::vector<std::array<std::uint8_t, 10>> heads_;
  std::vector<iovec> iov_;
  std::size_t count_ = 0;
};

struct Slot {
  std::shared_ptr<Conn> ws;
  std::string device;
  std::mutex mu;
  std::shared_ptr<Conn> op;  // the operator once paired

  std::shared_ptr<Conn> operator_conn() {
    std::lock_guard lock(mu);
    return op;
  }
};

class Bridge {
 public:
  Bridge(int log_fd, EventFn event) : log_fd_(log_fd), event_(event) {}

  void add(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    waiting_[slot->device].push_back(slot);
  }
  void remove(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(slot->device);
    if (it == waiting_.end()) return;
    for (auto s = it->second.begin(); s != it->second.end(); ++s)
      if (*s == slot) {
        it->second.erase(s);
        break;
      }
  }
  std::shared_ptr<Slot> take(const std::string& device) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(device);
    if (it == waiting_.end()) return nullptr;
    while (!it->second.empty()) {
      auto slot = it->second.front();
      it->second.pop_front();
      if (!slot->ws->closed()) return slot;
    }
    return nullptr;
  }

  // Logs a frame as wsbridge.py's log_frame does; control frames go to Python, which reads their
  // kind the way it always has.
  void log_frame(int conn, const char* role, const char* origin, const Message& m) {
    if (log_fd_ < 0) return;
    if (m.opcode == kBinary && m.len >= 5 && m.data[0] == kControl) {
      event_(0, conn, 0, role, origin, m.opcode, m.data, m.len);
      return;
    }
    char line[256];
    int n;
    if (m.opcode == kBinary && m.len >= 5) {
      std::uint32_t id = (std::uint32_t{m.data[1]} << 24) | (std::uint32_t{m.data[2]} << 16) |
                         (std::uint32_t{m.data[3]} << 8) | m.data[4];
      n = std::snprintf(line, sizeof line,
                        "{\"event\":\"ws_frame\",\"conn\":%d,\"role\":\"%s\",\"from\":\"%s\",\"opcode\":\"binary\","
                        "\"len\":%zu,\"type\":\"0x%02x\",\"id\":%u}\n",
                        conn, role, origin, m.len, m.data[0], id);
    } else {
      n = std::snprintf(line, sizeof line,
                        "{\"event\":\"ws_frame\",\"conn\":%d,\"role\":\"%s\",\"from\":\"%s\",\"opcode\":\"%s\","
                        "\"len\":%zu}\n",
                        conn, role, origin, m.opcode == kBinary ? "binary" : "text", m.len);
    }
    // One write per line, to a file opened for appending: lines from Python's own writes never
    // interleave with these.
    if (n > 0) [[maybe_unused]] auto w = ::write(log_fd_, line, static_cast<std::size_t>(n));
  }

  void paired(int conn, int agent_conn, const std::string& device) {
    if (log_fd_ >= 0)
      event_(1, conn, agent_conn, "", "", 0, reinterpret_cast<const std::uint8_t*>(device.data()), device.size());
  }

 private:
  int log_fd_;
  EventFn event_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Slot>>> waiting_;
};

enum class End { Source, Destination };

// Copies data messages from `reader` to what `dest()` names (nothing: dropped) until either side ends.
template <class Dest>
End pump(Bridge& bridge, Reader& reader, int conn, const char* role, Dest dest) {
  Batch batch;
  std::shared_ptr<Conn> to;
  auto flush = [&] { return to ? batch.flush(to.get()) : true; };
  for (;;) {
    Message m;
    switch (reader.next(m, flush)) {
      case Reader::Step::Got:
        if (!to) to = dest();
        if (!to) continue;
        bridge.log_frame(conn, role, role, m);
        batch.add(m);
        if (batch.full() && !flush()) return End::Destination;
        continue;
      case Reader::Step::Need:
        if (!flush()) return End::Destination;
        if (!reader.fill()) return End::Source;
        continue;
      case Reader::Step::End:
        return End::Source;
      case Reader::Step::FlushFailed:
        return End::Destination;
    }
  }
}

std::vector<std::uint8_t> control_frame(const char* json) {
  std::vector<std::uint8_t> out = {kControl, 0, 0, 0, 0};
  out.insert(out.end(), json, json + std::strlen(json));
  return out;
}

}  // namespace

extern "C" {

void* dorv_wsb_new(int log_fd, EventFn event) { return new Bridge(log_fd, event); }

// Registers an agent's connection as waiting for `device`, before its 101 goes out.
void* dorv_wsb_agent_add(void* bridge, int fd, int conn, const char* device, std::size_t device_len) {
  auto slot = std::make_shared<Slot>();
  slot->ws = std::make_shared<Conn>(fd, conn);
  slot->device.assign(device, device_len);
  static_cast<Bridge*>(bridge)->add(slot);
  return new std::shared_ptr<Slot>(std::move(slot));
}

// Takes back a registration whose upgrade was refused after all.
void dorv_wsb_agent_drop(void* bridge, void* handle) {
  auto* slot = static_cast<std::shared_ptr<Slot>*>(handle);
  static_cast<Bridge*>(bridge)->remove(*slot);
  (*slot)->ws->release();
  delete slot;
}

// Serves a waiting agent connection to its end: idle, what it says is dropped; paired, it goes to
// the operator.
void dorv_wsb_agent_serve(void* bridge_ptr, void* handle, const std::uint8_t* pre, std::size_t pre_len) {
  auto& bridge = *static_cast<Bridge*>(bridge_ptr);
  std::shared_ptr<Slot> slot = std::move(*static_cast<std::shared_ptr<Slot>*>(handle));
  delete static_cast<std::shared_ptr<Slot>*>(handle);
  Reader reader(*slot->ws, pre, pre_len);
  pump(bridge, reader, slot->ws->id(), "agent", [&] { return slot->operator_conn(); });
  bridge.remove(slot);
  slot->ws->close();
  if (auto op = slot->operator_conn()) op->close();
  slot->ws->release();
}

// Serves an operator's connection: the welcome, its first message to a waiting agent connection
// (or agent_offline), then both ways until either side ends.
void dorv_wsb_operator_serve(void* bridge_ptr, int fd, int conn, const char* device_ptr, std::size_t device_len,
                             const std::uint8_t* pre, std::size_t pre_len) {
  auto& bridge = *static_cast<Bridge*>(bridge_ptr);
  std::string device(device_ptr, device_len);
  auto ws = std::make_shared<Conn>(fd, conn);
  auto relay_says = [&](const char* json) {
    auto frame = control_frame(json);
    Message m{kBinary, frame.data(), frame.size()};
    bridge.log_frame(conn, "operator", "relay", m);
    ws->send(kBinary, frame.data(), frame.size());
  };
  relay_says(R"({"t":"welcome","proto":1,"relayFeatures":[]})");

  Reader reader(*ws, pre, pre_len);
  auto nothing_held = [] { return true; };
  Message first;
  for (bool got = false; !got;) {
    switch (reader.next(first, nothing_held)) {
      case Reader::Step::Got:
        got = true;
        break;
      case Reader::Step::Need:
        if (reader.fill(kHelloTimeoutMs)) break;
        [[fallthrough]];
      default:
        ws->release();
        return;
    }
  }
  bridge.log_frame(conn, "operator", "operator", first);
  auto slot = bridge.take(device);
  if (!slot) {
    relay_says(R"({"t":"agent_offline"})");
    pump(bridge, reader, conn, "operator", [] { return std::shared_ptr<Conn>(); });
    ws->release();
    return;
  }
  {
    std::lock_guard lock(slot->mu);
    slot->op = ws;
  }
  bridge.paired(conn, slot->ws->id(), device);
  if (slot->ws->send(first.opcode, first.data, first.len)) {
    auto agent = slot->ws;
    pump(bridge, reader, conn, "operator", [&] { return agent; });
    ws->close();
    agent->close();
  }
  ws->close();
  slot->ws->close();
  ws->release();
}

}  // extern "C"
