// What the window reads from the user and the environment: the codes field and the proxy
// variables.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/proxy_environment.h"
#include "app/waypoint_codes.h"

using namespace app;

TEST(CodeList, SplitsAtBlanksCommasAndLineBreaksAndNamesTheBadWords) {
  using TList = std::vector<std::string>;
  const std::tuple<const char*, TList, TList> cases[] = {
      {" \r\n,\t", {}, {}},
      {"GCA, GCB\nGCC\r\nGCD\tgce", {"GCA", "GCB", "GCC", "GCD", "gce"}, {}},
      {"GCA,,GCB  GCA", {"GCA", "GCB"}, {}},  // a code given twice is downloaded once
      {"GCA GC-1 GC_2;GCB GC-1 Gč3", {"GCA"}, {"GC-1", "GC_2;GCB", "Gč3"}},
  };
  for (const auto& [text, codes, bad] : cases) {
    const TCodeList list = ParseCodeList(text);
    EXPECT_EQ(list.Codes, codes) << text;
    EXPECT_EQ(list.Bad, bad) << text;
  }
}

TEST(ProxyEnvironment, ReadsHostPortAndDecodedCredentialsAndRefusesWhatIsNoHttpProxy) {
  // Host|port|user|password, or empty when the value is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.example:3128/", "proxy.example|3128||"},
      {"HTTP://u:p@10.0.0.1:8080", "10.0.0.1|8080|u|p"},
      {"http://j%C3%B3zo:p%40ss%3a@proxy:80", "proxy|80|j\xC3\xB3zo|p@ss:"},
      {"http://user:pa@ss@proxy:81", "proxy|81|user|pa@ss"},  // the last "@" ends the credentials
      {"proxy.example", "proxy.example|80||"},                // no scheme, no port: http, 80
      {"http://[::1]:3128", "[::1]|3128||"},
      {"socks5://proxy:1080", ""}, {"https://proxy:443", ""}, {"http://proxy:port", ""},
      {"http://proxy:0", ""},      {"http://proxy:65536", ""}, {"http://:3128", ""},
  };
  for (const auto& [value, expected] : cases) {
    const auto p = ParseProxyAddress(value);
    EXPECT_EQ(p ? p->Host + "|" + p->Port + "|" + p->User + "|" + p->Password : "", expected) << value;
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
