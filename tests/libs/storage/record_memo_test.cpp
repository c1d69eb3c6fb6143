#include "storage/record_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "json/read.h"

namespace storage {
namespace {

// A record that counts its decodes.
struct Note {
  std::string id;
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};

thread_local int decodes = 0;

base::Error FromJson(std::string_view json, Note& out) {
  ++decodes;
  return json::DecodeJson(json, [&](const json::JsonValue& value) {
    return value.ReadObject("Note", [&](const json::JsonValue& f) -> base::Error {
      if (f.KeyIs("id")) return f.Read(out.id);
      if (f.KeyIs("text")) return f.Read(out.text);
      return {};
    });
  });
}

// Reads `json` under `key` into a zero note.
Note Read(std::string_view key, std::string_view json) {
  Note note;
  EXPECT_FALSE(DecodeMemoized(key, json, note)) << json;
  return note;
}

TEST(RecordMemoTest, TheSameBytesUnderTheSameKeyAreDecodedOnce) {
  decodes = 0;
  EXPECT_EQ(Read("/memo/a", R"({"id":"a","text":"one"})"), (Note{"a", "one"}));
  EXPECT_EQ(Read("/memo/a", R"({"id":"a","text":"one"})"), (Note{"a", "one"}));
  EXPECT_EQ(decodes, 1);

  // Changed bytes are decoded again, and the copy kept follows them.
  EXPECT_EQ(Read("/memo/a", R"({"id":"a","text":"two"})"), (Note{"a", "two"}));
  EXPECT_EQ(Read("/memo/a", R"({"id":"a","text":"two"})"), (Note{"a", "two"}));
  EXPECT_EQ(decodes, 2);
  // The same bytes under another key are that key's own.
  EXPECT_EQ(Read("/memo/b", R"({"id":"a","text":"two"})"), (Note{"a", "two"}));
  EXPECT_EQ(decodes, 3);

  // Another thread decodes for itself.
  std::thread([] {
    EXPECT_EQ(Read("/memo/a", R"({"id":"a","text":"two"})"), (Note{"a", "two"}));
    EXPECT_EQ(decodes, 1);
  }).join();
}

TEST(RecordMemoTest, WhatIsNotKeptIsDecodedEveryTime) {
  decodes = 0;
  // A target with values keeps those the document leaves out, so it is decoded into.
  for (int i = 0; i < 2; ++i) {
    Note filled{"x", "kept"};
    ASSERT_FALSE(DecodeMemoized("/memo/c", R"({"id":"c"})", filled));
    EXPECT_EQ(filled, (Note{"c", "kept"}));
  }
  EXPECT_EQ(decodes, 2);
  // Nor is it served a kept copy.
  EXPECT_EQ(Read("/memo/c", R"({"id":"c"})"), (Note{"c", ""}));
  Note filled{"x", "kept"};
  ASSERT_FALSE(DecodeMemoized("/memo/c", R"({"id":"c"})", filled));
  EXPECT_EQ(filled, (Note{"c", "kept"}));
  EXPECT_EQ(decodes, 4);

  // A failed decode gives its error and what it read before it, each time.
  decodes = 0;
  for (int i = 0; i < 2; ++i) {
    Note note;
    base::Error err = DecodeMemoized("/memo/d", R"({"text":"t","id":7})", note);
    EXPECT_EQ(err.text(), "json: cannot unmarshal number into field Note.id of type string");
    EXPECT_EQ(note, (Note{"", "t"}));
  }
  EXPECT_EQ(decodes, 2);

  // A large record is not kept.
  decodes = 0;
  const std::string large = R"({"id":"e","text":")" + std::string(kMaxMemoBytes, 'x') + R"("})";
  EXPECT_EQ(Read("/memo/e", large).text.size(), kMaxMemoBytes);
  EXPECT_EQ(Read("/memo/e", large).text.size(), kMaxMemoBytes);
  EXPECT_EQ(decodes, 2);
}

TEST(RecordMemoTest, MoreKeysThanSlotsAreEachReadAsStored) {
  // Keys that share a slot take it over from each other; every read still gives its own record.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 4 * kMemoSlots; ++i) {
      const std::string id = std::to_string(i);
      EXPECT_EQ(Read("/memo/many/" + id, R"({"id":")" + id + R"("})"), (Note{id, ""}));
    }
  }
}

}  // namespace
}  // namespace storage
