/*
 * Pins how reply bodies turn into structs and how an acknowledgement turns into text. The decoder
 * tests feed literal bodies, check ok() before touching the result, and then compare members or
 * look for a piece of the error text. The tests share no state, so they can run in any order.
 */
#include "agents/docker/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace movra::agents::docker {
namespace {

TEST(DecodeReportResponse, ReadsCommandsInOrderAndIgnoresUnknownKeys) {
  Result<ReportResponse> r =
      DecodeReportResponse(R"({"success":true,"extra":{"a":1},"commands":[)"
                           R"({"id":"c1","type":"STOP","payload":{"n":1,"s":["x"]},"other":2},)"
                           R"({"id":"c2","type":"noop"}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Success);
  ASSERT_TRUE(r->Commands.has_value());
  ASSERT_EQ(r->Commands->size(), 2u);
  EXPECT_EQ((*r->Commands)[0].ID, "c1");
  EXPECT_EQ((*r->Commands)[0].Type, "STOP");
  // The payload is compared as compact dumped text, so key order counts: nlohmann's default object
  // keeps its keys sorted, which puts "n" before "s".
  EXPECT_EQ((*r->Commands)[0].Payload.dump(), R"({"n":1,"s":["x"]})");
  EXPECT_EQ((*r->Commands)[1].ID, "c2");
  EXPECT_TRUE((*r->Commands)[1].Payload.is_null());
}

TEST(DecodeReportResponse, MissingAndNullMembersAreZero) {
  for (const char* body : {"{}", R"({"success":null,"commands":null})"}) {
    Result<ReportResponse> r = DecodeReportResponse(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_FALSE(r->Success);
    // Missing and null both leave the optional unset, while the [] case below gives a set but
    // empty list. Code that dereferences Commands has to test it first.
    EXPECT_FALSE(r->Commands.has_value());
  }
  Result<ReportResponse> empty = DecodeReportResponse(R"({"success":false,"commands":[]})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->Commands.has_value());
  EXPECT_TRUE(empty->Commands->empty());
}

TEST(DecodeReportResponse, RejectsWrongTypesAndNonJson) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view carries its length, which the body with a NUL inside needs: {"success":true}
    // is 16 characters, so the NUL sits at offset 16, and a plain C string would end there and
    // read as valid JSON.
    std::string_view body;
    const char* wantInError;
  } cases[] = {
      {"not json", "decode report response"},
      {"{\"success\":true}\0garbage"sv, "decode report response: NUL byte at offset 16"},
      {"", "decode report response"},
      {"[]", "expected an object"},
      {R"({"success":"yes"})", R"(member "success": expected boolean, got string)"},
      {R"({"commands":{}})", R"(member "commands": expected array, got object)"},
      {R"({"commands":["stop"]})", R"(member "commands[0]": expected object, got string)"},
      {R"({"commands":[{"id":7}]})", R"(member "commands[0].id": expected string, got number)"},
      {R"({"commands":[{"id":"c","payload":[1]}]})",
       R"(member "commands[0].payload": expected object)"},
  };
  for (const Case& c : cases) {
    Result<ReportResponse> r = DecodeReportResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // A substring is enough, so a case fixes the member path and the types named but not the whole
    // wording.
    EXPECT_NE(r.error().text().find(c.wantInError), std::string::npos)
        << c.body << " -> " << r.error().text();
  }
}

TEST(DecodeErrorReply, ReadsErrorAndCode) {
  Result<ErrorReply> r =
      DecodeErrorReply(R"({"error":"Host was removed","code":"INVALID_REPORT","x":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Error, "Host was removed");
  EXPECT_EQ(r->Code, "INVALID_REPORT");
  EXPECT_FALSE(DecodeErrorReply("Internal Server Error").ok());
  // A key that is read must have the right type: a numeric code fails the whole reply instead of
  // leaving Code empty, while a null error in the next line reads as an empty string.
  EXPECT_FALSE(DecodeErrorReply(R"({"code":404})").ok());
  ASSERT_TRUE(DecodeErrorReply(R"({"error":null})").ok());
}

TEST(DecodeVersionReply, ReadsVersion) {
  Result<VersionReply> r = DecodeVersionReply(R"({"version":"1.4.0","notes":"x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Version, "1.4.0");
  Result<VersionReply> none = DecodeVersionReply("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, "");
  EXPECT_FALSE(DecodeVersionReply(R"({"version":1.4})").ok());
}

TEST(EncodeCommandAck, LeavesOutEmptyMessage) {
  Result<std::string> done = EncodeCommandAck({"h1", "completed", "Agent shutting down"});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, R"({"hostId":"h1","status":"completed","message":"Agent shutting down"})");
  // Only an empty message is dropped; an empty host ID still gets its key.
  Result<std::string> bare = EncodeCommandAck({"", "failed", ""});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, R"({"hostId":"","status":"failed"})");
}

}  // namespace
}  // namespace movra::agents::docker
