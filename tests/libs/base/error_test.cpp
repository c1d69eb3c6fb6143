/*
 * Checks an error type that links a text to the errors beneath it. Wrap, WithText and Join build
 * such links, and Is searches them for a given error by identity, so equal texts prove nothing.
 * The empty error stands for success, and the builders must not turn it into a cause. Result
 * carries either a value or such an error out of a function.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

// Shared by the tests as the error to be found; its copies match it, while a separate New with the
// same text does not.
const Error kSentinel = Error::New("data not found");

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(err.causes().empty());
  // Success matches success, but neither side matches when only one is empty.
  EXPECT_TRUE(Is(err, Error()));
  EXPECT_FALSE(Is(err, kSentinel));
  EXPECT_FALSE(Is(kSentinel, Error()));
}

TEST(ErrorTest, WrapBuildsTextAndFindsCauseThroughThreeLevels) {
  Error one = Error::Wrap("read record", kSentinel);
  Error two = Error::Wrap("load session", one);
  Error three = Error::Wrap("check session", two);
  EXPECT_EQ(three.text(), "check session: load session: read record: data not found");
  EXPECT_TRUE(Is(three, kSentinel));
  EXPECT_TRUE(Is(three, one));
  EXPECT_TRUE(Is(three, two));
  EXPECT_TRUE(Is(three, three));
  // Wrapping points one way only.
  EXPECT_FALSE(Is(one, three));
  EXPECT_FALSE(Is(kSentinel, one));
  // Only the direct cause is listed. The deeper ones are reached by following the causes in turn,
  // as Is does.
  ASSERT_EQ(three.causes().size(), 1u);
  EXPECT_EQ(three.causes()[0], two);
}

TEST(ErrorTest, WrapOfEmptyCauseIsJustTheMessage) {
  // With no cause there is also no ": " after the message.
  Error err = Error::Wrap("nothing below", Error());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "nothing below");
  EXPECT_TRUE(err.causes().empty());
}

TEST(ErrorTest, WithTextKeepsTheCause) {
  // The text is taken verbatim, with nothing appended from the cause, so the caller may place the
  // cause's words mid-sentence.
  Error err = Error::WithText("session \"x\" failed (data not found), giving up", kSentinel);
  EXPECT_EQ(err.text(), "session \"x\" failed (data not found), giving up");
  EXPECT_TRUE(Is(Error::Wrap("outer", err), kSentinel));
}

TEST(ErrorTest, IdentityNotTextDecides) {
  Error look_alike = Error::New("data not found");
  EXPECT_EQ(look_alike.text(), kSentinel.text());
  EXPECT_FALSE(look_alike == kSentinel);
  EXPECT_FALSE(Is(look_alike, kSentinel));
  EXPECT_FALSE(Is(Error::Wrap("op", look_alike), kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
  EXPECT_TRUE(Is(Error::Wrap("op", copy), kSentinel));
}

TEST(ErrorTest, JoinTextsAndIs) {
  Error a = Error::New("first");
  Error b = Error::Wrap("second", kSentinel);
  Error c = Error::New("third");
  // Four errors go in but three causes come out, since the empty one is dropped and leaves no
  // blank line in the text.
  Error joined = Error::Join({a, Error(), b, c});
  EXPECT_EQ(joined.text(), "first\nsecond: data not found\nthird");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, c));
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_FALSE(Is(joined, Error::New("first")));
  EXPECT_EQ(joined.causes().size(), 3u);
  // Through a wrap around a join, and a join inside a join.
  Error nested = Error::Wrap("close", Error::Join({Error::New("x"), joined}));
  // The wrap prefix appears once, before the first line, and the inner join's lines follow on the
  // same level.
  EXPECT_EQ(nested.text(), "close: x\nfirst\nsecond: data not found\nthird");
  EXPECT_TRUE(Is(nested, kSentinel));
}

TEST(ErrorTest, JoinEmptyCases) {
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  // A single non-empty error comes back as itself.
  Error only = Error::Join({Error(), kSentinel, Error()});
  // The single error is handed back without a new node around it, so it compares equal to the
  // original.
  EXPECT_TRUE(only == kSentinel);
  EXPECT_EQ(only.text(), "data not found");
  // Errors with empty texts still count and keep their separators.
  Error blank = Error::New("");
  // Blank is a real error with no text, so its line is empty and the separator after it remains:
  // "" + newline + "data not found".
  EXPECT_EQ(Error::Join({blank, kSentinel}).text(), "\ndata not found");
}

Result<int> Parse(bool ok) {
  // Fail turns the error into the failed state of the Result, while a plain value converts by
  // itself.
  if (!ok) return Fail(Error::Wrap("parse", kSentinel));
  return 7;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = Parse(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_EQ(bad.error().text(), "parse: data not found");
}

// The system's texts keep their words; only the first letter is lowered, and a number the
// system does not know still gets its text.
TEST(ErrorTest, ErrnoTextIsTheSystemTextInLowerCase) {
  // The wanted words come from the system's own message table, so they hold for the C library in
  // use here.
  const struct {
    int errnum;
    std::string want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},         {ENOSPC, "no space left on device"},
      {99999, "unknown error 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.want) << c.errnum;
}

}  // namespace
}  // namespace base
