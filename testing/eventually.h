// Waiting in tests for something another thread or process does, with a deadline generous
// enough for a loaded CI machine: a test that would otherwise spin until CTest's timeout fails
// instead, with its own message. Never use it to require that something happens quickly.
#pragma once

#include <chrono>
#include <functional>

namespace movra::testing {

// Polls `done` every `poll` until it holds or `timeout` has passed; returns its last value.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace movra::testing
