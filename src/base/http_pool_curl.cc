#include "base/http_pool_internal.h"

#include <algorithm>

namespace movra {
namespace {

// Each idle slot holds a wake-up socket pair and its cached connections. Two serve the
// one-exchange-at-a-time paths between bursts. During a burst of concurrent exchanges (the
// container pass: workers each sending one request after another) a released slot is kept
// while as many others are still in use, so that the next request of a worker finds one with
// its connection open instead of making a slot and a connection afresh; once the burst ends
// the extra slots are closed, and no more than these two stay open.
constexpr size_t kMaxIdleSlots = 2;
// Idle connections one multi handle keeps for reuse.
constexpr long kMaxCachedConnections = 4;

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlSlot::CurlSlot() : multi(curl_multi_init()) {
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
}

CurlSlot::~CurlSlot() {
  if (multi != nullptr) curl_multi_cleanup(multi);
  for (CURL* e : easies) curl_easy_cleanup(e);
}

CURL* CurlSlot::takeEasy() {
  if (easies.empty()) return curl_easy_init();
  CURL* e = easies.back();
  easies.pop_back();
  return e;
}

void CurlSlot::giveEasy(CURL* e) { easies.push_back(e); }

std::unique_ptr<CurlSlot> CurlPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++inUse_;
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<CurlSlot>();
}

void CurlPool::release(std::unique_ptr<CurlSlot> slot) {
  std::vector<std::unique_ptr<CurlSlot>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inUse_ > 0) --inUse_;
    const size_t keep = std::max(kMaxIdleSlots, inUse_);
    if (idle_.size() < keep) {
      idle_.push_back(std::move(slot));
    } else {
      drop.push_back(std::move(slot));
    }
    // The burst is ending: what it kept beyond its in-flight exchanges goes.
    while (idle_.size() > keep) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  // The slots dropped and their connections are closed here, outside the lock.
}

size_t CurlPool::idleCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void CurlPool::closeIdle() {
  std::vector<std::unique_ptr<CurlSlot>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop.swap(idle_);
  }
}

}  // namespace movra
