// Swarm inference from container labels, which any container's creator sets: containers with
// random swarm labels (and the slot label parser on raw text) never crash the inference, give
// at most one task per container, and services that count no more tasks than there are.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "dockeragent/swarm_infer_internal.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::dockeragent;
  FuzzedDataProvider p(data, size);
  (void)parseSlotLabel(p.ConsumeRandomLengthString(32));

  const std::string_view keys[] = {kLabelServiceID,     kLabelServiceName, kLabelTaskID,
                                   kLabelNodeID,        kLabelNodeName,    kLabelDesiredState,
                                   kLabelSlot,          kLabelTaskMessage, kLabelTaskError,
                                   kLabelStackNamespace};
  std::vector<movra::agents::docker::Container> containers(p.ConsumeIntegralInRange(0, 6));
  for (auto& c : containers) {
    c.ID = p.ConsumeRandomLengthString(8);
    c.Name = p.ConsumeRandomLengthString(8);
    c.Image = p.ConsumeRandomLengthString(8);
    c.State = p.PickValueInArray({"running", "exited", "paused", "created", ""});
    for (int n = p.ConsumeIntegralInRange(0, 8); n > 0; --n) {
      c.Labels[std::string(p.PickValueInArray(keys))] = p.ConsumeRandomLengthString(12);
    }
  }
  Info info;
  info.Swarm.NodeID = p.ConsumeRandomLengthString(8);

  auto tasks = deriveSwarmTasksFromContainers(containers, info);
  MOVRA_FUZZ_CHECK(tasks.size() <= containers.size());
  auto services = deriveSwarmServicesFromData(tasks, containers);
  MOVRA_FUZZ_CHECK(services.size() <= tasks.size());
  for (const auto& s : services) {
    MOVRA_FUZZ_CHECK(s.RunningTasks >= 0 && s.CompletedTasks >= 0);
    MOVRA_FUZZ_CHECK(s.RunningTasks + s.CompletedTasks <= static_cast<int64_t>(tasks.size()));
  }
  return 0;
}
