#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url.h"

namespace {

struct TSplitCase {
  std::string Url, Base;
  std::string Proto, User, Pass, Host, Port, Path;
};

TEST(SplitUrl, TakesAddressesApart) {
  const std::vector<TSplitCase> cases = {
      {"https://john:s3cret@www.example.org:8443/cache/list?id=7&x=y", "", "https", "john", "s3cret",
       "www.example.org", "8443", "/cache/list?id=7&x=y"},
      {"host/path", "", "", "", "", "host", "", "/path"},
      {"host?x=1", "", "", "", "", "host", "", "?x=1"},
      {"HTTP://Host/", "", "http", "", "", "Host", "", "/"},
      {"/only/path", "", "http", "", "", "", "", "/only/path"},
      {"a b://x", "", "http", "", "", "a b", "", "//x"},
      {"//seg/rest", "", "http", "", "", "", "", "/seg/rest"},
      {"http:/x/y", "", "http", "", "", "", "", "/x/y"},
      {"http://h:81", "", "http", "", "", "h", "81", ""},
      {"user@h", "", "", "user", "", "h", "", ""},
      {"u:p@h", "", "", "u", "p", "h", "", ""},
      {"mailto:someone@example.org", "", "mailto", "someone", "", "example.org", "", ""},
      {"./x", "/a/b/c", "", "", "", "", "", "/a/b/x"},
      {"./x", "nobase", "", "", "", "", "", "/x"},
      {"../x", "/a/b/c", "", "", "", "", "", "/a/x"},
      {"../../x", "/a/b/c/d", "", "", "", "", "", "/a/x"},
      {"../../../../x", "/a/b", "", "", "", "", "", "/x"},
      {"", "/keep", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string proto = "junk", user = "junk", pass = "junk", host = "junk", port = "junk", path = c.Base;
    http::SplitUrl(c.Url, proto, user, pass, host, port, path);
    EXPECT_EQ(c.Proto, proto) << c.Url;
    EXPECT_EQ(c.User, user) << c.Url;
    EXPECT_EQ(c.Pass, pass) << c.Url;
    EXPECT_EQ(c.Host, host) << c.Url;
    EXPECT_EQ(c.Port, port) << c.Url;
    EXPECT_EQ(c.Path, path) << c.Url;
  }
}

TEST(UrlHelpers, SmallFunctionsOnTheirEdges) {
  EXPECT_EQ("/a/", http::PathDirectory("/a/b?c/d"));
  EXPECT_EQ("", http::PathDirectory("abc"));
  EXPECT_EQ("http:", http::PathDirectory("http:x"));
  EXPECT_EQ("/a/b/", http::PathDirectory("/a/b/"));

  EXPECT_EQ(5u, http::LastPos("ab", "abxxab"));
  EXPECT_EQ(0u, http::LastPos("zz", "abxxab"));
  EXPECT_EQ(0u, http::LastPos("", "abc"));

  EXPECT_EQ("YWJj", http::Base64Encode("abc"));
  EXPECT_EQ("YQ==", http::Base64Encode("a"));
  EXPECT_EQ("YWI=", http::Base64Encode("ab"));
  EXPECT_EQ("", http::Base64Encode(""));
  EXPECT_EQ(std::string("\0\xff\x10", 3), http::Base64Decode(http::Base64Encode(std::string("\0\xff\x10", 3))));
  EXPECT_EQ("user:pass", http::Base64Decode("dXNlcjpw\r\nYXNz"));

  EXPECT_EQ("Mon, 01 Jan 1900 00:00:00", http::HttpDateText({1900, 1, 1, 0, 0, 0}));
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37", http::HttpDateText({1994, 11, 6, 8, 49, 37}));
  EXPECT_EQ("Mon, 07 Dec 2026 23:59:59", http::HttpDateText({2026, 12, 7, 23, 59, 59}));
  EXPECT_EQ("Fri, 29 Feb 2008 12:00:00", http::HttpDateText({2008, 2, 29, 12, 0, 0}));

  EXPECT_EQ("/geocache/GC12345", http::EncodeRequestTarget("/geocache/GC12345"));
  EXPECT_EQ("/a%20b%0D%0AHost:%20x%7F%00?q=%41", http::EncodeRequestTarget(std::string("/a b\r\nHost: x\x7f\0?q=%41", 21)));
  EXPECT_EQ("/\xc3\xa1", http::EncodeRequestTarget("/\xc3\xa1"));  // bytes above 127 stay
  EXPECT_TRUE(http::HasLineBreak("a\nb"));
  EXPECT_TRUE(http::HasLineBreak(std::string("a\0b", 3)));
  EXPECT_FALSE(http::HasLineBreak("a b\t"));

  EXPECT_EQ("page.aspx", http::DocumentNameOf("/dir/page.aspx?x=/y"));
  EXPECT_EQ("document.htm", http::DocumentNameOf("/dir/"));
  EXPECT_EQ("document.htm", http::DocumentNameOf(""));
  EXPECT_EQ(255u, http::DocumentNameOf("/" + std::string(300, 'n')).size());
  EXPECT_EQ("page.htm", http::HtmlDocumentName("page.EXE"));
  EXPECT_EQ("page.htm", http::HtmlDocumentName("page"));
  EXPECT_EQ("page.aspx", http::HtmlDocumentName("page.aspx"));
}

}  // namespace
