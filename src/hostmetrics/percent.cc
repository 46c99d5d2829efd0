#include "hostmetrics/collector.h"

namespace movra::hostmetrics {

double calculatePercent(uint64_t total, uint64_t used) {
  if (total == 0) return 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

double clampPercent(double v) {
  if (v < 0) return 0;
  if (v > 100) return 100;
  return v;  // NaN compares false both ways and passes through
}

}  // namespace movra::hostmetrics
