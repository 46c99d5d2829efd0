#include "agents/docker/reply.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace movra::agents::docker {
namespace {

using nlohmann::json;

Result<json> parse(std::string_view what, std::string_view body) {
  Result<json> doc = parseJson(body);
  if (!doc.ok()) return Error::wrap(fmt::format("decode {}", what), doc.error());
  return doc;
}

Error wrongType(std::string_view what, std::string_view key, std::string_view expected,
                const json& got) {
  return Error::New(fmt::format("decode {}: member \"{}\": expected {}, got {}", what, key,
                                expected, got.type_name()));
}

// Reads an optional text member; missing or null leaves out unchanged.
Error readString(std::string_view what, const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(what, key, "string", *it);
  out = it->get<std::string>();
  return {};
}

Error readBool(std::string_view what, const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(what, key, "boolean", *it);
  out = it->get<bool>();
  return {};
}

Result<json> parseObject(std::string_view what, std::string_view body) {
  Result<json> doc = parse(what, body);
  if (!doc.ok()) return doc;
  if (!doc->is_object()) {
    return Error::New(fmt::format("decode {}: expected an object, got {}", what, doc->type_name()));
  }
  return doc;
}

Result<Command> decodeCommand(const json& j) {
  constexpr std::string_view kWhat = "command";
  if (!j.is_object()) {
    return Error::New(fmt::format("decode command: expected an object, got {}", j.type_name()));
  }
  Command c;
  if (Error e = readString(kWhat, j, "id", c.ID); !e.ok()) return e;
  if (Error e = readString(kWhat, j, "type", c.Type); !e.ok()) return e;
  auto it = j.find("payload");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType(kWhat, "payload", "object", *it);
    c.Payload = *it;
  }
  return c;
}

}  // namespace

Result<ReportResponse> DecodeReportResponse(std::string_view body) {
  constexpr std::string_view kWhat = "report response";
  Result<json> doc = parseObject(kWhat, body);
  if (!doc.ok()) return doc.error();
  ReportResponse r;
  if (Error e = readBool(kWhat, *doc, "success", r.Success); !e.ok()) return e;
  auto it = doc->find("commands");
  if (it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return wrongType(kWhat, "commands", "array", *it);
    std::vector<Command> commands;
    commands.reserve(it->size());
    for (const json& item : *it) {
      Result<Command> c = decodeCommand(item);
      if (!c.ok()) return Error::wrap(fmt::format("decode {}", kWhat), c.error());
      commands.push_back(std::move(*c));
    }
    r.Commands = std::move(commands);
  }
  return r;
}

Result<ErrorReply> DecodeErrorReply(std::string_view body) {
  constexpr std::string_view kWhat = "error reply";
  Result<json> doc = parseObject(kWhat, body);
  if (!doc.ok()) return doc.error();
  ErrorReply r;
  if (Error e = readString(kWhat, *doc, "error", r.Error); !e.ok()) return e;
  if (Error e = readString(kWhat, *doc, "code", r.Code); !e.ok()) return e;
  return r;
}

Result<VersionReply> DecodeVersionReply(std::string_view body) {
  constexpr std::string_view kWhat = "version reply";
  Result<json> doc = parseObject(kWhat, body);
  if (!doc.ok()) return doc.error();
  VersionReply r;
  if (Error e = readString(kWhat, *doc, "version", r.Version); !e.ok()) return e;
  return r;
}

Result<std::string> EncodeCommandAck(const CommandAck& ack) {
  JsonWriter w;
  w.beginObject();
  w.key("hostId").string(ack.HostID);
  w.key("status").string(ack.Status);
  if (!ack.Message.empty()) w.key("message").string(ack.Message);
  w.endObject();
  return std::move(w).finish();
}

}  // namespace movra::agents::docker
