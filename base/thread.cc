#include "base/thread.h"

#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>

#include "base/fatal.h"

namespace talvir {
namespace {
using fsys_iter = std::filesystem::directory_iterator;
std::string truncate_name(std::string n) {
  if (n.size() > 15) n.resize(15);
  return n;
}
struct Start {
  std::string name;
  std::function<void()> body;
};
void* trampoline(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  pthread_setname_np(pthread_self(), s->name.c_str());
  s->body();
  return nullptr;
}
}  // namespace

std::thread spawn_named(std::string name, std::function<void()> body) {
  std::string n = truncate_name(std::move(name));
  return std::thread([n, body = std::move(body)] {
    pthread_setname_np(pthread_self(), n.c_str());
    body();
  });
}

std::thread spawn_named(std::string name, size_t stack_bytes, std::function<void()> body) {
  // std::thread cannot set a stack size, so start a pthread and join it from a
  // small std::thread wrapper that owns its lifetime.
  auto* start = new Start{truncate_name(std::move(name)), std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    fatal(std::string("cannot start thread: ") + std::strerror(rc));
  }
  return std::thread([tid] { pthread_join(tid, nullptr); });
}

namespace {
struct KeptThread {
  uint64_t id = 0;
  std::thread thread;
  bool ended = false;
};
// Never destroyed: threads may end, and the program stop them, while statics
// are being torn down.
struct KeptThreads {
  std::mutex mu;
  std::condition_variable cv;
  std::list<KeptThread> threads;
  std::vector<std::function<void()>> stops;
  uint64_t next_id = 1;
  // Joins those that ended (a moment's wait for each to leave the kernel).
  void join_ended(std::unique_lock<std::mutex>&) {
    for (auto it = threads.begin(); it != threads.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads.erase(it);
    }
  }
};
KeptThreads& kept_threads() {
  static KeptThreads* k = new KeptThreads();
  return *k;
}
}  // namespace

uint64_t spawn_kept(std::string name, std::function<void()> body) {
  KeptThreads& k = kept_threads();
  std::unique_lock<std::mutex> g(k.mu);
  k.join_ended(g);
  auto it = k.threads.emplace(k.threads.end());
  it->id = k.next_id++;
  try {
    // The entry's thread is set before the lock lets the body mark it ended.
    it->thread = spawn_named(std::move(name), [&k, it, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> done(k.mu);
      it->ended = true;
      k.cv.notify_all();
    });
  } catch (...) {
    k.threads.erase(it);
    throw;
  }
  return it->id;
}

bool join_kept_thread(uint64_t id, std::chrono::milliseconds limit) {
  KeptThreads& k = kept_threads();
  std::unique_lock<std::mutex> g(k.mu);
  auto find = [&] {
    return std::find_if(k.threads.begin(), k.threads.end(), [id](const KeptThread& t) { return t.id == id; });
  };
  if (!k.cv.wait_for(g, limit, [&] {
        auto it = find();
        return it == k.threads.end() || it->ended;
      }))
    return false;
  k.join_ended(g);
  return true;
}

void on_stop_kept_threads(std::function<void()> stop) {
  KeptThreads& k = kept_threads();
  std::lock_guard<std::mutex> g(k.mu);
  k.stops.push_back(std::move(stop));
}

bool stop_kept_threads(std::chrono::milliseconds limit) {
  KeptThreads& k = kept_threads();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> g(k.mu);
    stops = k.stops;
  }
  // Outside the lock: a stop may drop the last hold on what starts threads.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> g(k.mu);
  for (;;) {
    k.join_ended(g);
    if (k.threads.empty()) return true;
    if (k.cv.wait_until(g, deadline) == std::cv_status::timeout) {
      k.join_ended(g);
      return k.threads.empty();
    }
  }
}

namespace {
std::atomic<uint64_t> g_forks{0};
[[maybe_unused]] const int g_fork_watch =
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_acq_rel); });
}  // namespace

uint64_t forks_so_far() { return g_forks.load(std::memory_order_acquire); }

std::vector<std::string> other_threads_alive() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (fsys_iter it("/proc/self/task", ec); !ec && it != fsys_iter(); it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    names.push_back(name.empty() ? it->path().filename().string() : name);
  }
  return names;
}

namespace {
bool toolkit_worker(std::string_view name) {
  return name == "gmain" || name == "gdbus" || name == "dconf worker" || name == "pool" || name.starts_with("pool-");
}
}  // namespace

std::string own_threads_alive(const std::function<bool(std::string_view)>& exempt) {
  // A thread just joined can still be listed: its joiner wakes when the
  // kernel releases its memory, and the task goes from /proc/self/task only
  // when it has finished exiting, which on a busy machine can be much later.
  // Only threads listed after such a wait count.
  constexpr std::chrono::milliseconds kExitSettle{1000}, kLookAgain{5};
  const Clock& clock = SystemClock::instance();
  const MonoTime deadline = clock.mono() + kExitSettle;
  for (;;) {
    std::string names;
    for (const auto& name : other_threads_alive())
      if (!toolkit_worker(name) && !(exempt && exempt(name))) names += (names.empty() ? "" : ", ") + name;
    if (names.empty() || clock.mono() >= deadline) return names;
    clock.sleep(kLookAgain);
  }
}

bool wait_flag_for(const std::atomic<bool>& flag, std::mutex& mu, std::condition_variable& cv,
                   std::chrono::milliseconds d, const Clock& clock) {
  const MonoTime deadline = clock.mono() + d;
  std::unique_lock<std::mutex> g(mu);
  for (;;) {
    if (flag.load(std::memory_order_acquire)) return true;
    if (clock.mono() >= deadline) return false;
    clock.wait_until(cv, g, deadline);
  }
}

void StopSignal::request() {
  {
    std::lock_guard<std::mutex> g(mu_);
    requested_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds d, const Clock& clock) const {
  return wait_flag_for(requested_, mu_, cv_, d, clock);
}

std::shared_ptr<StopSignal> kept_stop() {
  auto stop = std::make_shared<StopSignal>();
  on_stop_kept_threads([weak = std::weak_ptr<StopSignal>(stop)] {
    if (auto s = weak.lock()) s->request();
  });
  return stop;
}

std::string current_thread_name() {
  char buf[16] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace talvir
