#include "testing/damage.h"

namespace movra::testing {

std::string damaged(std::string_view text, std::string_view bytes, std::mt19937& rng) {
  std::string out(text);
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0 && !out.empty(); --n) {
    size_t at = rng() % out.size();
    char b = bytes[rng() % bytes.size()];
    switch (rng() % 3) {
      case 0:
        out[at] = b;
        break;
      case 1:
        out.insert(at, 1, b);
        break;
      default:
        out.erase(at, 1);
    }
  }
  return out;
}

}  // namespace movra::testing
