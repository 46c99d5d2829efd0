// The HTTP layer's libcurl handles, kept for reuse between exchanges.
//
// A slot is one multi handle (its connection cache and wake-up socket pair) with its idle easy
// handles. The pool keeps a few idle slots; each run of exchanges takes one for itself, so
// several threads can use one client at once, each on its own handles.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace movra {

// libcurl's process-wide set-up, once.
void curlGlobalInit();

struct CurlSlot {
  CURLM* multi = nullptr;     // null when libcurl could not make one
  std::vector<CURL*> easies;  // idle easy handles of this multi handle

  CurlSlot();
  ~CurlSlot();
  CurlSlot(const CurlSlot&) = delete;
  CurlSlot& operator=(const CurlSlot&) = delete;

  // An idle easy handle, or a new one (null when libcurl could not make one).
  CURL* takeEasy();
  void giveEasy(CURL* e);
};

class CurlPool {
 public:
  // An idle slot, or a new one.
  std::unique_ptr<CurlSlot> acquire();
  // Kept for reuse while there is room (two, or as many as were in use at once since
  // closeIdle); otherwise closed with its connections.
  void release(std::unique_ptr<CurlSlot> slot);
  // Closes every idle slot and its connections.
  void closeIdle();
  size_t idleCount();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlSlot>> idle_;
  size_t inUse_ = 0;      // slots acquired and not yet released
  size_t peakInUse_ = 0;  // the most in use at once since closeIdle
};

}  // namespace movra
