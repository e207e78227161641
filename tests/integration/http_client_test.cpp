// The HTTP client against scripted servers on 127.0.0.1: the exact request bytes, replies of
// every framing split at every byte boundary, relocations, connection reuse, and hostile
// servers. Every wait is bounded by the client's Timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_chunked.h"
#include "http/http_cli.h"
#include "platform/message_queue.h"
#include "runtime/byte_stream.h"
#include "tests/support/http_test_server.h"

using http::EHttpException;
using http::THttpCli;
using http::THttpRequest;
using http::THttpState;
using http_test::LengthReply;
using http_test::THttpTestServer;
using http_test::TRecordedRequest;
using http_test::TScriptedReply;

namespace {

TScriptedReply Reply(const std::string& bytes) {
  TScriptedReply r;
  r.Bytes = bytes;
  return r;
}

// The outcome of one synchronous request.
struct TOutcome {
  bool Raised = false;
  int Code = 0;  // the exception's code when raised
  std::string Message;
  int Status = 0;
  std::string Body;
  int RequestDoneError = 0;
  double Seconds = 0;
};

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    Cli = std::make_unique<THttpCli>();
    Cli->SetName("HttpCli1");
    Cli->SetTimeout(5);
    Cli->SetReplyStream(&Reply_);
    Cli->SetBodyStream(&Body_);
  }

  TOutcome Run(const std::string& url, THttpRequest kind = THttpRequest::httpGET, const std::string& body = "") {
    Cli->SetURL(url);
    Reply_.Clear();
    Body_.Clear();
    Body_.Write(body);
    Body_.Seek(0, runtime::TMemoryStream::TSeekOrigin::Beginning);
    TOutcome out;
    const auto start = std::chrono::steady_clock::now();
    try {
      Cli->SetLocationChangeCurCount(0);
      Cli->SyncRequest(kind);
    } catch (const EHttpException& e) {
      out.Raised = true;
      out.Code = e.ErrorCode();
      out.Message = e.what();
    }
    out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.Status = Cli->StatusCode();
    out.Body = std::string(Reply_.Bytes());
    out.RequestDoneError = Cli->RequestDoneError();
    return out;
  }

  std::unique_ptr<THttpCli> Cli;
  runtime::TMemoryStream Reply_, Body_;
};

TEST_F(HttpClient, GetsAPageAndReportsItsEvents) {
  THttpTestServer server([](const TRecordedRequest&) {
    return Reply(LengthReply("HTTP/1.0 200 OK", "<p>hello</p>",
                             "Set-Cookie: a=1; path=/\r\nSet-Cookie: ASP.NET_SessionId=xyz; path=/\r\n"
                             "Content-Type: text/html\r\n"));
  });
  std::vector<std::string> events;
  std::vector<std::string> cookies;
  int requestDone = 0;
  Cli->OnHeaderBegin = [&](THttpCli*) { events.push_back("HeaderBegin"); };
  Cli->OnHeaderData = [&](THttpCli* c) { events.push_back("HeaderData " + c->LastResponse()); };
  Cli->OnHeaderEnd = [&](THttpCli*) { events.push_back("HeaderEnd"); };
  Cli->OnDocBegin = [&](THttpCli*) { events.push_back("DocBegin"); };
  Cli->OnDocData = [&](THttpCli*, const char* d, int n) { events.push_back("DocData " + std::string(d, n)); };
  Cli->OnDocEnd = [&](THttpCli*) { events.push_back("DocEnd"); };
  Cli->OnCookie = [&](THttpCli*, const std::string& v, bool& accept) {
    EXPECT_TRUE(accept);
    cookies.push_back(v);
  };
  Cli->OnRequestDone = [&](THttpCli*, THttpRequest rq, int error) {
    ++requestDone;
    EXPECT_EQ(THttpRequest::httpGET, rq);
    EXPECT_EQ(0, error);
  };
  std::vector<THttpState> states;
  Cli->OnStateChange = [&](THttpCli* c) { states.push_back(c->State()); };

  const TOutcome out = Run(server.Url("/dir/page.exe?x=1"));
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ(200, out.Status);
  EXPECT_EQ("OK", Cli->ReasonPhrase());
  EXPECT_EQ("<p>hello</p>", out.Body);
  EXPECT_EQ(1, requestDone);
  EXPECT_EQ((std::vector<std::string>{"a=1; path=/", "ASP.NET_SessionId=xyz; path=/"}), cookies);
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ("HeaderBegin", events.front());
  EXPECT_EQ("HeaderData HTTP/1.0 200 OK", events[1]);
  EXPECT_EQ("DocEnd", events.back());
  EXPECT_EQ("page.htm", Cli->DocName());  // an HTML body never keeps an .exe name
  EXPECT_EQ(12, Cli->ContentLength());
  EXPECT_EQ(5u, Cli->RcvdHeader().size());
  const std::vector<THttpState> normalPath = {
      THttpState::httpNotConnected, THttpState::httpDnsLookup,     THttpState::httpDnsLookupDone,
      THttpState::httpConnected,    THttpState::httpWaitingHeader, THttpState::httpWaitingBody,
      THttpState::httpBodyReceived, THttpState::httpReady};
  EXPECT_EQ(normalPath, states);
  EXPECT_EQ(THttpState::httpReady, Cli->State());
}


// The request bytes, exactly, for the requests the program makes and the edge cases around them.
TEST_F(HttpClient, SendsTheRequestBytesExactly) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 200 OK", "ok")); });
  const std::string host = "127.0.0.1:" + server.PortText();

  // A listing page with the page itself as Referer and the session cookie.
  const std::string page = server.Url("/geocache/GC12345");
  Cli->SetReference(page);
  Cli->SetCookie("ASP.NET_SessionId=abc;");
  EXPECT_FALSE(Run(page).Raised);
  // A POST of 100 bytes: Content-Type before User-Agent, Content-Length after Host.
  const std::string hundred(100, 'x');
  Cli->SetReference("");
  Cli->SetCookie("");
  EXPECT_FALSE(Run(server.Url("/post"), THttpRequest::httpPOST, hundred).Raised);
  // A GET never sends a body, even with one in the stream.
  EXPECT_FALSE(Run(server.Url("/get"), THttpRequest::httpGET, "ignored").Raised);
  // Blanks and line breaks in the address cannot split the request or add header lines.
  EXPECT_FALSE(Run(server.Url("/a b\r\nX-Injected: 1")).Raised);
  // Optional header lines in their order.
  Cli->SetSender("me@example.org");
  Cli->SetConnection("Keep-Alive");
  Cli->SetAcceptLanguage("sk");
  Cli->SetNoCache(true);
  Cli->SetProxyConnection("Keep-Alive");
  Cli->SetModifiedSince(runtime::TDateTime{1994, 11, 6, 8, 49, 37});
  Cli->SetContentRangeBegin("10");
  EXPECT_FALSE(Run(server.Url("/all"), THttpRequest::httpHEAD).Raised);
  EXPECT_EQ("", Cli->ContentRangeBegin());  // used once

  const auto requests = server.Requests();
  ASSERT_EQ(5u, requests.size());
  EXPECT_EQ("GET /geocache/GC12345 HTTP/1.0\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "Referer: " + page + "\r\n"
            "User-Agent: Mozilla/4.0 (compatible)\r\n"
            "Host: " + host + "\r\n"
            "Cookie: ASP.NET_SessionId=abc;\r\n\r\n",
            requests[0].Head);
  EXPECT_EQ("POST /post HTTP/1.0\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: Mozilla/4.0 (compatible)\r\n"
            "Host: " + host + "\r\n"
            "Content-Length: 100\r\n\r\n",
            requests[1].Head);
  EXPECT_EQ(hundred, requests[1].Body);
  EXPECT_EQ("GET /get HTTP/1.0\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "User-Agent: Mozilla/4.0 (compatible)\r\n"
            "Host: " + host + "\r\n\r\n",
            requests[2].Head);
  EXPECT_EQ("", requests[2].Body);
  EXPECT_EQ("/a%20b%0D%0AX-Injected:%201", requests[3].Target);
  EXPECT_FALSE(requests[3].HasHeader("X-Injected"));
  EXPECT_EQ("HEAD /all HTTP/1.0\r\n"
            "From: me@example.org\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
            "Connection: Keep-Alive\r\n"
            "Accept-Language: sk\r\n"
            "User-Agent: Mozilla/4.0 (compatible)\r\n"
            "Host: " + host + "\r\n"
            "Pragma: no-cache\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Range: bytes=10-\r\n\r\n",
            requests[4].Head);
}

TEST_F(HttpClient, HeaderValueWithALineBreakFailsBeforeAnythingIsSent) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 200 OK", "ok")); });
  for (const char* bad : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
    Cli->SetCookie(bad);
    const TOutcome out = Run(server.Url("/"));
    EXPECT_TRUE(out.Raised);
    EXPECT_EQ(http::httperrBadHeader, out.Code);
    EXPECT_EQ("Line break in Cookie", out.Message);
    EXPECT_EQ(THttpState::httpReady, Cli->State());
  }
  Cli->SetCookie("");
  Cli->SetReference("x\r\n");
  EXPECT_EQ(http::httperrBadHeader, Run(server.Url("/")).Code);
  EXPECT_EQ(0, server.Connections());
}

TEST_F(HttpClient, ThroughAProxyTheRequestLineCarriesTheAbsoluteAddress) {
  THttpTestServer proxy([](const TRecordedRequest& rq) {
    if (rq.Target == "http://www.example.test:8080/old/page")
      return Reply(LengthReply("HTTP/1.0 302 Found", "", "Location: /new/page\r\n"));
    if (rq.Target == "http://www.example.test:8080/new/page")
      return Reply(LengthReply("HTTP/1.0 302 Found", "", "Location: next\r\n"));
    return Reply(LengthReply("HTTP/1.0 200 OK", "via proxy"));
  });
  Cli->SetProxy("127.0.0.1");
  Cli->SetProxyPort(proxy.PortText());
  TOutcome out = Run("http://user:secret@www.example.test/cache/GC1?lang=sk");
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ("via proxy", out.Body);
  out = Run("http://www.example.test:8080");
  EXPECT_FALSE(out.Raised) << out.Message;
  const auto requests = proxy.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("GET http://www.example.test/cache/GC1?lang=sk HTTP/1.0", requests[0].Head.substr(0, requests[0].Head.find("\r\n")));
  EXPECT_EQ("www.example.test", requests[0].Header("Host"));  // default port: host name only
  EXPECT_EQ("GET http://www.example.test:8080/ HTTP/1.0", requests[1].Head.substr(0, requests[1].Head.find("\r\n")));
  EXPECT_EQ("www.example.test:8080", requests[1].Header("Host"));

  // Relocations through the proxy keep the address absolute, port included.
  out = Run("http://www.example.test:8080/old/page");
  EXPECT_EQ("via proxy", out.Body);
  const auto relocated = proxy.Requests();
  ASSERT_EQ(5u, relocated.size());
  EXPECT_EQ("http://www.example.test:8080/new/page", relocated[3].Target);
  EXPECT_EQ("http://www.example.test:8080/new/next", relocated[4].Target);
  EXPECT_EQ("http://www.example.test:8080/new/next", Cli->Location());
}

// Every framing of a reply, delivered in two pieces split at every byte boundary.
TEST_F(HttpClient, RepliesSplitAtEveryByteBoundaryGiveTheSameResult) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    int Status;
    std::string Body;
  };
  const std::string page = "<html><body>page</body></html>\n";
  const std::vector<TCase> cases = {
      {"length", LengthReply("HTTP/1.0 200 OK", page, "Content-Type: text/html\r\n"), 200, page},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n1a;ext=1\r\n" +
                      std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\n",
       200, "abcd" + std::string(26, 'z')},
      {"close-delimited", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\n" + page, 200, page},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" + page, 200, page},
      {"header-less", "<!DOCTYPE html>\n" + page, 0, "<!DOCTYPE html>\n" + page},
      {"continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone", 201, "done"},
      {"two blanks", "HTTP/1.0  200 OK\nContent-Length: 2\n\nhi", 200, "hi"},
  };
  for (const TCase& c : cases) {
    size_t split = 0;
    THttpTestServer server([&](const TRecordedRequest&) {
      TScriptedReply r = Reply(c.Bytes);
      r.Splits = {split};
      r.PauseMs = 1;
      return r;
    });
    for (split = 1; split < c.Bytes.size(); ++split) {
      const TOutcome out = Run(server.Url("/p"));
      ASSERT_FALSE(out.Raised) << c.Name << " split at " << split << ": " << out.Message;
      ASSERT_EQ(c.Status, out.Status) << c.Name << " split at " << split;
      ASSERT_EQ(c.Body, out.Body) << c.Name << " split at " << split;
      ASSERT_EQ(0, out.RequestDoneError) << c.Name << " split at " << split;
    }
  }
}

TEST_F(HttpClient, FollowsRelocations) {
  std::map<std::string, std::string> replies;
  THttpTestServer other([](const TRecordedRequest& rq) {
    return Reply(LengthReply("HTTP/1.0 200 OK", "other " + rq.Target));
  });
  THttpTestServer server([&](const TRecordedRequest& rq) {
    auto it = replies.find(rq.Target);
    if (it != replies.end()) return Reply(it->second);
    return Reply(LengthReply("HTTP/1.0 200 OK", "final " + rq.Method + " " + rq.Target));
  });
  auto redirect = [](const std::string& status, const std::string& to) {
    return LengthReply("HTTP/1.0 " + status, "redirect body", "Location: " + to + "\r\n");
  };
  replies["/a/b"] = redirect("302 Found", "/x");
  replies["/a/b?q=1"] = redirect("302 Found", "c");
  replies["/abs"] = redirect("301 Moved", server.Url("/a/final#frag"));
  replies["/away"] = redirect("302 Found", other.Url("/there"));
  // Another host that asks for credentials: it must get none of the first address's.
  THttpTestServer asking([](const TRecordedRequest& rq) {
    if (rq.HasHeader("Authorization")) return Reply(LengthReply("HTTP/1.0 200 OK", rq.Header("Authorization")));
    return Reply(LengthReply("HTTP/1.0 401 Unauthorized", "who", "WWW-Authenticate: Basic realm=\"b\"\r\n"));
  });
  replies["/elsewhere"] = redirect("302 Found", "http://localhost:" + asking.PortText() + "/b");
  for (int i = 0; i < 6; ++i) replies["/loop" + std::to_string(i)] = redirect("302 Found", "/loop" + std::to_string(i + 1));
  replies["/loop6"] = LengthReply("HTTP/1.0 200 OK", "never reached");
  for (const char* status : {"201 Created", "301 Moved", "302 Found", "303 See Other", "307 Temporary"})
    replies[std::string("/post") + status[0] + status[2]] = redirect(status, "/posted");
  replies["/put"] = redirect("302 Found", "/put-target");

  Cli->SetCookie("ASP.NET_SessionId=abc;");
  Cli->SetUsername("u");
  Cli->SetPassword("p");
  int changes = 0, exceeded = 0;
  Cli->OnLocationChange = [&](THttpCli*) { ++changes; };
  Cli->OnLocationChangeExceeded = [&](THttpCli*, int count, bool& allow) {
    ++exceeded;
    EXPECT_EQ(6, count);
    EXPECT_FALSE(allow);
  };

  EXPECT_EQ("final GET /x", Run(server.Url("/a/b")).Body);  // only the final body is kept
  EXPECT_EQ("final GET /a/c", Run(server.Url("/a/b?q=1")).Body);
  EXPECT_EQ("final GET /a/final", Run(server.Url("/abs")).Body);
  EXPECT_EQ(server.Url("/a/final"), Cli->Location());
  TOutcome out = Run(server.Url("/away"));
  EXPECT_EQ("other /there", out.Body);
  ASSERT_EQ(1u, other.Requests().size());
  EXPECT_FALSE(other.Requests()[0].HasHeader("Cookie"));  // the session cookie stays with its site
  EXPECT_EQ("127.0.0.1:" + other.PortText(), other.Requests()[0].Header("Host"));
  EXPECT_EQ(4, changes);
  // Neither the credentials set nor those in the address go from 127.0.0.1 to localhost.
  for (const std::string& from : {server.Url("/elsewhere"), "http://a:b@127.0.0.1:" + server.PortText() + "/elsewhere"}) {
    out = Run(from);
    EXPECT_EQ(401, out.Status) << from << ": " << out.Body;
  }
  ASSERT_EQ(2u, asking.Requests().size());
  for (const auto& rq : asking.Requests()) EXPECT_FALSE(rq.HasHeader("Authorization")) << rq.Header("Authorization");

  // Five relocations are followed; the sixth reply ends the request as it is.
  Cli->SetLocationChangeCurCount(0);
  out = Run(server.Url("/loop0"));
  EXPECT_FALSE(out.Raised);
  EXPECT_EQ(302, out.Status);
  EXPECT_EQ("redirect body", out.Body);
  EXPECT_EQ(1, exceeded);
  EXPECT_EQ(6, Cli->LocationChangeCurCount());

  // A POST is followed by a GET whatever the status; a PUT is never relocated.
  for (const char* status : {"21", "31", "32", "33", "37"}) {
    out = Run(server.Url(std::string("/post") + status), THttpRequest::httpPOST, "a=1");
    EXPECT_EQ("final GET /posted", out.Body) << status;
  }
  out = Run(server.Url("/put"), THttpRequest::httpPUT, "data");
  EXPECT_EQ(302, out.Status);
  EXPECT_EQ("redirect body", out.Body);
  EXPECT_EQ("/put-target", Cli->Location());

  bool cookieSeenOnSite = true;
  for (const auto& rq : server.Requests()) cookieSeenOnSite = cookieSeenOnSite && rq.Header("Cookie") == "ASP.NET_SessionId=abc;";
  EXPECT_TRUE(cookieSeenOnSite);
}

TEST_F(HttpClient, KeepsTheConnectionForTheNextRequestWhenTheServerAllows) {
  THttpTestServer server([](const TRecordedRequest& rq) {
    TScriptedReply r;
    r.Close = false;
    if (rq.Target == "/chunked")
      r.Bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    else if (rq.Target == "/last")
      r.Bytes = LengthReply("HTTP/1.1 200 OK", "last", "Connection: close\r\n"), r.Close = true;
    else if (rq.Target == "/bye")  // says keep-alive, closes a moment later
      r.Custom = [](int fd, const std::atomic<bool>& stopping) {
        http_test::SendAll(fd, LengthReply("HTTP/1.1 200 OK", "bye"));
        http_test::Pause(200, stopping);
      };
    else if (rq.Target == "/late-trailer") {  // the trailer section comes after the last chunk
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n";
      r.Bytes = head + "X-Checksum: 1\r\n\r\n";
      r.Splits = {head.size()};
      r.PauseMs = 200;
    } else if (rq.Target == "/relocate-and-go") {  // says the connection stays, closes at once
      r.Bytes = LengthReply("HTTP/1.1 302 Found", "", "Location: /moved\r\n");
      r.Close = true;
    } else if (rq.Target == "/relocate")
      r.Bytes = LengthReply("HTTP/1.1 302 Found", "", "Location: /moved\r\n");
    else
      r.Bytes = LengthReply("HTTP/1.1 200 OK", "body of " + rq.Target);
    return r;
  });
  Cli->SetRequestVer("1.1");
  EXPECT_EQ("body of /one", Run(server.Url("/one")).Body);
  EXPECT_EQ("abc", Run(server.Url("/chunked")).Body);
  EXPECT_EQ("body of /two", Run(server.Url("/two")).Body);
  EXPECT_EQ("body of /moved", Run(server.Url("/relocate")).Body);
  EXPECT_EQ("last", Run(server.Url("/last")).Body);
  EXPECT_EQ("body of /three", Run(server.Url("/three")).Body);
  // A kept connection the server closed meanwhile: the request goes out again on a new one.
  EXPECT_EQ("bye", Run(server.Url("/bye")).Body);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // closed, and nobody pumped
  EXPECT_TRUE(Cli->Connected());
  TOutcome out = Run(server.Url("/after"));
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ("body of /after", out.Body);
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 9u);
  EXPECT_EQ("/after", requests.back().Target);
  EXPECT_EQ(0, requests.back().IndexOnConnection);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(1, requests[i].Connection) << i;
    EXPECT_EQ(static_cast<int>(i), requests[i].IndexOnConnection) << i;
  }
  EXPECT_EQ(2, requests[6].Connection);  // "Connection: close" ended the first one

  // Trailer lines still on their way are not read as the next reply.
  EXPECT_EQ("xyz", Run(server.Url("/late-trailer")).Body);
  out = Run(server.Url("/following"));
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ(200, out.Status);
  EXPECT_EQ("body of /following", out.Body);

  // A server that closes a connection it said it would keep, right after a relocation: the
  // relocation goes out on a new connection.
  for (int i = 0; i < 5; ++i) {
    Cli->SyncClose();
    out = Run(server.Url("/relocate-and-go"));
    EXPECT_FALSE(out.Raised) << out.Message;
    EXPECT_EQ(200, out.Status);
    EXPECT_EQ("body of /moved", out.Body);
  }

  // SyncClose ends a kept connection; with none open it returns at once with 200.
  Cli->SyncClose();
  EXPECT_EQ(200, Cli->StatusCode());
  EXPECT_FALSE(Cli->Connected());
  const auto start = std::chrono::steady_clock::now();
  Cli->SyncClose();
  EXPECT_EQ(200, Cli->StatusCode());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  EXPECT_THROW(Cli->SetRequestVer("2.0"), EHttpException);
}

// A large body of known length goes straight into the reply stream: the stream, the data
// events and the count must agree byte for byte, whatever the stream held before, whether the
// body arrives in odd pieces, and whether it is cut short (no unfilled bytes left behind).
TEST_F(HttpClient, ALargeBodyReachesTheStreamAndTheDataEventsAlike) {
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  THttpTestServer server([&](const TRecordedRequest& rq) {
    TScriptedReply r;
    r.Close = false;
    if (rq.Target == "/cut") {
      r.Bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, body.size() / 2);
      r.Close = true;
    } else if (rq.Target == "/big") {
      r.Bytes = LengthReply("HTTP/1.1 200 OK", body);
      for (size_t at = 1; at < r.Bytes.size(); at = at * 3 + 5) r.Splits.push_back(at);
    } else if (rq.Target.starts_with("/extra")) {
      // More bytes than the length says, in one piece: with the header (they go through the
      // reader's buffer) or after it (they would go straight into the stream).
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
      r.Bytes = head + "helloEXTRA";
      if (rq.Target == "/extra-apart") r.Splits = {head.size()}, r.PauseMs = 100;
      r.Close = true;
    } else {
      r.Bytes = LengthReply("HTTP/1.1 200 OK", "small");
    }
    return r;
  });
  std::string events;
  Cli->OnDocData = [&](THttpCli*, const char* d, int n) { events.append(d, static_cast<size_t>(n)); };
  Cli->SetRequestVer("1.1");
  Cli->SetTimeout(20);
  auto get = [&](const std::string& target) {
    events.clear();
    Reply_.Clear();
    Reply_.Write("before|");
    Cli->SetURL(server.Url(target));
    std::string error;
    try {
      Cli->SyncGet();
    } catch (const EHttpException& e) {
      error = e.what();
    }
    return error;
  };

  EXPECT_EQ("", get("/big"));
  EXPECT_EQ(body.size(), static_cast<size_t>(Cli->RcvdCount()));
  EXPECT_TRUE(events == body);
  EXPECT_TRUE(Reply_.Bytes() == "before|" + body);
  // The kept connection still reads the next reply from its first byte.
  EXPECT_EQ("", get("/small"));
  EXPECT_EQ("before|small", Reply_.Bytes());
  EXPECT_EQ("small", events);

  EXPECT_EQ("Connection closed before the end of the reply body", get("/cut"));
  const std::string_view got = Reply_.Bytes();
  ASSERT_GE(got.size(), 7u);
  EXPECT_TRUE(("before|" + body).compare(0, got.size(), got) == 0);  // a true prefix, nothing unfilled
  EXPECT_TRUE(body.compare(0, events.size(), events) == 0);

  for (const char* target : {"/extra-with-header", "/extra-apart"}) {
    EXPECT_EQ("", get(target)) << target;
    EXPECT_EQ(5, Cli->RcvdCount()) << target;
    EXPECT_EQ("before|hello", Reply_.Bytes()) << target;
    EXPECT_EQ("hello", events) << target;
  }
}

TEST_F(HttpClient, StatusDecidesWhetherTheSynchronousCallRaises) {
  THttpTestServer server([](const TRecordedRequest& rq) {
    if (rq.Target == "/missing") return Reply(LengthReply("HTTP/1.0 404 Not Found", "nothing here"));
    if (rq.Target == "/auth") return Reply(LengthReply("HTTP/1.0 401 Unauthorized", "who are you"));
    if (rq.Target == "/proxyauth") return Reply(LengthReply("HTTP/1.0 407 Proxy Authentication Required", "p"));
    if (rq.Target == "/empty") return Reply("HTTP/1.0 204 No Content\r\n\r\n");
    return Reply(LengthReply("HTTP/1.0 500 Internal Server Error", "oops"));
  });
  TOutcome out = Run(server.Url("/missing"));
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ(404, out.Code);
  EXPECT_EQ("Not Found", out.Message);
  out = Run(server.Url("/auth"));
  EXPECT_FALSE(out.Raised);
  EXPECT_EQ(401, out.Status);
  EXPECT_EQ("who are you", out.Body);
  EXPECT_FALSE(Run(server.Url("/proxyauth")).Raised);
  out = Run(server.Url("/empty"));
  EXPECT_FALSE(out.Raised);
  EXPECT_EQ(204, out.Status);
  out = Run(server.Url("/error"));
  EXPECT_EQ(500, out.Code);
  EXPECT_EQ("Internal Server Error", out.Message);

  // Nothing listening, and a name that cannot be resolved.
  out = Run("http://127.0.0.1:1/");
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ(404, out.Code);
  EXPECT_NE(0, out.RequestDoneError);
  out = Run("http://no-such-host.invalid/");
  EXPECT_EQ(404, out.Code);
  EXPECT_EQ("can't resolve hostname to IP address", out.Message);
  out = Run("ftp://127.0.0.1/file");
  EXPECT_EQ(501, out.Code);
  EXPECT_EQ("Protocol \"ftp\" not implemented", out.Message);
}

TEST_F(HttpClient, ASecondRequestWhileOneRunsIsRefusedAndDoesNotDisturbIt) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 200 OK", "first")); });
  int refused = 0;
  Cli->OnHeaderData = [&](THttpCli* c) {
    try {
      c->AsyncRequest(THttpRequest::httpGET);
    } catch (const EHttpException& e) {
      EXPECT_EQ(http::httperrBusy, e.ErrorCode());
      EXPECT_STREQ("HTTP component HttpCli1 is busy", e.what());
      ++refused;
    }
  };
  EXPECT_EQ("first", Run(server.Url("/")).Body);
  EXPECT_GE(refused, 1);
  Cli->OnHeaderData = nullptr;
  Cli->SetBodyStream(nullptr);
  try {
    Cli->SyncPost();
    FAIL() << "a POST without body stream must raise";
  } catch (const EHttpException& e) {
    EXPECT_EQ(http::httperrNoData, e.ErrorCode());
    EXPECT_STREQ("HTTP component has nothing to post or put", e.what());
  }
}

TEST_F(HttpClient, AbortFromAnEventEndsTheRequestAtOnce) {
  THttpTestServer server([](const TRecordedRequest&) {
    TScriptedReply r = Reply("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
    r.Silent = false;
    r.Custom = [](int fd, const std::atomic<bool>& stopping) {
      http_test::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
      http_test::WaitReadable(fd, stopping, 3000);
    };
    return r;
  });
  int done = 0;
  Cli->OnDocData = [](THttpCli* c, const char*, int) { c->Abort(); };
  Cli->OnRequestDone = [&](THttpCli*, THttpRequest, int error) {
    ++done;
    EXPECT_EQ(http::httperrAborted, error);
  };
  const TOutcome out = Run(server.Url("/"));
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ("Connection aborted on request", out.Message);
  EXPECT_LT(out.Seconds, 2.0);
  EXPECT_EQ(1, done);
}

// A handler that fails while a request starts (before any socket event) ends that request as
// a background error; the client does not stay busy for ever.
TEST_F(HttpClient, AHandlerFailingWhileTheRequestStartsLeavesTheClientUsable) {
  THttpTestServer server([](const TRecordedRequest&) {
    TScriptedReply r = Reply(LengthReply("HTTP/1.1 200 OK", "fine"));
    r.Close = false;
    return r;
  });
  Cli->SetRequestVer("1.1");  // the connection is kept, so the third case starts on it at once
  int background = 0;
  Cli->OnBgException = [&](net::TNetWndControl*, const std::exception&, bool&) { ++background; };
  struct TCase {
    const char* Name;
    THttpState FailIn;
  };
  for (const TCase& c : {TCase{"new connection", THttpState::httpNotConnected},
                         TCase{"look-up", THttpState::httpDnsLookup},
                         TCase{"kept connection", THttpState::httpConnected}}) {
    Cli->OnStateChange = nullptr;
    if (c.FailIn == THttpState::httpConnected)
      ASSERT_EQ("fine", Run(server.Url("/first")).Body);
    else
      Cli->SyncClose();
    bool armed = true;
    Cli->OnStateChange = [&](THttpCli* cli) {
      if (armed && cli->State() == c.FailIn) {
        armed = false;
        throw std::runtime_error("handler failed");
      }
    };
    background = 0;
    TOutcome out = Run(server.Url("/"));
    EXPECT_TRUE(out.Raised) << c.Name;
    EXPECT_EQ("Connection aborted on request", out.Message) << c.Name;
    EXPECT_EQ(1, background) << c.Name;
    EXPECT_EQ(THttpState::httpReady, Cli->State()) << c.Name;
    out = Run(server.Url("/again"));
    EXPECT_FALSE(out.Raised) << c.Name << ": " << out.Message;
    EXPECT_EQ("fine", out.Body) << c.Name;
  }
}

// A handler that fails once the request has ended is reported as a background error; it
// does not turn the request's result into another one (a 404 into a success).
TEST_F(HttpClient, AHandlerFailingAfterTheEndKeepsTheRequestsResult) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 404 Not Found", "no")); });
  int background = 0;
  Cli->OnBgException = [&](net::TNetWndControl*, const std::exception&, bool&) { ++background; };
  for (const char* where : {"OnRequestDone", "OnStateChange"}) {
    Cli->OnRequestDone = nullptr;
    Cli->OnStateChange = nullptr;
    if (std::string(where) == "OnRequestDone")
      Cli->OnRequestDone = [](THttpCli*, THttpRequest, int) { throw std::runtime_error("late failure"); };
    else
      Cli->OnStateChange = [](THttpCli* c) {
        if (c->State() == THttpState::httpReady) throw std::runtime_error("late failure");
      };
    background = 0;
    const TOutcome out = Run(server.Url("/gone"));
    EXPECT_TRUE(out.Raised) << where;
    EXPECT_EQ(404, out.Code) << where;
    EXPECT_EQ("Not Found", out.Message) << where;
    EXPECT_EQ(1, background) << where;
    EXPECT_EQ(THttpState::httpReady, Cli->State()) << where;
  }
}

// An abort that comes from the message loop (a window event) while the client closes the
// connection to follow a relocation ends the request as aborted; it must not be taken for the
// relocation's own close and reported as success.
TEST_F(HttpClient, AnAbortWhileARelocationClosesTheConnectionIsAnAbort) {
  THttpTestServer server([](const TRecordedRequest& rq) {
    TScriptedReply r = Reply(rq.Target == "/from" ? LengthReply("HTTP/1.0 302 Found", "moved", "Location: /to\r\n")
                                                  : LengthReply("HTTP/1.0 200 OK", "target"));
    r.Close = false;  // the client closes, as a 1.0 request asks
    return r;
  });
  static THttpCli* target = nullptr;
  target = Cli.get();
  platform::HWND helper = platform::CreateWindow([](platform::HWND h, platform::UINT m, platform::WPARAM w,
                                                    platform::LPARAM l) -> platform::LRESULT {
    if (m == platform::WM_USER) {
      target->Abort();
      return 0;
    }
    return platform::DefWindowProc(h, m, w, l);
  });
  // Posted before the client posts its own delayed close, so it runs first.
  Cli->OnDocEnd = [&](THttpCli*) { platform::PostMessage(helper, platform::WM_USER, 0, 0); };
  int done = 0, doneError = -1;
  Cli->OnRequestDone = [&](THttpCli*, THttpRequest, int error) {
    ++done;
    doneError = error;
  };
  const TOutcome out = Run(server.Url("/from"));
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ("Connection aborted on request", out.Message);
  EXPECT_EQ(http::httperrAborted, out.RequestDoneError);
  EXPECT_EQ(1, done);
  EXPECT_EQ(http::httperrAborted, doneError);
  EXPECT_EQ(1u, server.Requests().size());
  // The client is ready for the next request.
  Cli->OnDocEnd = nullptr;
  EXPECT_EQ("target", Run(server.Url("/to")).Body);
  platform::DestroyWindow(helper);
}

// Servers that misbehave: each ends the request with a clear error, quickly and with bounded
// memory, and never passes a truncated page as complete.
TEST_F(HttpClient, HostileServersEndTheRequestWithAnError) {
  auto endless = [](std::string start, std::string unit) {
    return [start, unit](int fd, const std::atomic<bool>& stopping) {
      if (!http_test::SendAll(fd, start)) return;
      std::string block;
      while (block.size() < 16384) block += unit;
      // Up to 64 MB: far beyond every limit, so only the client's limit can end this early.
      for (int i = 0; i < 4096 && !stopping; ++i)
        if (!http_test::SendAll(fd, block)) return;
    };
  };
  struct TCase {
    const char* Name;
    std::function<void(int, const std::atomic<bool>&)> Custom;
    std::string Bytes;
    bool Reset;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"endless header line", endless("HTTP/1.0 200 OK\r\nX-Long: ", "a"), "", false, http::THttpReplyReader::kLineTooLong},
      {"endless header", endless("HTTP/1.0 200 OK\r\n", "X-Header: value\r\n"), "", false, "Reply header too large"},
      {"huge chunk size", nullptr, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc", false,
       http::THttpChunkDecoder::kSizeTooLong},
      {"endless chunk extension", endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=", "e"), "",
       false, http::THttpChunkDecoder::kLineTooLong},
      {"endless bytes after chunk data", endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nd", " "),
       "", false, http::THttpChunkDecoder::kLineTooLong},
      {"chunk beyond the limit", nullptr, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nabc", false,
       http::THttpReplyReader::kBodyTooLarge},
      {"length beyond the limit", nullptr, "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", false,
       http::THttpReplyReader::kBodyTooLarge},
      {"endless body", endless("HTTP/1.0 200 OK\r\n\r\n", "b"), "", false, http::THttpReplyReader::kBodyTooLarge},
      {"bad status", nullptr, "HTTP/1.0 2x0 OK\r\nContent-Length: 2\r\n\r\nhi", false, "Bad reply status line"},
      {"closed in the header", nullptr, "HTTP/1.0 200 OK\r\nContent-Le", false,
       "Connection closed while receiving the reply header"},
      {"closed before the length", nullptr, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part", false,
       "Connection closed before the end of the reply body"},
      {"closed before the last chunk", nullptr, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
       false, "Connection closed before the end of the reply body"},
      {"reset in the body", nullptr, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true, ""},
      {"reset in a body without length", nullptr, "HTTP/1.0 200 OK\r\n\r\nonly part", true,
       "Connection closed before the end of the reply body"},
      {"closed without reply", nullptr, "", false, "Connection closed without a reply"},
  };
  Cli->SetReplyLimit(1024 * 1024);
  Cli->SetTimeout(20);
  for (const TCase& c : cases) {
    THttpTestServer server([&](const TRecordedRequest&) {
      TScriptedReply r = Reply(c.Bytes);
      r.Custom = c.Custom;
      r.Reset = c.Reset;
      return r;
    });
    const TOutcome out = Run(server.Url("/"));
    EXPECT_TRUE(out.Raised) << c.Name;
    EXPECT_EQ(404, out.Code) << c.Name;
    if (!c.Reason.empty()) {
      EXPECT_EQ(c.Reason, out.Message) << c.Name;
    }
    EXPECT_NE(0, out.RequestDoneError) << c.Name;
    EXPECT_LT(out.Seconds, 10.0) << c.Name;  // well before the time-out
    EXPECT_LE(out.Body.size(), 1024u * 1024u) << c.Name;
    EXPECT_EQ(THttpState::httpReady, Cli->State()) << c.Name;
  }
}

TEST_F(HttpClient, SilenceEndsAfterTheTimeoutAndADripIsNoSilence) {
  THttpTestServer server([](const TRecordedRequest& rq) {
    TScriptedReply r = Reply(LengthReply("HTTP/1.0 200 OK", std::string(150, 's')));
    if (rq.Target == "/silent") r.Silent = true;
    if (rq.Target == "/drip") r.DripMs = 10;
    return r;
  });
  Cli->SetTimeout(1);
  int done = 0, doneError = -1;
  Cli->OnRequestDone = [&](THttpCli*, THttpRequest, int error) {
    ++done;
    doneError = error;
  };
  TOutcome out = Run(server.Url("/silent"));
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ(404, out.Code);
  EXPECT_EQ("Request aborted on timeout", out.Message);
  EXPECT_EQ(http::httperrTimeout, out.RequestDoneError);
  EXPECT_GE(out.Seconds, 0.9);
  EXPECT_LT(out.Seconds, 6.0);
  EXPECT_EQ(1, done);
  EXPECT_EQ(http::httperrTimeout, doneError);
  // Two seconds of reply, one byte every 10 ms: longer than the time-out, but never silent.
  out = Run(server.Url("/drip"));
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ(std::string(150, 's'), out.Body);
  EXPECT_GT(out.Seconds, 1.0);
}

TEST_F(HttpClient, HeadReadsTheHeaderOnly) {
  THttpTestServer server([](const TRecordedRequest&) {
    return Reply("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/html\r\nAccept-Ranges: bytes\r\n\r\n");
  });
  const TOutcome out = Run(server.Url("/doc"), THttpRequest::httpHEAD);
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ(200, out.Status);
  EXPECT_EQ("", out.Body);
  EXPECT_EQ(1000, Cli->ContentLength());
  EXPECT_EQ("bytes", Cli->AcceptRanges());
}


TEST_F(HttpClient, HandlersMayChangeTheRequestButNotSplitIt) {
  THttpTestServer server([](const TRecordedRequest& rq) { return Reply(LengthReply("HTTP/1.0 200 OK", "posted " + rq.Body)); });
  std::vector<std::string> sendEvents;
  Cli->OnBeforeHeaderSend = [](THttpCli*, const std::string& method, std::vector<std::string>& lines) {
    EXPECT_EQ("POST", method);
    lines.push_back("X-Added: yes");
  };
  Cli->OnCommand = [](THttpCli*, std::string& line) {
    if (line.rfind("Accept:", 0) == 0) line.clear();
    if (line.rfind("User-Agent:", 0) == 0) line = "User-Agent: test";
  };
  Cli->OnSendBegin = [&](THttpCli*) { sendEvents.push_back("begin"); };
  Cli->OnSendData = [&](THttpCli*, const char*, int n) { sendEvents.push_back(std::to_string(n)); };
  Cli->OnSendEnd = [&](THttpCli*) { sendEvents.push_back("end"); };
  const std::string body(20000, 'b');
  TOutcome out = Run(server.Url("/form"), THttpRequest::httpPOST, body);
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ("posted " + body, out.Body);
  EXPECT_EQ((std::vector<std::string>{"begin", "8192", "8192", "3616", "end"}), sendEvents);
  EXPECT_EQ(20000, Cli->SentCount());
  auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(requests[0].HasHeader("Accept"));
  EXPECT_EQ("test", requests[0].Header("User-Agent"));
  EXPECT_EQ("yes", requests[0].Header("X-Added"));
  EXPECT_EQ("20000", requests[0].Header("Content-Length"));

  // A handler that puts a line break into a line fails the request instead of splitting it.
  Cli->OnCommand = [](THttpCli*, std::string& line) {
    if (line.rfind("Host:", 0) == 0) line += "\r\nX-Smuggled: 1";
  };
  out = Run(server.Url("/form"), THttpRequest::httpPOST, "x");
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ("Line break in header line", out.Message);
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(HttpClient, AnAsynchronousRequestEndsWithOneRequestDone) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 200 OK", "async")); });
  int done = 0;
  Cli->OnRequestDone = [&](THttpCli* c, THttpRequest rq, int error) {
    ++done;
    EXPECT_EQ(THttpRequest::httpGET, rq);
    EXPECT_EQ(0, error);
    EXPECT_EQ(THttpState::httpReady, c->State());
  };
  Cli->SetURL(server.Url("/a"));
  Cli->GetAsync();
  EXPECT_NE(THttpState::httpReady, Cli->State());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done == 0 && std::chrono::steady_clock::now() < deadline) {
    platform::MsgWaitForMultipleObjects(0, nullptr, false, 50, platform::QS_ALLINPUT);
    Cli->ProcessAllMessages();
  }
  Cli->ProcessAllMessages();
  EXPECT_EQ(1, done);
  EXPECT_EQ("async", std::string(Reply_.Bytes()));
  // Abort when nothing runs reports at once, with 200.
  Cli->Abort();
  EXPECT_EQ(2, done);
  EXPECT_EQ(200, Cli->StatusCode());
}


TEST_F(HttpClient, AnErrorInAnEventHandlerIsABackgroundErrorThatEndsTheRequest) {
  THttpTestServer server([](const TRecordedRequest&) { return Reply(LengthReply("HTTP/1.0 200 OK", "body")); });
  int background = 0;
  Cli->OnBgException = [&](net::TNetWndControl*, const std::exception& e, bool& canClose) {
    ++background;
    EXPECT_STREQ("handler failed", e.what());
    EXPECT_TRUE(canClose);
  };
  Cli->OnDocData = [](THttpCli*, const char*, int) { throw std::runtime_error("handler failed"); };
  TOutcome out = Run(server.Url("/"));
  EXPECT_TRUE(out.Raised);
  EXPECT_EQ("Connection aborted on request", out.Message);
  EXPECT_LT(out.Seconds, 3.0);
  EXPECT_EQ(1, background);
  // The component is usable afterwards.
  Cli->OnDocData = nullptr;
  out = Run(server.Url("/"));
  EXPECT_FALSE(out.Raised) << out.Message;
  EXPECT_EQ("body", out.Body);
}

}  // namespace
