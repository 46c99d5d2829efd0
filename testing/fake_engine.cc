#include "testing/fake_engine.h"

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "testing/files.h"

namespace movra::testing {
namespace {

constexpr const char* kVersionPrefix = "(?:/v[0-9.]+)?";

std::string thisTreeTestdata() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata").string();
}

bool startsWithFold(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Escapes a literal for use inside a regular expression.
std::string regexLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

struct FakeEngine::Scenario {
  std::string folder;  // "" until loadScenario
  std::mutex mu;
  std::condition_variable cv;
  nlohmann::json list = nlohmann::json::array();
  std::map<std::string, std::string> names;  // ID to name, fixed when loaded
  std::map<std::string, FakeReply> inspectFail, statsFail;
  std::map<std::string, int> statsCount;
  size_t gate = 0, arrived = 0;
  std::chrono::milliseconds inspectDelay{0};
};

FakeEngine::FakeEngine(std::string socketPath, Flavor flavor, std::string testdataDir)
    : flavor_(flavor),
      dir_((testdataDir.empty() ? thisTreeTestdata() : testdataDir) + "/engine/"),
      server_(std::make_unique<FakeHttpServer>(std::move(socketPath))),
      scenario_(std::make_unique<Scenario>()) {
  libpod_ = flavor == kPodman;
  serverHeader_ = flavor == kPodman ? "Libpod/4.3.1 (linux)" : "Docker/20.10.24+dfsg1 (linux)";
  loadPresets();
}

FakeEngine::FakeEngine(Flavor flavor) : FakeEngine(std::make_unique<TempDir>(), flavor) {}

FakeEngine::FakeEngine(Flavor flavor, std::string infoJSON) : FakeEngine(flavor) {
  setInfo(std::move(infoJSON));
  setContainerList(nlohmann::json::array());
}

FakeEngine::FakeEngine(std::unique_ptr<TempDir> ownDir, Flavor flavor)
    : FakeEngine(ownDir->path() + "/engine.sock", flavor) {
  ownDir_ = std::move(ownDir);
}

// The server goes first: its handlers read the members below it.
FakeEngine::~FakeEngine() { server_.reset(); }

std::string FakeEngine::host() const { return "unix://" + server_->socketPath(); }
const std::string& FakeEngine::socketPath() const { return server_->socketPath(); }

void FakeEngine::setLibpodHeaders(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  libpod_ = on;
  serverHeader_ = on ? "Libpod/4.3.1 (linux)" : "Docker/20.10.24+dfsg1 (linux)";
}

void FakeEngine::setAPIVersion(std::string version) {
  std::lock_guard<std::mutex> lock(mu_);
  apiVersion_ = std::move(version);
}

void FakeEngine::setVersionRange(std::string apiVersion, std::string minAPIVersion) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    minAPIVersion_ = minAPIVersion;
  }
  nlohmann::json doc = {{"ApiVersion", apiVersion},
                        {"MinAPIVersion", minAPIVersion},
                        {"Version", "29.0.0"},
                        {"Os", "linux"}};
  serve("/version", 200, doc.dump());
}

void FakeEngine::emulateDocker29() {
  setAPIVersion("1.52");
  setVersionRange("1.52", "1.44");
}

namespace {

// "1.9" < "1.41" < "1.100".
bool versionBelow(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string pa, pb;
  for (;;) {
    bool more = static_cast<bool>(std::getline(x, pa, '.'));
    bool moreB = static_cast<bool>(std::getline(y, pb, '.'));
    if (!more && !moreB) return false;
    long va = more ? std::stol(pa) : 0, vb = moreB ? std::stol(pb) : 0;
    if (va != vb) return va < vb;
  }
}

}  // namespace

std::optional<FakeReply> FakeEngine::refuseOldVersion(const RecordedRequest& req) const {
  static const std::regex kVersioned("/v([0-9]+(?:\\.[0-9]+)*)/.*");
  std::string minimum;
  {
    std::lock_guard<std::mutex> lock(mu_);
    minimum = minAPIVersion_;
  }
  std::smatch m;
  if (minimum.empty() || !std::regex_match(req.path, m, kVersioned)) return std::nullopt;
  if (!versionBelow(m[1], minimum)) return std::nullopt;
  nlohmann::json body = {{"message", "client version " + m[1].str() +
                                         " is too old. Minimum supported API version is " +
                                         minimum +
                                         ", please upgrade your client to a newer version"}};
  return FakeReply::json(400, body.dump());
}

std::string FakeEngine::fixture(const std::string& relative) const {
  std::ifstream in(dir_ + relative, std::ios::binary);
  if (!in) throw std::runtime_error("fake engine: missing fixture " + dir_ + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeReply FakeEngine::replyFromCapture(const std::string& capture) {
  FakeReply r;
  size_t headEnd = capture.find("\r\n\r\n");
  std::string head = capture.substr(0, headEnd);
  r.body = headEnd == std::string::npos ? "" : capture.substr(headEnd + 4);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      size_t sp = line.find(' ');
      r.status = sp == std::string::npos ? 200 : std::stoi(line.substr(sp + 1));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The server writes its own framing and date; the engine headers are added per answer.
    if (startsWithFold(name, "Content-Length") || startsWithFold(name, "Date") ||
        startsWithFold(name, "Api-Version") || startsWithFold(name, "Server") ||
        startsWithFold(name, "Libpod-")) {
      continue;
    }
    r.headers.push_back({name, value});
  }
  return r;
}

FakeReply FakeEngine::withHeaders(FakeReply reply) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!apiVersion_.empty()) reply.headers.push_back({"Api-Version", apiVersion_});
  reply.headers.push_back({"Server", serverHeader_});
  if (libpod_) reply.headers.push_back({"Libpod-Api-Version", libpodVersion_});
  return reply;
}

void FakeEngine::handle(const std::string& method, const std::string& pattern,
                        FakeHandler handler) {
  server_->route(method, kVersionPrefix + pattern,
                 [this, handler = std::move(handler)](const RecordedRequest& req) {
                   if (std::optional<FakeReply> refusal = refuseOldVersion(req)) {
                     return withHeaders(*refusal);
                   }
                   return withHeaders(handler(req));
                 });
}

void FakeEngine::serve(const std::string& pattern, int status, std::string body,
                       std::string contentType) {
  FakeReply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", std::move(contentType)});
  reply.body = std::move(body);
  handle("GET", pattern, [reply](const RecordedRequest&) { return reply; });
}

void FakeEngine::serveFixture(const std::string& pattern, const std::string& fixtureName,
                              int status) {
  serve(pattern, status, fixture(fixtureName));
}

void FakeEngine::setInfo(std::string infoJSON) { serve("/info", 200, std::move(infoJSON)); }

void FakeEngine::setContainerList(nlohmann::json list) {
  {
    std::lock_guard<std::mutex> l(scenario_->mu);
    scenario_->list = std::move(list);
  }
  handle("GET", "/containers/json", [this](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(scenario_->mu);
    return FakeReply::json(200, scenario_->list.dump());
  });
}

void FakeEngine::loadScenario(const std::string& folder) {
  nlohmann::json list = nlohmann::json::parse(readFile(folder + "/containers.json"));
  {
    std::lock_guard<std::mutex> l(scenario_->mu);
    scenario_->folder = folder + "/";
    for (const nlohmann::json& e : list) {
      scenario_->names[e["Id"]] = e["Names"][0].get<std::string>().substr(1);
    }
  }
  setContainerList(std::move(list));
  handle("GET", "/containers/([^/]+)/(json|stats)",
         [this](const RecordedRequest& r) { return scenarioAnswer(r); });
}

std::string FakeEngine::idOf(const std::string& name) const {
  std::lock_guard<std::mutex> l(scenario_->mu);
  for (const auto& [id, n] : scenario_->names) {
    if (n == name) return id;
  }
  return "";
}

void FakeEngine::editEntry(const std::string& name, const nlohmann::json& patch) {
  std::lock_guard<std::mutex> l(scenario_->mu);
  for (nlohmann::json& e : scenario_->list) {
    if (e["Names"][0] == "/" + name) e.merge_patch(patch);
  }
}

void FakeEngine::failInspect(const std::string& name, FakeReply reply) {
  std::lock_guard<std::mutex> l(scenario_->mu);
  scenario_->inspectFail[name] = std::move(reply);
}

void FakeEngine::failStats(const std::string& name, FakeReply reply) {
  std::lock_guard<std::mutex> l(scenario_->mu);
  scenario_->statsFail[name] = std::move(reply);
}

void FakeEngine::clearFailures() {
  std::lock_guard<std::mutex> l(scenario_->mu);
  scenario_->inspectFail.clear();
  scenario_->statsFail.clear();
}

void FakeEngine::gateInspections(size_t n) {
  std::lock_guard<std::mutex> l(scenario_->mu);
  scenario_->gate = n;
  scenario_->arrived = 0;
}

void FakeEngine::delayInspections(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(scenario_->mu);
  scenario_->inspectDelay = d;
}

std::vector<RecordedRequest> FakeEngine::requests(const std::string& suffix) const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : server_->requests()) {
    if (r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

FakeReply FakeEngine::scenarioAnswer(const RecordedRequest& r) {
  static const std::regex kPath("(?:/v[0-9.]+)?/containers/([^/]+)/(json|stats)");
  std::smatch m;
  std::regex_match(r.path, m, kPath);
  const std::string id = m[1], what = m[2];
  Scenario& s = *scenario_;
  std::unique_lock<std::mutex> l(s.mu);
  auto it = s.names.find(id);
  if (it == s.names.end()) return FakeReply::json(404, R"({"message":"No such container"})");
  const std::string name = it->second;
  if (what == "json") {
    if (s.arrived < s.gate) {
      ++s.arrived;
      s.cv.notify_all();
      s.cv.wait_for(l, std::chrono::seconds(10), [&] { return s.arrived >= s.gate; });
    }
    if (auto f = s.inspectFail.find(name); f != s.inspectFail.end()) return f->second;
    FakeReply reply = FakeReply::json(200, readFile(s.folder + "inspect-" + name + ".json"));
    reply.delay = s.inspectDelay;
    return reply;
  }
  if (auto f = s.statsFail.find(name); f != s.statsFail.end()) return f->second;
  int n = ++s.statsCount[name];
  std::string series = s.folder + "stats-" + name + "-" + std::to_string(n) + ".json";
  std::string last = s.folder + "stats-" + name + "-2.json";
  std::string file = std::ifstream(series).good() ? series
                     : std::ifstream(last).good() ? last
                                                  : s.folder + "stats-" + name + ".json";
  return FakeReply::json(200, readFile(file));
}

void FakeEngine::loadPresets() {
  const std::string base = flavor_ == kPodman          ? "podman-4.3/"
                           : flavor_ == kDockerNoSwarm ? "docker-20.10-noswarm/"
                                                       : "docker-20.10/";
  // What no route answers: an unknown container gets the engine's own 404 reply.
  const bool podman = flavor_ == kPodman;
  server_->setDefault([this, podman](const RecordedRequest& req) {
    if (std::optional<FakeReply> refusal = refuseOldVersion(req)) return withHeaders(*refusal);
    static const std::regex kContainer("(?:/v[0-9.]+)?/containers/([^/]+)/(json|stats)");
    std::smatch m;
    if (std::regex_match(req.path, m, kContainer)) {
      std::string id = m[1];
      if (podman && m[2] == "stats") {  // Podman: 404 with an empty body
        FakeReply empty;
        empty.status = 404;
        return withHeaders(empty);
      }
      nlohmann::json body;
      if (podman) {
        body = {{"cause", "no such container"},
                {"message", "no container with name or ID \"" + id + "\" found: no such container"},
                {"response", 404}};
      } else {
        body = {{"message", "No such container: " + id}};
      }
      return withHeaders(FakeReply::json(404, body.dump()));
    }
    return withHeaders(FakeReply::text(404, "page not found"));
  });

  FakeReply ping = replyFromCapture(fixture(base + "ping.txt"));
  handle("*", "/_ping", [ping](const RecordedRequest&) { return ping; });
  serveFixture("/info", base + "info.json");

  std::vector<std::string> inspects, stats;
  if (flavor_ == kDocker) {
    inspects = {"inspect-fx-mounts.json", "inspect-fx-healthy.json", "inspect-fx-created.json"};
    stats = {"stats-fx-blkio.json", "stats-fx-exited.json"};
  } else if (flavor_ == kPodman) {
    inspects = {"inspect-fx-running.json"};
    stats = {"stats-fx-running-1.json"};
  }
  if (flavor_ != kDockerNoSwarm) serveFixture("/containers/json", base + "containers-all.json");
  for (const std::string& f : inspects) {
    std::string body = fixture(base + f);
    nlohmann::json doc = nlohmann::json::parse(body);
    std::string id = doc.value("Id", "");
    std::string name = doc.value("Name", "");
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    std::string alt = "(?:" + regexLiteral(id) + "|" + regexLiteral(id.substr(0, 12)) + "|" +
                      regexLiteral(name) + ")";
    serve("/containers/" + alt + "/json", 200, body);
  }
  for (const std::string& f : stats) {
    std::string body = fixture(base + f);
    nlohmann::json doc = nlohmann::json::parse(body);
    std::string id = doc.contains("id") ? doc.value("id", "") : doc.value("Id", "");
    std::string name = doc.value("name", "");
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    std::string alt = "(?:" + regexLiteral(id) + "|" + regexLiteral(id.substr(0, 12)) + "|" +
                      regexLiteral(name) + ")";
    serve("/containers/" + alt + "/stats", 200, body);
  }

  if (flavor_ == kDocker) {
    serveFixture("/services", base + "services-status.json");
    serveFixture("/tasks", base + "tasks.json");
  } else {
    FakeReply refusal = replyFromCapture(fixture(base + "error-services.txt"));
    handle("GET", "/(services|tasks)", [refusal](const RecordedRequest&) { return refusal; });
  }
}

}  // namespace movra::testing
