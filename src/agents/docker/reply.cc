/*
 * Turns the server's JSON replies into plain structs and a command acknowledgement into JSON. Each
 * decoder hands decodeJsonObject a label for its error text and a callback that fills a local
 * struct, which the caller receives only if no error came back.
 */
#include "agents/docker/reply.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace movra::agents::docker {
namespace {

using nlohmann::json;

// The payload is copied whole, so the command does not depend on the parsed document; with no
// payload it stays JSON null.
void fillCommand(JsonMemberReader& r, const json& j, Command& c) {
  r.str(j, "id", c.ID);
  r.str(j, "type", c.Type);
  if (const json* payload = r.object(j, "payload")) c.Payload = *payload;
}

}  // namespace

Result<ReportResponse> DecodeReportResponse(std::string_view body) {
  ReportResponse out;
  Error err = decodeJsonObject("report response", body, [&](JsonMemberReader& r, const json& j) {
    r.boolean(j, "success", out.Success);
    if (const json* list = r.array(j, "commands")) {
      // Built aside and then moved in, so an empty array still gives a present list, while a
      // missing or null one leaves Commands absent.
      std::vector<Command> commands;
      commands.reserve(list->size());
      // Stops after the first bad element, which keeps its path, such as commands[0].id, as the
      // reported error.
      for (size_t i = 0; i < list->size() && r.ok(); ++i) {
        std::string path = fmt::format("commands[{}]", i);
        if (!(*list)[i].is_object()) return r.fail(r.pathOf(path), "object", (*list)[i]);
        JsonMemberReader c = r.child(path);
        Command command;
        fillCommand(c, (*list)[i], command);
        commands.push_back(std::move(command));
      }
      out.Commands = std::move(commands);
    }
  });
  if (!err.ok()) return err;
  return out;
}

Result<ErrorReply> DecodeErrorReply(std::string_view body) {
  ErrorReply out;
  Error err = decodeJsonObject("error reply", body, [&](JsonMemberReader& r, const json& j) {
    r.str(j, "error", out.Error);
    r.str(j, "code", out.Code);
  });
  if (!err.ok()) return err;
  return out;
}

Result<VersionReply> DecodeVersionReply(std::string_view body) {
  VersionReply out;
  Error err = decodeJsonObject("version reply", body, [&](JsonMemberReader& r, const json& j) {
    r.str(j, "version", out.Version);
  });
  if (!err.ok()) return err;
  return out;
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
