// What the window reads from the user and the environment: the codes field and the proxy
// variables.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/proxy_environment.h"
#include "app/waypoint_codes.h"

using namespace app;

TEST(CodeList, SplitsAtBlanksCommasAndLineBreaksAndNamesTheBadWords) {
  struct TCase {
    const char* text;
    std::vector<std::string> codes, bad;
  } cases[] = {
      {"", {}, {}},
      {" \r\n,\t", {}, {}},
      {"GC1", {"GC1"}, {}},
      {"GCA, GCB\nGCC\r\nGCD\tgce", {"GCA", "GCB", "GCC", "GCD", "gce"}, {}},
      {"GCA,,GCB  GCA", {"GCA", "GCB"}, {}},  // a code given twice is downloaded once
      {"GCA GC-1 GC_2;GCB GC-1 Gč3", {"GCA"}, {"GC-1", "GC_2;GCB", "Gč3"}},
  };
  for (const TCase& t : cases) {
    const TCodeList list = ParseCodeList(t.text);
    EXPECT_EQ(list.Codes, t.codes) << t.text;
    EXPECT_EQ(list.Bad, t.bad) << t.text;
  }
}

TEST(ProxyEnvironment, ReadsHostPortAndDecodedCredentialsAndRefusesWhatIsNoHttpProxy) {
  struct TCase {
    const char* value;
    bool ok;
    std::string host, port, user, password;
  } cases[] = {
      {"http://proxy.example:3128", true, "proxy.example", "3128", "", ""},
      {"http://proxy.example:3128/", true, "proxy.example", "3128", "", ""},
      {"HTTP://u:p@10.0.0.1:8080", true, "10.0.0.1", "8080", "u", "p"},
      {"http://j%C3%B3zo:p%40ss%3a@proxy:80", true, "proxy", "80", "j\xC3\xB3zo", "p@ss:", },
      {"http://user:pa@ss@proxy:81", true, "proxy", "81", "user", "pa@ss"},  // the last "@" ends the credentials
      {"proxy.example:8080", true, "proxy.example", "8080", "", ""},     // no scheme: http
      {"http://proxy.example", true, "proxy.example", "80", "", ""},
      {"http://[::1]:3128", true, "[::1]", "3128", "", ""},
      {"socks5://proxy:1080", false, "", "", "", ""},
      {"https://proxy:443", false, "", "", "", ""},
      {"http://proxy:port", false, "", "", "", ""},
      {"http://proxy:0", false, "", "", "", ""},
      {"http://proxy:65536", false, "", "", "", ""},
      {"http://:3128", false, "", "", "", ""},
  };
  for (const TCase& t : cases) {
    const auto proxy = ParseProxyAddress(t.value);
    ASSERT_EQ(proxy.has_value(), t.ok) << t.value;
    if (!proxy) continue;
    EXPECT_EQ(std::vector<std::string>({proxy->Host, proxy->Port, proxy->User, proxy->Password}),
              std::vector<std::string>({t.host, t.port, t.user, t.password}))
        << t.value;
  }

  // The variables in their order; one that is set but unusable is named, not skipped.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  std::string problem = "x";
  EXPECT_FALSE(ProxyFromEnvironment(problem).has_value());
  EXPECT_EQ(problem, "");
  ::setenv("HTTP_PROXY", "http://second:2", 1);
  ::setenv("https_proxy", "http://first:1", 1);
  auto proxy = ProxyFromEnvironment(problem);
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->Host + proxy->Variable, "firsthttps_proxy");
  ::setenv("https_proxy", "socks5://first:1", 1);
  EXPECT_FALSE(ProxyFromEnvironment(problem).has_value());
  EXPECT_EQ(problem, "https_proxy is not an address of the form http://[user:password@]host:port: socks5://first:1");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTP_PROXY");
}
