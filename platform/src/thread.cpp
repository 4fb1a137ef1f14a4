/*
 * Runs code on POSIX threads and reports a thread's name and stack size and the system's load.
 * Both ways of starting a thread hand thread_entry a pointer to a std::function, which must stay
 * alive until the thread ends: run_on_thread joins before it returns, while Thread keeps the
 * function in body_ and joins at the latest in its destructor.
 */
#include "dorv/platform/thread.hpp"

#include <pthread.h>
#include <sys/sysinfo.h>

namespace dorv::platform {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string this_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::size_t this_thread_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

namespace {
void* thread_entry(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

dorv::Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return dorv::os_error(rc);
  if (int rc = pthread_attr_setstacksize(&attr, stack_size)) {
    pthread_attr_destroy(&attr);
    return dorv::os_error(rc);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc) return dorv::os_error(rc);
  pthread_join(thread, nullptr);
  return dorv::Ok{};
}

dorv::Result<std::unique_ptr<Thread>> Thread::start(const char* name, std::function<void()> body) {
  std::unique_ptr<Thread> t(new Thread());
  t->name_ = name;
  // The lambda holds its own copy of the name, and body_ sits in the heap object, so its address
  // stays valid when the unique_ptr moves.
  t->body_ = [name = t->name_, body = std::move(body)] {
    name_this_thread(name.c_str());
    body();
  };
  pthread_t thread;
  if (int rc = pthread_create(&thread, nullptr, thread_entry, &t->body_)) return dorv::os_error(rc);
  t->handle_ = static_cast<unsigned long>(thread);
  t->joinable_ = true;
  return t;
}

void Thread::join() {
  if (!joinable_) return;
  // Cleared first, so a second join, or the destructor after it, does nothing.
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

Thread::~Thread() { join(); }

std::optional<CpuLoad> cpu_load() {
  struct sysinfo si {};
  const int cpus = ::get_nprocs();
  if (::sysinfo(&si) != 0 || cpus <= 0) return std::nullopt;
  // loads[0] is the one-minute average in fixed point with 16 fraction bits: 98304 / 65536 gives
  // 1.5.
  return CpuLoad{cpus, static_cast<double>(si.loads[0]) / (1 << SI_LOAD_SHIFT)};
}

}  // namespace dorv::platform
