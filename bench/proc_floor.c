/* The floor for a host collection: a minimal C program that reads the same kernel sources as a
 * host cycle once (/proc/stat, /proc/meminfo, /proc/loadavg, /proc/net/dev, /proc/uptime,
 * /proc/self/mountinfo with statvfs of each mount, getifaddrs) and parses nothing beyond what
 * is needed to find the mount points. Times N collections with getrusage and prints the CPU
 * per collection and its peak resident set.
 *
 *   proc_floor [iterations]      (default 1000)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 16];

/* Reads the whole file into buf; returns its length (0 on failure). */
static size_t slurp(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
    if (len == sizeof buf - 1) break;
  }
  close(fd);
  buf[len] = 0;
  return len;
}

static volatile unsigned long sink;

static void collect(void) {
  static const char* files[] = {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/net/dev",
                                "/proc/uptime"};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) sink += slurp(files[i]);

  /* mountinfo: the fifth field is the mount point; statvfs each one. */
  size_t len = slurp("/proc/self/mountinfo");
  char* save = NULL;
  char paths[512][256];
  int npaths = 0;
  for (char* line = strtok_r(buf, "\n", &save); line && npaths < 512;
       line = strtok_r(NULL, "\n", &save)) {
    char* f = line;
    for (int field = 0; field < 4 && f; ++field) {
      f = strchr(f, ' ');
      if (f) ++f;
    }
    if (!f) continue;
    char* end = strchr(f, ' ');
    size_t n = end ? (size_t)(end - f) : strlen(f);
    if (n >= sizeof paths[0]) continue;
    memcpy(paths[npaths], f, n);
    paths[npaths][n] = 0;
    ++npaths;
  }
  (void)len;
  for (int i = 0; i < npaths; ++i) {
    struct statvfs st;
    if (statvfs(paths[i], &st) == 0) sink += st.f_blocks;
  }

  struct ifaddrs* ifa = NULL;
  if (getifaddrs(&ifa) == 0) {
    for (struct ifaddrs* p = ifa; p; p = p->ifa_next) sink += p->ifa_flags;
    freeifaddrs(ifa);
  }
}

static double cpuSeconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
         (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  long iterations = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
  if (iterations <= 0) {
    fprintf(stderr, "usage: proc_floor [iterations]\n");
    return 2;
  }
  collect(); /* warm the caches and the loader */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  double c0 = cpuSeconds();
  for (long i = 0; i < iterations; ++i) collect();
  double c1 = cpuSeconds();
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf(
      "proc_floor: %ld collections: CPU %.3f ms per collection (wall %.3f ms), peak RSS %.1f MB\n",
      iterations, (c1 - c0) * 1e3 / (double)iterations, wall * 1e3 / (double)iterations,
      (double)ru.ru_maxrss / 1024.0);
  return 0;
}
