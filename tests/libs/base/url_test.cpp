#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

struct UrlCase {
  std::string text;
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  std::string path;
  std::string raw_query;
  std::string fragment;
  std::string opaque;
  std::string hostname;
  std::string port;
};

TEST(ParseURLTest, SplitsStoreQueueAndDataURLs) {
  const UrlCase cases[] = {
      {"redis://h1:26379,h2:26379/0?x=1", "redis", "", std::nullopt, "h1:26379,h2:26379", "/0",
       "x=1", "", "", "h1:26379,h2", "26379"},
      {"etcd://10.0.0.1:2379,10.0.0.2:2379", "etcd", "", std::nullopt,
       "10.0.0.1:2379,10.0.0.2:2379", "", "", "", "", "10.0.0.1:2379,10.0.0.2", "2379"},
      {"REDIS://user:p%40ss@host:6379/2?master=mymaster#frag%20x", "redis", "user", "p@ss",
       "host:6379", "/2", "master=mymaster", "frag x", "", "host", "6379"},
      {"redis://:secret@h/0", "redis", "", "secret", "h", "/0", "", "", "", "h", ""},
      {"nats://[::1]:4222", "nats", "", std::nullopt, "[::1]:4222", "", "", "", "", "::1", "4222"},
      {"etcd://[fe80::1%25eth0]:2379/", "etcd", "", std::nullopt, "[fe80::1%eth0]:2379", "/", "",
       "", "", "fe80::1%eth0", "2379"},
      // Several endpoints stay one host text; Hostname and Port split at the last colon only.
      {"etcd://[::1]:2379,[::2]:2379", "etcd", "", std::nullopt, "[::1]:2379,[::2]:2379", "", "",
       "", "", "::1]:2379,[::2", "2379"},
      {"file://config.yml", "file", "", std::nullopt, "config.yml", "", "", "", "", "config.yml",
       ""},
      {"file:///etc/tolldesk/config.yml", "file", "", std::nullopt, "", "/etc/tolldesk/config.yml",
       "", "", "", "", ""},
      {"storage:///config/tolldesk", "storage", "", std::nullopt, "", "/config/tolldesk", "", "",
       "", "", ""},
      {"redis://h/a%20b+c?q=%zz", "redis", "", std::nullopt, "h", "/a b+c", "q=%zz", "", "", "h",
       ""},
      {"redis://h?", "redis", "", std::nullopt, "h", "", "", "", "", "h", ""},
      {"mailto:a@b", "mailto", "", std::nullopt, "", "", "", "", "a@b", "", ""},
      {"config.yml", "", "", std::nullopt, "", "config.yml", "", "", "", "", ""},
      {"/a/b?c#d", "", "", std::nullopt, "", "/a/b", "c", "d", "", "", ""},
      {"", "", "", std::nullopt, "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(ParseURLTest, RefusesMalformedURLs) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"redis://h/%zz", R"(parse "redis://h/%zz": invalid URL escape "%zz")"},
      {"redis://h/%4", R"(parse "redis://h/%4": invalid URL escape "%4")"},
      {"redis://u%zz:p@h/", R"(parse "redis://u%zz:p@h/": invalid URL escape "%zz")"},
      {"redis://h/#%zz", R"(parse "redis://h/#%zz": invalid URL escape "%zz")"},
      {"redis://h:port/", R"(parse "redis://h:port/": invalid port ":port" after host)"},
      {"redis://h1:1,h2/", R"(parse "redis://h1:1,h2/": invalid port ":1,h2" after host)"},
      {"nats://[::1:4222", R"(parse "nats://[::1:4222": missing ']' in host)"},
      {"nats://[::1]x", R"(parse "nats://[::1]x": invalid port "x" after host)"},
      {"http://h o/", R"(parse "http://h o/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"redis://us er@h", R"(parse "redis://us er@h": net/url: invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"redis://h\n", R"(parse "redis://h\n": net/url: invalid control character in URL)"},
      {"redis://h/\x7f", R"(parse "redis://h/\x7f": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(ParseURLTest, WritesBack) {
  for (std::string text :
       {"redis://user:p%40ss@h1:26379,h2:26379/0?x=1#f", "storage:///config/tolldesk",
        "file://config.yml", "nats://[::1]:4222", "mailto:a@b", "/a%20b?c=%zz", "./a:b"}) {
    auto u = ParseURL(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), text);
  }
  URL relative;
  relative.path = "a:b";
  EXPECT_EQ(relative.String(), "./a:b");  // would otherwise read back as scheme "a"
}

TEST(ParseURLTest, RedactedMasksOnlyAGivenPassword) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"redis://user:p%40ss@h1:26379,h2:26379/0?x=1", "redis://user:xxxxx@h1:26379,h2:26379/0?x=1"},
      {"https://:secret@logs.example/loki/api/v1/push",
       "https://:xxxxx@logs.example/loki/api/v1/push"},
      {"nats://user@n1:4222", "nats://user@n1:4222"},
      {"grpc://billing:9000", "grpc://billing:9000"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->Redacted(), c.shown);
  }
}

TEST(ParseQueryTest, KeepsOrderRepeatsAndEmptyValues) {
  auto q = ParseQuery("a=1&b=x%20y&c&a=2&d=&e+f=g+h%2B&&=z");
  ASSERT_TRUE(q.has_value()) << q.error().text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"d", ""}, {"e f", "g h+"}, {"", "z"}};
  EXPECT_EQ(q->pairs(), want);
  EXPECT_EQ(q->Get("a"), "1");
  EXPECT_EQ(q->GetAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(q->Has("c"));
  EXPECT_EQ(q->Find("c"), std::optional<std::string>(""));
  EXPECT_FALSE(q->Has("zz"));
  EXPECT_EQ(q->Find("zz"), std::nullopt);
  EXPECT_EQ(q->Get("zz"), "");
  EXPECT_TRUE(q->GetAll("zz").empty());

  auto empty = ParseQuery("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto u = ParseURL("redis://h1:26379,h2:26379/0?master=m&dont_check_version&dial_timeout=5s");
  ASSERT_TRUE(u.has_value());
  auto values = u->QueryValues();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->Get("master"), "m");
  EXPECT_TRUE(values->Has("dont_check_version"));
  EXPECT_EQ(values->Get("dial_timeout"), "5s");
}

TEST(ParseQueryTest, RefusesMalformedEscapes) {
  const struct {
    std::string raw;
    std::string error;
  } cases[] = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=1&b=%4", R"(invalid URL escape "%4")"},
      {"a=%", R"(invalid URL escape "%")"},
      {"%g1=1", R"(invalid URL escape "%g1")"},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.raw);
    ASSERT_FALSE(q.has_value()) << c.raw;
    EXPECT_EQ(q.error().text(), c.error);
  }
  auto u = ParseURL("nats://h:4222?timeout=%zz");
  ASSERT_TRUE(u.has_value());  // the query is read only when asked for
  EXPECT_FALSE(u->QueryValues().has_value());
}

TEST(QueryTest, EncodesSortedByKeyAndEscaped) {
  Query q;
  q.Add("b", "2");
  q.Add("a", "x y");
  q.Add("a", "&=/\u00e9");
  EXPECT_EQ(q.Encode(), "a=x+y&a=%26%3D%2F%C3%A9&b=2");
  EXPECT_EQ(QueryEscape("a-b_c.d~e f+g"), "a-b_c.d~e+f%2Bg");

  auto plus = Unescape("a+b%2F%c3%a9", true);
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(*plus, "a b/\u00e9");
  auto path = Unescape("a+b%2F", false);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "a+b/");
  EXPECT_FALSE(Unescape("%zz", false).has_value());
}

}  // namespace
}  // namespace base
