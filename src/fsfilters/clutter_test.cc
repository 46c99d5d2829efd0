#include "fsfilters/clutter.h"

#include <gtest/gtest.h>

namespace movra::fsfilters {
namespace {

TEST(PerContainerOrServiceMount, OnlyWhatLiesBelowTheEnginesAndCredentialFolders) {
  for (const char* m :
       {"/var/lib/docker/overlay2/abc/merged", "/var/lib/containers/storage/overlay",
        "/var/lib/containers/storage/overlay-containers/abc/userdata/shm",
        "/run/credentials/getty@tty1.service"}) {
    EXPECT_TRUE(IsPerContainerOrServiceMount(m)) << m;
  }
  // A disk of its own for the engine's data is a disk like any other.
  for (const char* m :
       {"/var/lib/docker", "/var/lib/docker/", "/var/lib/dockerd/x", "/var/lib/containers",
        "/run/credentials", "/run", "/", "/srv/var/lib/docker/x"}) {
    EXPECT_FALSE(IsPerContainerOrServiceMount(m)) << m;
  }
}

}  // namespace
}  // namespace movra::fsfilters
