#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/platform/text/text.h"

namespace nabix::text {
namespace {

TEST(Text, PathAndQueryEscape) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"a b", "a%20b", "a+b"},
      {"a/b?c;d,e#f", "a%2Fb%3Fc%3Bd%2Ce%23f", "a%2Fb%3Fc%3Bd%2Ce%23f"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"100%", "100%25", "100%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.path), c.in) << c.path;
    EXPECT_EQ(QueryUnescape(c.query), c.in) << c.query;
  }
}

// Only what may not stand in a URI is escaped: an encoded URL, its
// escapes and reserved characters included, passes unchanged.
TEST(Text, EscapeNonURIBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b/图?q=%41&x=<y>#f", "/a%20b/%E5%9B%BE?q=%41&x=%3Cy%3E#f"},
      {"http://h.test/p%2Fq", "http://h.test/p%2Fq"},
      {"\"\\^`{|}", "%22%5C%5E%60%7B%7C%7D"},
      {std::string("\t\0\x7f", 3), "%09%00%7F"},
      {"-._~!$&'()*+,;=:@/", "-._~!$&'()*+,;=:@/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeNonURIBytes(in), want) << in;
}

TEST(Text, UnescapeRules) {
  struct Case {
    std::string in;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"a+b%20c%2b", "a+b c+", "a b c+"},   {"%41%61%e6%97%a5", "Aa日", "Aa日"},
      {"%2F..%2F", "/../", "/../"},         {"%zz", std::nullopt, std::nullopt},
      {"%", std::nullopt, std::nullopt},    {"ab%4", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
  }
}

TEST(Text, ParseURLSplitsLikeGo) {
  struct Case {
    std::string in;
    URL want;
  };
  auto url = [](std::string scheme, std::string host, std::string path) {
    URL u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    u.path = std::move(path);
    u.escaped_path = u.path;
    return u;
  };
  std::vector<Case> cases;
  {
    URL u = url("http", "example.com", "/a b");
    u.escaped_path = "/a%20b";
    u.raw_query = "q=1&r=%zz";  // the query is not checked
    u.fragment = "frag!";
    cases.push_back({"http://example.com/a%20b?q=1&r=%zz#frag%21", u});
  }
  {
    URL u = url("https", "Example.COM:8443", "/x");
    u.has_user = true;
    u.username = "User";
    u.has_password = true;
    u.password = "p@ss";
    cases.push_back({"HTTPS://User:p%40ss@Example.COM:8443/x", u});
  }
  {
    URL u = url("mailto", "", "");
    u.opaque = "a@b.c";
    cases.push_back({"mailto:a@b.c", u});
  }
  {
    URL u = url("http", "", "");
    cases.push_back({"http:", u});
  }
  cases.push_back({"/about", url("", "", "/about")});
  {
    URL u = url("", "", "");
    u.fragment = "top";
    cases.push_back({"#top", u});
  }
  cases.push_back({"./x:y", url("", "", "./x:y")});
  cases.push_back({"page.html", url("", "", "page.html")});
  cases.push_back({"//cdn.example/p", url("", "cdn.example", "/p")});
  cases.push_back({"///x", url("", "", "///x")});
  cases.push_back({"file:///etc/x", url("file", "", "/etc/x")});
  cases.push_back({"http://[fe80::1%25en0]:8080/", url("http", "[fe80::1%en0]:8080", "/")});
  cases.push_back({"http://%C3%A9.com/", url("http", "é.com", "/")});
  cases.push_back({"http://exa<mple>.com/", url("http", "exa<mple>.com", "/")});
  cases.push_back({"http://h:/", url("http", "h:", "/")});
  {
    URL u = url("http", "c", "");
    u.has_user = true;
    u.username = "a@b";
    cases.push_back({"http://a@b@c", u});
  }
  {
    URL u = url("http", "x", "/");
    cases.push_back({"http://x/?", u});  // a lone "?" leaves an empty query
  }
  cases.push_back({"*", url("", "", "*")});

  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    const URL& got = *r;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.in;
    EXPECT_EQ(got.opaque, c.want.opaque) << c.in;
    EXPECT_EQ(got.has_user, c.want.has_user) << c.in;
    EXPECT_EQ(got.username, c.want.username) << c.in;
    EXPECT_EQ(got.has_password, c.want.has_password) << c.in;
    EXPECT_EQ(got.password, c.want.password) << c.in;
    EXPECT_EQ(got.host, c.want.host) << c.in;
    EXPECT_EQ(got.path, c.want.path) << c.in;
    EXPECT_EQ(got.escaped_path, c.want.escaped_path) << c.in;
    EXPECT_EQ(got.raw_query, c.want.raw_query) << c.in;
    EXPECT_EQ(got.fragment, c.want.fragment) << c.in;
    EXPECT_TRUE(URLParses(c.in)) << c.in;
  }
}

// String writes a parsed URL back; a cleared escaped_path gives the path's
// standard encoding.
TEST(Text, URLStringWritesBackLikeGo) {
  const std::pair<std::string, std::string> same_or_changed[] = {
      {"http://example.com/a%20b?q=1&r=%zz#frag%21", "http://example.com/a%20b?q=1&r=%zz#frag%21"},
      {"HTTPS://User:p%40ss@Example.COM:8443/x", "https://User:p%40ss@Example.COM:8443/x"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://%C3%A9.com/", "http://%C3%A9.com/"},
      {"http://x/?", "http://x/?"},
      {"http://x/#a b", "http://x/#a%20b"},
      {"http://x/a b/%41", "http://x/a%20b/A"},
      {"http:/x", "http:/x"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"./x:y", "./x:y"},
      {"//cdn.example/p", "//cdn.example/p"},
      {"#top", "#top"},
      {"*", "*"},
  };
  for (const auto& [in, want] : same_or_changed) {
    Result<URL> r = ParseURL(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(r->String(), want) << in;
  }
  const std::pair<std::string, std::string> cleared[] = {
      {"https://h/a%2Fb%41?x=%20", "https://h/a/bA?x=%20"},
      {"https://h/a b;c,d", "https://h/a%20b;c,d"},
      {"https://h/%E5%9B%BE", "https://h/%E5%9B%BE"},
      {"https://h", "https://h"},
  };
  for (const auto& [in, want] : cleared) {
    Result<URL> r = ParseURL(in);
    ASSERT_TRUE(r.ok()) << in;
    URL u = *r;
    u.escaped_path.clear();
    EXPECT_EQ(u.String(), want) << in;
  }
}

TEST(Text, ParseURLRefusals) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"http://x/#a\tb", R"(parse "http://x/": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://a%zzb/", R"(parse "http://a%zzb/": invalid URL escape "%zz")"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"http://x/#%", R"(parse "http://x/#%": invalid URL escape "%")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://\xc3\xbc@h/", "parse \"http://\xc3\xbc@h/\": net/url: invalid userinfo"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(URLParses(c.in)) << c.in;
  }
}

TEST(Text, URLHostnameAndPort) {
  struct Case {
    std::string in;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"http://Example.com:8080/x", "Example.com", "8080"},
      {"http://example.com/", "example.com", ""},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[::1]/", "::1", ""},
      {"http://u:p@h:1/", "h", "1"},
      {"http://h:/", "h", ""},
  };
  for (const auto& c : cases) {
    Result<URL> r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->hostname(), c.hostname) << c.in;
    EXPECT_EQ(r->port(), c.port) << c.in;
  }
}

}  // namespace
}  // namespace nabix::text
