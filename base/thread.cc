#include "base/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "base/fatal.h"

namespace talvir {
namespace {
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

std::string current_thread_name() {
  char buf[16] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace talvir
