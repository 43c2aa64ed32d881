/*
 * Byte streams built in memory, some by libdbus and some by hand, go through BusStream, and the
 * tests check what it makes of them. A stream is told at construction which side is speaking: a
 * client opens with a zero byte and text lines up to BEGIN, while a bus may only send as many
 * answer lines as expectAnswers allows before its messages. The helper feed cuts the bytes into
 * pieces and gathers the results in one Fed, so a test can compare different cuts of the same
 * input. Refused input leaves its reason in problem().
 */
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopTestSupport.h"
#include "platform/linux/BusStream.h"

namespace vk::linux_backend {
namespace {

using testsupport::marshalled;

std::string hello(uint32_t serial) {
  return marshalled(
      dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"),
      serial);
}

// A method return takes its reply serial from the call it answers, so a throwaway call is given
// that serial first and released once the reply exists. replyTo(1, 9, "x") is thus message 9
// answering call 1.
std::string replyTo(uint32_t serial, uint32_t ownSerial, const char* text) {
  DBusMessage* call = dbus_message_new_method_call("x.y", "/", "x.y", "Z");
  dbus_message_set_serial(call, serial);
  DBusMessage* reply = dbus_message_new_method_return(call);
  dbus_message_unref(call);
  dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return marshalled(reply, ownSerial);
}

// The text passes through a C string, so a body with a zero byte would end there. No destination
// is set, which the first test relies on.
std::string signalWithBody(uint32_t serial, const std::string& body) {
  DBusMessage* signal = dbus_message_new_signal("/a", "x.y", "Changed");
  const char* text = body.c_str();
  dbus_message_append_args(signal, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return marshalled(signal, serial);
}

// The same read is handed to the stream for each piece, so lines and messages add up over the
// whole input. ok turns false at the first refused piece, and the pieces after it are not fed.
struct Fed {
  bool ok = true;
  BusStream::Read read;
  std::string problem;
};

// Feeds `bytes` in pieces of `piece` bytes (all at once for 0).
Fed feed(BusStream& stream, const std::string& bytes, size_t piece = 0) {
  Fed fed;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The step must not be zero or the loop would not advance. Ten bytes in pieces of 4 go in as 4,
  // 4 and 2; empty input makes no call at all and leaves ok true.
  const size_t step = piece ? piece : std::max<size_t>(bytes.size(), 1);
  for (size_t at = 0; at < bytes.size() && fed.ok; at += step)
    fed.ok = stream.feed(data + at, std::min(step, bytes.size() - at), fed.read);
  fed.problem = stream.problem();
  return fed;
}

// The leading zero byte is added as a counted string, because a literal that began with it would
// convert to an empty string.
const std::string clientGreeting = std::string(1, '\0') + "AUTH EXTERNAL 31303030\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n";

TEST(BusStreamTest, AClientsGreetingAndQuestionsAreReadHoweverTheyArriveCut) {
  const std::string wire = clientGreeting + hello(1) + signalWithBody(2, std::string(5000, 'x')) +
                           marshalled(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                   "org.freedesktop.DBus", "AddMatch"),
                                      3);
  // Whole, then cut after each byte, then at sizes that fall inside lines and headers. The
  // signal's body of 5000 letters is longer than the largest piece, so that message has to be put
  // together from several calls.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    BusStream stream(BusStream::Sender::client);
    const Fed fed = feed(stream, wire, piece);
    ASSERT_TRUE(fed.ok) << fed.problem;
    // The greeting has three lines, but BEGIN is reported through began and is not counted here.
    EXPECT_EQ(fed.read.lines, 2);
    EXPECT_TRUE(fed.read.began);
    ASSERT_EQ(fed.read.messages.size(), 3u);
    EXPECT_EQ(fed.read.messages[0].type, BusStream::methodCall);
    EXPECT_EQ(fed.read.messages[0].serial, 1u);
    EXPECT_EQ(fed.read.messages[0].destination, "org.freedesktop.DBus");
    EXPECT_EQ(fed.read.messages[0].member, "Hello");
    EXPECT_FALSE(fed.read.messages[0].noReplyExpected);
    EXPECT_EQ(fed.read.messages[1].member, "Changed");
    // A header without a destination field reads as an empty string, not as a failure.
    EXPECT_EQ(fed.read.messages[1].destination, "");
    EXPECT_EQ(fed.read.messages[2].member, "AddMatch");
    EXPECT_EQ(fed.read.messages[2].serial, 3u);
  }
}

TEST(BusStreamTest, TheBusSpeaksMessagesOnlyAfterAnsweringEveryLine) {
  const std::string answers = "OK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(piece);
    BusStream stream(BusStream::Sender::bus);
    // Two answer lines are due, and the client has already begun, so the bytes after the second
    // line are read as messages.
    stream.expectAnswers(2, true);
    const Fed fed = feed(stream, answers + replyTo(1, 9, ":1.42"), piece);
    ASSERT_TRUE(fed.ok) << fed.problem;
    EXPECT_EQ(fed.read.lines, 2);
    ASSERT_EQ(fed.read.messages.size(), 1u);
    EXPECT_EQ(fed.read.messages[0].type, BusStream::methodReturn);
    EXPECT_EQ(fed.read.messages[0].replySerial, std::optional<uint32_t>(1));
  }
  // Answered, but the client has not begun: nothing more is due.
  BusStream early(BusStream::Sender::bus);
  // One line is due and OK fills it. With false for the second argument no message may follow, so
  // the reply's first bytes are refused.
  early.expectAnswers(1, false);
  const Fed fed = feed(early, "OK 0123\r\n" + replyTo(1, 9, "x"));
  EXPECT_FALSE(fed.ok);
  EXPECT_EQ(fed.problem, "the bus spoke before it was asked");
}

// Built by hand so that the byte order does not depend on the machine running the test. The fixed
// part takes 16 bytes and the field 8, so the header ends on a multiple of 8 and needs no padding.
TEST(BusStreamTest, ABigEndianReplyIsRead) {
  // 'B', a method return, no flags, version 1; no body; serial 7; one field of
  // 8 bytes: the reply serial 3.
  const std::string wire{'B', 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8, 5, 1, 'u', 0, 0, 0, 0, 3};
  BusStream stream(BusStream::Sender::bus);
  // No answer lines are due and the client has begun, so the first byte fed already belongs to a
  // message.
  stream.expectAnswers(0, true);
  const Fed fed = feed(stream, wire);
  ASSERT_TRUE(fed.ok) << fed.problem;
  ASSERT_EQ(fed.read.messages.size(), 1u);
  EXPECT_EQ(fed.read.messages[0].serial, 7u);
  EXPECT_EQ(fed.read.messages[0].replySerial, std::optional<uint32_t>(3));
}

TEST(BusStreamTest, WhatIsNotDBusWithinTheBoundsIsRefused) {
  // Writes the 16 fixed bytes of a header: four single bytes, then body length, serial 1 and the
  // length of the fields. The numbers are little-endian whatever `order` says; a length of 1 << 20
  // becomes the bytes 0, 0, 16, 0.
  auto header = [](char order, char type, char version, uint32_t body, uint32_t fields) {
    std::string h{order, type, 0, version};
    for (uint32_t value : {body, 1u, fields})
      for (int k = 0; k < 4; ++k) h += static_cast<char>(value >> (8 * k) & 0xff);
    return h;
  };
  const std::string begun = std::string(1, '\0') + "BEGIN\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;
  };
  // The two huge cases announce 1 MiB of fields and nearly 4 GiB of body but send the fixed part
  // alone. The refusal must therefore come from the announced length, before the reader waits for
  // or stores the rest.
  const Case cases[] = {
      {"no credentials byte", "AUTH EXTERNAL\r\n", "the greeting does not start with the credentials byte"},
      {"an endless line", std::string(1, '\0') + std::string(BusStream::maxLineBytes + 1, 'A'),
       "a greeting line is longer than 16 KiB"},
      {"an unknown byte order", begun + header('x', 1, 1, 0, 0), "a message of unknown byte order"},
      {"no type", begun + header('l', 0, 1, 0, 0), "a message of no type"},
      {"another protocol", begun + header('l', 1, 2, 0, 0), "a message of an unknown protocol version"},
      {"a huge header", begun + header('l', 1, 1, 0, 1u << 20), "a message header is longer than 64 KiB"},
      {"a huge body", begun + header('l', 1, 1, 0xffffffffu, 0), "a message is longer than 128 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusStream stream(BusStream::Sender::client);
    const Fed fed = feed(stream, c.bytes);
    EXPECT_FALSE(fed.ok);
    EXPECT_EQ(fed.problem, c.problem);
    // Nothing more is read after that.
    BusStream::Read read;
    // A refusal is final for the stream: one further byte, whatever it holds, gets false again.
    const uint8_t more = 0;
    EXPECT_FALSE(stream.feed(&more, 1, read));
  }
}

// Header fields that overrun their header or have types the reader does not
// know end its reading of the fields, not its reading of the stream.
TEST(BusStreamTest, OddHeaderFieldsDoNotDerailTheStream) {
  const std::string begun = std::string(1, '\0') + "BEGIN\r\n";
  struct Case {
    const char* name;
    std::string fields;  // a multiple of 8 bytes
  };
  // The first case claims a string of 100 bytes inside fields that are 8 bytes long in total; the
  // others carry a signature the reader does not take as a single known type.
  const Case cases[] = {
      {"a string longer than the header", std::string{6, 1, 's', 0, 100, 0, 0, 0}},
      {"a field of two types", std::string{6, 2, 's', 's', 0, 0, 0, 0}},
      {"a variant field", std::string{6, 1, 'v', 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Little-endian, no body, serial 5. The length of the fields is written into one byte, so they
    // must stay short, and a multiple of 8 lets the next message start without padding.
    std::string message{'l', 1, 0, 1, 0, 0, 0, 0, 5, 0, 0, 0, static_cast<char>(c.fields.size()), 0, 0, 0};
    message += c.fields;
    BusStream stream(BusStream::Sender::client);
    const Fed fed = feed(stream, begun + message + hello(6));
    ASSERT_TRUE(fed.ok) << fed.problem;
    ASSERT_EQ(fed.read.messages.size(), 2u);
    // The serial sits in the fixed part, so it is known even though the fields could not be read.
    // Finding Hello afterwards shows that the reader moved on by the announced lengths.
    EXPECT_EQ(fed.read.messages[0].serial, 5u);
    EXPECT_EQ(fed.read.messages[0].destination, "");
    EXPECT_EQ(fed.read.messages[1].member, "Hello");
  }
}

}  // namespace
}  // namespace vk::linux_backend
