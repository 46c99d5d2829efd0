/*
 * Checks the label-based inference on containers and tasks built by hand, without an engine. The
 * helpers fill the few fields that the derivations read and leave the rest at their defaults, so
 * an unexpected value in a result points at the derivation. Tasks are checked by position, because
 * they follow container order; where several services come back they are looked up by ID, so those
 * checks do not rest on the order of the groups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dockeragent/swarm_infer_internal.h"

namespace movra::dockeragent {
namespace {

using agents::docker::Container;
using agents::docker::LabelTable;
using agents::docker::Service;
using agents::docker::Task;

Container taskContainer(std::string id, std::string state, LabelTable labels) {
  Container c;
  c.ID = std::move(id);
  // Built from c.ID, not from id, which has already been moved from.
  c.Name = "name-" + c.ID;
  c.State = std::move(state);
  c.Labels = std::move(labels);
  return c;
}

Info infoWithNode(std::string nodeID) {
  Info info;
  info.Swarm.NodeID = std::move(nodeID);
  return info;
}

TEST(IsTaskCompletedState, CompletedWordsInAnyCase) {
  for (const char* s : {"complete", "Completed", "FAILED", "rejected", "ShutDown"}) {
    EXPECT_TRUE(isTaskCompletedState(s)) << s;
  }
  // "exited" and "dead" describe a container that has stopped, yet they are not among the
  // completed words. The leading space in " shutdown" shows that this function does not trim; the
  // task derivation trims the state before storing it.
  for (const char* s : {"exited", "running", "", " shutdown", "dead", "orphaned"}) {
    EXPECT_FALSE(isTaskCompletedState(s)) << s;
  }
}

TEST(ParseSlotLabel, SignedDecimalElseZero) {
  // "007" shows that leading zeros do not switch to octal. The twenty nines overflow int64_t and
  // give 0 instead of a clamped value, while the last case is exactly the lowest value and must
  // survive, which works only if the minus is parsed together with the digits.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"3", 3},
               {"-2", -2},
               {"+4", 4},
               {"007", 7},
               {"", 0},
               {"abc", 0},
               {"1x", 0},
               {" 5", 0},
               {"5 ", 0},
               {"-", 0},
               {"1.5", 0},
               {"99999999999999999999", 0},
               {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : cases) EXPECT_EQ(parseSlotLabel(c.text), c.want) << '"' << c.text << '"';
}

TEST(DeriveSwarmTasks, FromLabelledContainers) {
  // The state carries a space, a capital and a newline to show that it is trimmed and lowered; the
  // message label below has spaces that must stay.
  Container full = taskContainer("c-full", " Running\n",
                                 {{std::string(kLabelServiceID), "svc-1"},
                                  {std::string(kLabelServiceName), "web"},
                                  {std::string(kLabelTaskID), "task-1"},
                                  {std::string(kLabelNodeID), "node-label"},
                                  {std::string(kLabelNodeName), "node-a"},
                                  {std::string(kLabelDesiredState), "running"},
                                  {std::string(kLabelSlot), "2"},
                                  {std::string(kLabelTaskMessage), " started "},
                                  {std::string(kLabelTaskError), "oops"}});
  full.CreatedAt = Time::fromUnix(100);
  full.StartedAt = Time::fromUnix(200);
  full.FinishedAt = Time{};  // the zero point: not a completion time
  // Lacks the task, node and start values, so it takes the fallbacks: container ID as task ID, the
  // engine's node, and slot 0 for "abc".
  Container nameOnly =
      taskContainer("c-name", "exited",
                    {{std::string(kLabelServiceName), "db"}, {std::string(kLabelSlot), "abc"}});
  nameOnly.FinishedAt = Time::fromUnix(300);
  Container negativeSlot =
      taskContainer("c-neg", "created",
                    {{std::string(kLabelServiceID), "svc-2"}, {std::string(kLabelSlot), "-3"}});
  // Other swarm labels without a service do not make a task.
  Container noService = taskContainer(
      "c-other", "running", {{std::string(kLabelTaskID), "t"}, {std::string(kLabelNodeID), "n"}});
  Container plain = taskContainer("c-plain", "running", {});

  // The two containers without a service sit between the others, so inputs 0, 2 and 4 must come
  // out as tasks 0, 1 and 2.
  std::vector<Task> tasks = deriveSwarmTasksFromContainers(
      {full, noService, nameOnly, plain, negativeSlot}, infoWithNode("engine-node"));
  ASSERT_EQ(tasks.size(), 3u);

  const Task& a = tasks[0];
  EXPECT_EQ(a.ID, "task-1");
  EXPECT_EQ(a.ServiceID, "svc-1");
  EXPECT_EQ(a.ServiceName, "web");
  EXPECT_EQ(a.Slot, 2);
  EXPECT_EQ(a.NodeID, "node-label");
  EXPECT_EQ(a.NodeName, "node-a");
  EXPECT_EQ(a.DesiredState, "running");
  EXPECT_EQ(a.CurrentState, "running");
  EXPECT_EQ(a.Error, "oops");
  EXPECT_EQ(a.Message, " started ");  // label values stay as they are
  EXPECT_EQ(a.ContainerID, "c-full");
  EXPECT_EQ(a.ContainerName, "name-c-full");
  EXPECT_EQ(a.CreatedAt, Time::fromUnix(100));
  // The derivation has no source for an update time and leaves it unset.
  EXPECT_FALSE(a.UpdatedAt);
  EXPECT_EQ(a.StartedAt, Time::fromUnix(200));
  EXPECT_FALSE(a.CompletedAt);

  const Task& b = tasks[1];
  EXPECT_EQ(b.ID, "c-name");
  EXPECT_EQ(b.ServiceID, "");
  EXPECT_EQ(b.ServiceName, "db");
  EXPECT_EQ(b.Slot, 0);
  EXPECT_EQ(b.NodeID, "engine-node");
  EXPECT_EQ(b.CurrentState, "exited");
  EXPECT_FALSE(b.StartedAt);
  EXPECT_EQ(b.CompletedAt, Time::fromUnix(300));

  EXPECT_EQ(tasks[2].Slot, -3);
  EXPECT_EQ(tasks[2].ID, "c-neg");
}

TEST(DeriveSwarmTasks, NothingToWorkFrom) {
  EXPECT_TRUE(deriveSwarmTasksFromContainers({}, Info{}).empty());
  // This container has a label, so it passes the check for empty labels and is dropped only
  // because it names no service.
  EXPECT_TRUE(deriveSwarmTasksFromContainers({taskContainer("c", "running", {{"x", "y"}})}, Info{})
                  .empty());
}

Task task(std::string serviceID, std::string serviceName, std::string state) {
  Task t;
  t.ServiceID = std::move(serviceID);
  t.ServiceName = std::move(serviceName);
  t.CurrentState = std::move(state);
  return t;
}

// The pointer leads into the given list and is valid only while that list is unchanged; nullptr
// means no such ID.
const Service* byID(const std::vector<Service>& services, const std::string& id) {
  for (const Service& s : services) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

TEST(DeriveSwarmServices, GroupsCountsAndEnriches) {
  // The second svc-1 task has no name and must not erase "web"; the fourth replaces it. "RUNNING"
  // must count as running in spite of its case.
  std::vector<Task> tasks = {
      task("svc-1", "web", "running"),
      task("svc-1", "", "exited"),
      task("", "db", "RUNNING"),
      task("svc-1", "web-renamed", "starting"),
      task("svc-job", "job", "complete"),
      task("svc-job", "job", "failed"),
      task("", "", "running"),  // no service: not counted
  };
  LabelTable web1 = {{std::string(kLabelServiceID), "svc-1"},
                     {std::string(kLabelStackNamespace), "first"}};
  LabelTable web2 = {{std::string(kLabelServiceID), "svc-1"},
                     {std::string(kLabelStackNamespace), "last"}};
  Container c0 = taskContainer("c0", "running", web1);  // no image: the next one's wins
  Container c1 = taskContainer("c1", "running", web2);
  c1.Image = "web:1";
  Container c2 = taskContainer("c2", "running", web1);
  c2.Image = "web:2";
  Container c3 = taskContainer("c3", "running", {{std::string(kLabelServiceName), "db"}});
  c3.Image = "db:1";
  // Its service has no task, so it must neither add a fourth service nor lend its image to
  // another.
  Container stranger = taskContainer("c4", "running", {{std::string(kLabelServiceID), "other"}});
  stranger.Image = "x";

  std::vector<Service> services = deriveSwarmServicesFromData(tasks, {c0, c1, c2, stranger, c3});
  ASSERT_EQ(services.size(), 3u);

  const Service* web = byID(services, "svc-1");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Name, "web-renamed");
  // All three svc-1 tasks count as desired; "exited" and "starting" count neither as running nor
  // as completed.
  EXPECT_EQ(web->DesiredTasks, 3);
  EXPECT_EQ(web->RunningTasks, 1);
  EXPECT_EQ(web->CompletedTasks, 0);  // exited is not a completed state
  EXPECT_EQ(web->Image, "web:1");
  EXPECT_EQ(web->Stack, "first");
  // The containers come as "first", "last", "first", so the final write to the label is "first"
  // again. The next test uses two different values to tell the label from the Stack field.
  EXPECT_EQ(web->Labels, (LabelTable{{std::string(kLabelStackNamespace), "first"}}));

  // This task has no service ID, so its name serves as ID, and c3 finds the group through its name
  // label.
  const Service* db = byID(services, "db");  // grouped and named by the service name
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Name, "db");
  EXPECT_EQ(db->RunningTasks, 1);
  EXPECT_EQ(db->Image, "db:1");
  EXPECT_EQ(db->Stack, "");
  EXPECT_TRUE(db->Labels.empty());

  const Service* job = byID(services, "svc-job");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->DesiredTasks, 2);
  EXPECT_EQ(job->CompletedTasks, 2);
  EXPECT_EQ(job->Image, "");

  // Labels say nothing about these members, so inferred services leave them at their defaults.
  for (const Service& s : services) {
    EXPECT_EQ(s.Mode, "");
    EXPECT_TRUE(s.EndpointPorts.empty());
    EXPECT_FALSE(s.UpdateStatus);
    EXPECT_FALSE(s.CreatedAt);
    EXPECT_FALSE(s.UpdatedAt);
  }
}

TEST(DeriveSwarmServices, StackLabelOfTheLastContainerWins) {
  LabelTable a = {{std::string(kLabelServiceID), "s"}, {std::string(kLabelStackNamespace), "one"}};
  LabelTable b = {{std::string(kLabelServiceID), "s"}, {std::string(kLabelStackNamespace), "two"}};
  std::vector<Service> services = deriveSwarmServicesFromData(
      {task("s", "svc", "running")},
      {taskContainer("c1", "running", a), taskContainer("c2", "running", b)});
  ASSERT_EQ(services.size(), 1u);
  // Here the two differ: Stack is set once, while the label is overwritten by each later container
  // with a stack.
  EXPECT_EQ(services[0].Stack, "one");
  EXPECT_EQ(services[0].Labels.at(std::string(kLabelStackNamespace)), "two");
}

TEST(DeriveSwarmServices, NothingToWorkFrom) {
  Container c = taskContainer("c", "running", {{std::string(kLabelServiceID), "s"}});
  // Containers alone never create a service, even with a service label; groups come from tasks
  // only.
  EXPECT_TRUE(deriveSwarmServicesFromData({}, {c}).empty());
  EXPECT_TRUE(deriveSwarmServicesFromData({task("", "", "running")}, {c}).empty());
}

}  // namespace
}  // namespace movra::dockeragent
