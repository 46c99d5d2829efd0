#include "base/http_pool_internal.h"

#include <algorithm>

namespace movra {
namespace {

// Each idle slot holds a wake-up socket pair and its cached connections. Two serve the
// one-exchange-at-a-time paths. A burst of concurrent exchanges (the container pass: workers
// each sending one request after another, with other work between two) keeps up to the most
// it had in use at once, so that the next request of a worker finds a slot with its connection
// open instead of making a slot and a connection afresh, until closeIdle (the pass's end).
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
    peakInUse_ = std::max(peakInUse_, inUse_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<CurlSlot>();
}

void CurlPool::release(std::unique_ptr<CurlSlot> slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inUse_ > 0) --inUse_;
    if (idle_.size() < std::max(kMaxIdleSlots, peakInUse_)) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  // Otherwise the slot and its connections are closed here, outside the lock.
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
    peakInUse_ = inUse_;  // a burst still running keeps what it has in use
  }
}

}  // namespace movra
