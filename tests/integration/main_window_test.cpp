// The window under a private X server: what it shows, what typing and clicks do, and how the
// program starts with and without a display.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/gui_loop.h"
#include "app/main_form.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "net/application.h"
#include "platform/message_queue.h"
#include "runtime/codepage.h"
#include "runtime/file_io.h"
#include "runtime/ini_file.h"
#include "runtime/message_box.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/tls_site.h"
#include "x_test_server.h"

// The X headers last: they define names such as None and Status as macros.
#include <FL/Fl.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include "app/listings_table.h"
#include "store/cache_list.h"

using namespace app;
using xtest::Shell;

namespace {

xtest::TXServer* gServer = nullptr;

void RequestClose(const std::string& display, unsigned long window);

// Gives the letters that the tests type keys of their own. Otherwise the typing tool maps a
// spare key for each letter and takes it back at once, and a loaded test process may read
// the key after the map changed back.
bool MapKeysFor(const std::string& display, const std::vector<const char*>& keysymNames) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  size_t next = 0;
  for (int code = maxCode; code >= minCode && next < keysymNames.size(); --code) {
    bool empty = true;
    for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
    if (!empty) continue;
    KeySym symbol = XStringToKeysym(keysymNames[next++]);
    XChangeKeyboardMapping(d, code, 1, &symbol, 1);
  }
  XFree(map);
  XSync(d, False);
  XCloseDisplay(d);
  return next == keysymNames.size();
}

bool IsRed(uint32_t p) { return p == 0xFF0000; }
bool IsGreen(uint32_t p) { return p == 0x008000; }
bool IsWhitish(uint32_t p) { return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200; }

class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The in-test TLS site says goodbye on connections that a given-up request already closed.
    ::signal(SIGPIPE, SIG_IGN);
    gServer = new xtest::TXServer;
    ASSERT_TRUE(gServer->Start()) << "Xvfb did not start";
    ::setenv("DISPLAY", gServer->Display.c_str(), 1);
    ASSERT_TRUE(MapKeysFor(gServer->Display, {"lcaron", "scaron", "tcaron", "zcaron", "eacute"}));
    ASSERT_TRUE(OpenDisplay());
  }
  static void TearDownTestSuite() {
    // Nothing talks to the display after this; the connection simply goes away with the server.
    if (fl_display != nullptr) XSync(fl_display, False);
    delete gServer;
    gServer = nullptr;
  }

  void SetUp() override {
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = ::testing::TempDir() + "gui_" + name + "/";
    std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(runtime::EnsureDirectory(dir + "tmp"));
    shots = std::string(TAMVIREL_SCREENSHOTS) + "/";
    ASSERT_TRUE(runtime::EnsureDirectory(shots));
  }

  void TearDown() override {
    // Windows destroyed by the test are gone from the server before the next test looks.
    if (fl_display != nullptr) XSync(fl_display, False);
  }

  // Pumps the one loop until `done` holds or `ms` have passed; returns done().
  bool PumpUntil(TGuiLoop& loop, const std::function<bool()>& done, int ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    loop.ProcessPending();
    while (!done() && std::chrono::steady_clock::now() < deadline) loop.WaitOnce();
    return done();
  }

  // Shows `view`, refreshed whenever `loop` is idle, and waits until the window is up.
  bool ShowWindow(TGuiLoop& loop, TMainWindow& view) {
    loop.OnIdle = [&view] { view.Refresh(); };
    view.Show();
    return PumpUntil(loop, [&] { return view.Window()->visible() != 0; });
  }

  // Lets pending drawing reach the server.
  void Settle(TGuiLoop& loop, int ms = 300) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpUntil(loop, [&] { return std::chrono::steady_clock::now() >= until; }, ms + 100);
    XSync(fl_display, False);
  }

  static std::string Id(Fl_Window* w) { return std::to_string(fl_xid(w)); }

  // Runs xdotool (synchronously: its events queue at the server until the loop reads them).
  static void Xdo(const std::string& args) { Shell("xdotool " + args + " 2>&1"); }

  static void Click(Fl_Window* w, int x, int y) {
    Xdo("mousemove --window " + Id(w) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
  static void Click(Fl_Window* w, Fl_Widget* widget) {
    Click(w, widget->x() + widget->w() / 2, widget->y() + widget->h() / 2);
  }

  // Runs a command on another thread while the loop keeps running; returns its output.
  std::string RunWhilePumping(TGuiLoop& loop, const std::string& command) {
    std::atomic<bool> finished{false};
    std::string out;
    std::thread worker([&] {
      out = Shell(command);
      finished = true;
    });
    PumpUntil(loop, [&] { return finished.load(); }, 30000);
    worker.join();
    return out;
  }

  // A screenshot of the window, kept in the build folder.
  xtest::TImage Shot(TGuiLoop& loop, Fl_Window* w, const std::string& file) {
    Settle(loop);
    std::string path = shots + file;
    Shell("import -window " + Id(w) + " '" + path + "' 2>&1");
    xtest::TImage image;
    EXPECT_TRUE(image.Load(path)) << path;
    return image;
  }

  std::string name, dir, shots;
};

std::string Utf8(const std::string& ansi) { return runtime::AnsiToUtf8(ansi); }
std::string Ansi(const std::string& utf8) { return runtime::Utf8ToAnsi(utf8); }

std::string MemoText(const TMainWindowControls& c) {
  char* text = c.Memo1->buffer()->text();  // a copy the caller frees
  std::string copy(text);
  std::free(text);
  return copy;
}

}  // namespace

TEST_F(MainWindow, OpensCentredWithItsCaptionSizeControlsAndSlovakTexts) {
  const std::string user = Ansi("Ľubomír");
  const std::string password = Ansi("heslo€ž");
  {
    runtime::TIniFile ini(dir + "rovkast.ini");
    ini.WriteString("User", "USER", user);
    ini.WriteString("User", "PWD", ScramblePassword(user, password));
    ini.WriteString("Proxy", "IP", "proxy.example");
    ini.WriteString("Proxy", "USER", Ansi("Kováč"));
    ini.WriteBool("Proxy", "Use", true);
  }
  TKelthornF form({}, dir);
  form.FormCreate();
  TGuiLoop loop;
  TMainWindow view(form);
  ASSERT_TRUE(ShowWindow(loop, view));
  const TMainWindowControls& c = view.Controls();

  // Caption, size, centred place, and no maximise (the frame hints).
  EXPECT_STREQ(view.Window()->label(), "Download listing");
  std::string info = Shell("xwininfo -id " + Id(view.Window()));
  EXPECT_NE(info.find("Width: 600\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 460\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left X:  100\n"), std::string::npos) << info;  // (800 - 600) / 2
  EXPECT_NE(info.find("Absolute upper-left Y:  70\n"), std::string::npos) << info;   // (600 - 460) / 2
  std::string props = Shell("xprop -id " + Id(view.Window()));
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Download listing\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 600 by 460"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2e, 0x3e,"), std::string::npos) << props;

  // The settings arrive in the widgets as UTF-8; passwords are masked.
  EXPECT_EQ(c.Edit1->value(), std::string("Ľubomír"));
  EXPECT_EQ(c.Edit2->value(), std::string("heslo€ž"));
  EXPECT_EQ(c.Edit2->input_type(), FL_SECRET_INPUT);
  EXPECT_EQ(c.Edit51->input_type(), FL_SECRET_INPUT);
  EXPECT_EQ(c.Edit1->input_type(), FL_NORMAL_INPUT);
  EXPECT_EQ(c.Edit48->value(), std::string("proxy.example"));
  EXPECT_EQ(c.Edit50->value(), std::string("Kováč"));
  EXPECT_EQ(c.CheckBox32->value(), 1);
  EXPECT_STREQ(c.CheckBox32->label(), "používaj");
  EXPECT_STREQ(c.TabSheet1->label(), "Settings");
  EXPECT_STREQ(c.TabSheet2->label(), "Listings");
  EXPECT_STREQ(c.SpeedButton2->label(), "Login");
  EXPECT_STREQ(c.SpeedButton276->label(), "Detect");
  EXPECT_STREQ(c.SpeedButton1->label(), "Convert the page downloaded last");
  EXPECT_STREQ(c.Download->label(), "Download");
  EXPECT_STREQ(c.Stop->label(), "Stop");
  EXPECT_STREQ(c.ExportGpx->label(), "Export GPX…");
  EXPECT_FALSE(c.Stop->active());  // nothing to stop yet
  EXPECT_EQ(c.Listings->Rows().size(), 0u);  // no database yet
  EXPECT_EQ(c.PageControl1->value(), c.TabSheet1);
  ASSERT_EQ(c.LboxAttr->size(), 66);
  EXPECT_EQ(c.LboxAttr->text(1), Utf8(form.LboxAttr[0]));
  EXPECT_EQ(c.LboxAttr->text(66), Utf8(form.LboxAttr[65]));

  // The masked field draws no letter of the password: its pixels are those of an empty field
  // plus the same mark for every character, so at least the field is not blank.
  xtest::TImage settings = Shot(loop, view.Window(), "settings_tab.png");
  ASSERT_EQ(settings.Width, 600);
  ASSERT_EQ(settings.Height, 460);

  // Typing Slovak letters reaches the form in Windows-1250, and back the other way.
  Click(view.Window(), c.Edit50);
  Xdo("key --clearmodifiers End");
  RunWhilePumping(loop, "xdotool type --delay 60 'ľšť' 2>&1");
  EXPECT_TRUE(PumpUntil(loop, [&] { return form.Edit50 == Ansi("Kováčľšť"); }, 5000))
      << "form: " << Utf8(form.Edit50) << " widget: " << c.Edit50->value();
  form.Memo1.push_back(Ansi("Žltý kôň"));
  view.Refresh();
  EXPECT_NE(MemoText(c).find("Žltý kôň"), std::string::npos);

  // From the keyboard: Tab goes round the shown tab's controls and the tab row, Shift+Tab back,
  // and the arrow keys on the tab row change the tab.
  auto keyMovesFocusTo = [&](const char* key, Fl_Widget* to) {
    Xdo(std::string("key --clearmodifiers ") + key);
    return PumpUntil(loop, [&] { return Fl::focus() == to; }, 5000);
  };
  const std::vector<std::pair<const char*, Fl_Widget*>> keys = {
      {"Tab", c.Edit51},          {"Tab", c.PageControl1},  {"Tab", c.Edit1},       {"Tab", c.Edit2},
      {"Tab", c.SpeedButton2},    {"Tab", c.SpeedButton276}, {"Tab", c.CheckBox32}, {"Tab", c.Edit48},
      {"shift+Tab", c.CheckBox32}, {"Tab", c.Edit48},      {"Tab", c.Edit49},      {"Tab", c.Edit50},
      {"Tab", c.Edit51},          {"Tab", c.PageControl1},  {"Right", c.PageControl1}, {"Tab", c.Codes},
      {"Tab", c.Download},        {"Tab", c.ExportGpx},     {"Tab", c.SpeedButton1},  {"Tab", c.Listings},    {"Tab", c.Memo1},
      {"Tab", c.LboxAttr},        {"Tab", c.PageControl1},  {"shift+Tab", c.LboxAttr}};
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_TRUE(keyMovesFocusTo(keys[i].first, keys[i].second)) << "key " << i << " (" << keys[i].first << ")";
  EXPECT_EQ(c.PageControl1->value(), c.TabSheet2);
  Shot(loop, view.Window(), "second_tab.png");

  // Made larger, the window gives the room to the list; the codes field keeps its place and size,
  // and the memo moves down with the list's lower edge.
  const std::vector<int> codesBefore = {c.Codes->x(), c.Codes->y(), c.Codes->w(), c.Codes->h()};
  const int listW = c.Listings->w(), listH = c.Listings->h(), memoY = c.Memo1->y();
  Xdo("windowmove " + Id(view.Window()) + " 50 36 windowsize " + Id(view.Window()) + " 700 520");
  ASSERT_TRUE(PumpUntil(loop, [&] { return view.Window()->w() == 700 && view.Window()->h() == 520; }, 5000));
  EXPECT_EQ(std::vector<int>({c.Codes->x(), c.Codes->y(), c.Codes->w(), c.Codes->h()}), codesBefore);
  EXPECT_EQ(c.Listings->w(), listW + 100);
  EXPECT_EQ(c.Listings->h(), listH + 60);
  EXPECT_EQ(c.Memo1->y(), memoY + 60);
  Shot(loop, view.Window(), "second_tab_large.png");
}

TEST_F(MainWindow, LoginAgainstAnInTestSiteColoursTheUserFieldAndIgnoresClicksWhileItIsPending) {
  // The in-test HTTPS site: it holds its answer to the form post until the test lets it go.
  std::atomic<int> pagesServed{0}, postsReceived{0};
  std::atomic<bool> holdPost{true}, holdPage{false};
  site_test::TTlsSite certificate;
  site_test::TSiteServer site(
      [&](const site_test::TRequest& r) -> site_test::TReply {
        if (r.Method == "GET" && r.Target == "/login/default.aspx?RESET=Y") {
          for (int i = 0; i < 300 && holdPage; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ++pagesServed;
          return {200, "OK", {"Set-Cookie: ASP.NET_SessionId=s1; path=/"},
                  "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"/wEP\" />"};
        }
        if (r.Method == "POST" && r.Target == "/login/default.aspx") {
          ++postsReceived;
          for (int i = 0; i < 300 && holdPost; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // The password "dobré" arrives as UTF-8, percent-encoded.
          if (r.Body.find("tbPassword=dobr%C3%A9&") != std::string::npos)
            return {200, "OK", {}, "<p>You are signed in as jo\xC5\xBEo</p>"};
          return {200, "OK", {}, "<p>The username or password you entered does not match.</p>"};
        }
        return {404, "Not Found", {}, ""};
      },
      certificate.Transport());
  ::setenv("SSL_CERT_FILE", site_test::TTlsSite::CaFile().c_str(), 1);
  {
    runtime::TIniFile ini(dir + "rovkast.ini");
    ini.WriteString("Site", "Host", "localhost");
    ini.WriteInteger("Site", "PageDelay", 0);
    ini.WriteString("Site", "HttpsPort", site.PortText());
  }

  TKelthornF form({}, dir);
  form.FormCreate();
  TGuiLoop loop;
  TMainWindow view(form);
  ASSERT_TRUE(ShowWindow(loop, view));
  const TMainWindowControls& c = view.Controls();
  Fl_Window* w = view.Window();
  const int fx = c.Edit1->x() + 3, fy = c.Edit1->y() + 3, fw = c.Edit1->w() - 6, fh = c.Edit1->h() - 6;
  const int px = c.Edit48->x() + 3, py = c.Edit48->y() + 3, pw = c.Edit48->w() - 6, ph = c.Edit48->h() - 6;
  auto isBlack = [](uint32_t p) { return p == 0; };
  auto isWhite = [](uint32_t p) { return p == 0xFFFFFF; };

  Click(w, c.Edit1);
  RunWhilePumping(loop, "xdotool type --delay 60 'jožo' 2>&1");
  Click(w, c.Edit2);
  RunWhilePumping(loop, "xdotool type --delay 60 'zlé' 2>&1");
  ASSERT_TRUE(PumpUntil(loop, [&] { return form.Edit1 == Ansi("jožo") && form.Edit2 == Ansi("zlé"); }))
      << Utf8(form.Edit1) << "/" << Utf8(form.Edit2);
  EXPECT_EQ(Shot(loop, w, "login_before.png").Count(fx, fy, fw, fh, IsRed), 0);

  // While the post is pending: a second click on Login, typing into the proxy address, and a
  // window that covers ours and goes away. Then the site answers "wrong password", and the
  // login's message box is photographed and closed.
  bool covered = false, typedWhilePending = false, repainted = false;
  const std::string dialogShot = shots + "login_message.png";
  // The helper thread only runs tools; what it needs of the window is taken here.
  const std::string windowId = Id(w);
  auto clickAt = [&](Fl_Widget* widget) {
    return "mousemove --window " + windowId + " " + std::to_string(widget->x() + widget->w() / 2) + " " +
           std::to_string(widget->y() + widget->h() / 2) + " click 1";
  };
  const std::string loginClick = clickAt(c.SpeedButton2), proxyClick = clickAt(c.Edit48);
  std::thread user([&] {
    for (int i = 0; i < 300 && postsReceived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Xdo(loginClick);
    Xdo(proxyClick + " type --delay 30 'proxy'");
    Display* other = XOpenDisplay(gServer->Display.c_str());
    Window cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 50, 50, 300, 400, 0,
                                       BlackPixel(other, 0), BlackPixel(other, 0));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(other, cover, CWOverrideRedirect, &attributes);
    XMapRaised(other, cover);
    XSync(other, False);
    xtest::TImage image;
    const std::string coveredShot = shots + "login_pending_covered.png";
    Shell("import -window " + windowId + " '" + coveredShot + "'");
    covered = image.Load(coveredShot) && image.Count(fx, fy, fw, fh, isBlack) > fw * fh / 2;
    XDestroyWindow(other, cover);
    XCloseDisplay(other);
    const std::string shot = shots + "login_pending_repainted.png";
    for (int i = 0; i < 40 && !(repainted && typedWhilePending); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      Shell("import -window " + windowId + " '" + shot + "'");
      if (!image.Load(shot)) continue;
      repainted = image.Count(fx, fy, fw, fh, isWhite) > fw * fh / 2;
      typedWhilePending = image.Count(px, py, pw, ph, [](uint32_t p) { return p != 0xFFFFFF; }) > 10;
    }
    holdPost = false;
    Shell("timeout 30 sh -c 'id=$(xdotool search --sync --onlyvisible --name \"^tamvirel$\" | head -1); "
          "sleep 0.3; import -window $id \"" + dialogShot + "\"; "
          "xdotool mousemove --window $id 20 10 key Return' 2>&1");
  });
  // Should the helper fail, the box still closes and the test fails instead of hanging.
  Fl_Timeout_Handler giveUp = [](void*) {
    ADD_FAILURE() << "the message box was not closed by the helper";
    for (Fl_Window* open = Fl::first_window(); open != nullptr; open = Fl::next_window(open))
      if (open->modal()) open->hide();
  };
  Fl::add_timeout(90.0, giveUp);
  Click(w, c.SpeedButton2);
  EXPECT_TRUE(PumpUntil(loop, [&] { return postsReceived >= 1 && !view.Busy(); }, 90000));
  Fl::remove_timeout(giveUp);
  user.join();

  EXPECT_TRUE(covered);
  EXPECT_TRUE(repainted);         // the window repainted while the post was pending
  EXPECT_TRUE(typedWhilePending);  // and took the typing
  EXPECT_EQ(form.Edit48, "proxy");
  EXPECT_EQ(pagesServed, 1);  // the click during the pending login started nothing
  EXPECT_EQ(postsReceived, 1);
  EXPECT_FALSE(form.SignedIn);
  EXPECT_TRUE(runtime::FileExists(dialogShot));
  EXPECT_EQ(form.LoginFailure, Ansi("Meno/Heslo jožo/*** neexistuje?"));
  xtest::TImage red = Shot(loop, w, "login_failed_red.png");
  EXPECT_GT(red.Count(fx, fy, fw, fh, IsRed), fw * fh / 2);
  EXPECT_GT(red.Count(fx, fy, fw, fh, IsWhitish), 5);  // the white user name
  EXPECT_FALSE(runtime::FileExists(dir + "rovkast.ini") &&
               runtime::ReadWholeFile(dir + "rovkast.ini").find("[User]") != std::string::npos);

  // The right password, and Enter in its field: green, and the Slovak credentials survive the
  // settings file.
  Click(w, c.Edit2);
  Xdo("key ctrl+a BackSpace");
  RunWhilePumping(loop, "xdotool type --delay 60 'dobré' 2>&1");
  ASSERT_TRUE(PumpUntil(loop, [&] { return form.Edit2 == Ansi("dobré"); }));
  holdPost = false;
  Xdo("key Return");
  ASSERT_TRUE(PumpUntil(loop, [&] { return postsReceived == 2 && !view.Busy(); }, 60000));
  EXPECT_TRUE(form.SignedIn);
  xtest::TImage green = Shot(loop, w, "login_succeeded_green.png");
  EXPECT_EQ(green.Count(fx, fy, fw, fh, IsRed), 0);
  EXPECT_GT(green.Count(fx, fy, fw, fh, IsGreen), fw * fh / 2);
  EXPECT_GT(green.Count(fx, fy, fw, fh, IsWhitish), 5);
  {
    runtime::TIniFile ini(dir + "rovkast.ini");
    EXPECT_EQ(ini.ReadString("User", "USER", ""), Ansi("jožo"));
    EXPECT_EQ(UnscramblePassword(Ansi("jožo"), ini.ReadString("User", "PWD", "")), Ansi("dobré"));
    EXPECT_EQ(ini.ReadString("Proxy", "IP", ""), "proxy");
  }
  TKelthornF again({}, dir);
  again.FormCreate();
  TMainWindow reopened(again);
  EXPECT_EQ(reopened.Controls().Edit1->value(), std::string("jožo"));
  EXPECT_EQ(reopened.Controls().Edit2->value(), std::string("dobré"));

  // Closing the window while a login is pending ends the program: the request gives up and
  // nothing more is shown.
  holdPage = true;
  const unsigned long windowXid = fl_xid(w);
  std::thread closer([&] {
    for (int i = 0; i < 300 && pagesServed == 2 && holdPage; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 5) RequestClose(gServer->Display, windowXid);
    }
  });
  Click(w, c.SpeedButton2);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(loop, [&] { return !view.Shown() && !view.Busy(); }, 30000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // not the 30 s time-out
  EXPECT_TRUE(net::ApplicationTerminated());
  EXPECT_EQ(Fl::first_window(), nullptr);  // no message box either
  holdPage = false;
  closer.join();
  net::SetApplicationTerminated(false);
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(MainWindow, SecondTabConvertsTheSavedPageIntoTheMemoAndDetectReadsTheEnvironment) {
  // The favourites request that the conversion sends goes to an in-test site.
  std::atomic<int> favourites{0};
  site_test::TSiteServer site([&](const site_test::TRequest& r) -> site_test::TReply {
    if (r.Method == "POST" && r.Target.starts_with("/datastore/favorites.svc/score?u=")) {
      ++favourites;
      return {200, "OK", {}, " 42 \r\n"};
    }
    return {404, "Not Found", {}, ""};
  });
  std::string page = runtime::ReadWholeFile(std::string(TAMVIREL_TEST_DATA) + "/listing/full_page.htm");
  for (size_t at; (at = page.find("listing.tamvirel.example")) != std::string::npos;) page.replace(at, 24, "127.0.0.1");
  {
    runtime::TIniFile ini(dir + "rovkast.ini");
    ini.WriteString("User", "USER", "jozo");
    ini.WriteString("Site", "Host", "127.0.0.1");
    ini.WriteInteger("Site", "PageDelay", 0);
    ini.WriteString("Site", "HttpPort", site.PortText());
  }
  const std::string settingsBefore = runtime::ReadWholeFile(dir + "rovkast.ini");
  TKelthornF form({}, dir);
  form.FormCreate();
  int requests = 0;
  form.OnLogin = [&] { ++requests; };
  form.OnDownload = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&) {
    ++requests;
    return false;
  };
  TGuiLoop loop;
  TMainWindow view(form);
  ASSERT_TRUE(ShowWindow(loop, view));
  const TMainWindowControls& c = view.Controls();
  Fl_Window* w = view.Window();

  // "Detect" without a proxy in the environment says so and changes nothing: fields, colours,
  // settings and the network stay as they were.
  std::vector<std::string> boxes;
  runtime::TMessageBoxHandler previousBox =
      runtime::SetMessageBoxHandler([&](const std::string& text) { boxes.push_back(text); });
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  Click(w, c.SpeedButton276);
  ASSERT_TRUE(PumpUntil(loop, [&] { return boxes.size() == 1; }, 5000));
  EXPECT_EQ(boxes[0], kNoProxyInEnvironment);
  EXPECT_EQ(form.Edit1, "jozo");
  EXPECT_EQ(form.Edit2, "");
  EXPECT_EQ(form.Edit48 + form.Edit49 + form.Edit50 + form.Edit51, "");
  EXPECT_FALSE(form.CheckBox32);
  EXPECT_EQ(form.Edit1Color, kColorWhite);
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(form.Memo1.size(), 1u);
  EXPECT_EQ(runtime::ReadWholeFile(dir + "rovkast.ini"), settingsBefore);
  EXPECT_EQ(c.PageControl1->value(), c.TabSheet1);
  // With one, the proxy fields are filled (the credentials decoded) and ticked for use.
  ::setenv("http_proxy", "http://j%C3%B3zo:p%40ss@proxy.example:3128/", 1);
  Click(w, c.SpeedButton276);
  ASSERT_TRUE(PumpUntil(loop, [&] { return form.CheckBox32; }, 5000));
  ::unsetenv("http_proxy");
  EXPECT_EQ(std::vector<std::string>({form.Edit48, form.Edit49, form.Edit50, form.Edit51}),
            std::vector<std::string>({"proxy.example", "3128", Ansi("józo"), "p@ss"}));
  EXPECT_EQ(c.Edit50->value(), std::string("józo"));
  EXPECT_EQ(c.CheckBox32->value(), 1);
  EXPECT_EQ(boxes.size(), 1u);

  Click(w, c.TabSheet2->x() + 90, 10);
  ASSERT_TRUE(PumpUntil(loop, [&] { return c.PageControl1->value() == c.TabSheet2; }, 5000));
  EXPECT_EQ(MemoText(c), "Memo1");
  // Before any download the button says there is no page, instead of failing at stage 0.
  Click(w, c.SpeedButton1);
  ASSERT_TRUE(PumpUntil(loop, [&] { return boxes.size() == 2; }, 5000));
  EXPECT_EQ(boxes[1], kNoPageYet);
  runtime::SetMessageBoxHandler(std::move(previousBox));
  EXPECT_EQ(requests, 0);
  runtime::WriteFileAtomic(dir + "tmp/htmlcopy.htm", page);
  form.CheckBox32 = false;  // the favourites request goes straight to the site
  Click(w, c.SpeedButton1);
  ASSERT_TRUE(PumpUntil(loop, [&] { return form.Memo1.size() == 2; }));
  Settle(loop);
  EXPECT_EQ(requests, 0);  // the page converted: no login, no download
  EXPECT_EQ(favourites, 1);
  std::string memo = MemoText(c);
  // The description keeps its letters (the page's UTF-8 is not read as the code page).
  EXPECT_EQ(memo.rfind("Memo1\n<p>Potok kedysi poháňal tri mlyny.", 0), 0u) << memo.substr(0, 200);
  EXPECT_TRUE(runtime::FileExists(dir + "tmp/GC1TAMV.sql"));
  Shot(loop, w, "converted_memo.png");
}

TEST_F(MainWindow, DownloadsTypedCodesThroughTheBatchRoadListsThemAndStopsAfterTheSlowPage) {
  // The in-test site: every code but GCNONE has a listing; GCSLOW's page waits until released.
  const std::string sample = runtime::ReadWholeFile(std::string(TAMVIREL_TEST_DATA) + "/listing/full_page.htm");
  std::atomic<bool> slowAsked{false}, releaseSlow{false};
  site_test::TSiteServer site([&](const site_test::TRequest& r) -> site_test::TReply {
    if (r.Method == "POST" && r.Target.starts_with("/datastore/favorites.svc/score?u=")) return {200, "OK", {}, "42"};
    if (r.Method != "GET" || !r.Target.starts_with("/seek/cache_details.aspx?wp=")) return {404, "Not Found", {}, ""};
    const std::string code = r.Target.substr(r.Target.find("wp=") + 3);
    if (code == "GCNONE") return {404, "Not Found", {}, "<html>no such cache</html>"};
    if (code == "GCSLOW") {
      slowAsked = true;
      for (int i = 0; i < 200 && !releaseSlow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string page = sample;
    for (size_t at; (at = page.find("listing.tamvirel.example")) != std::string::npos;) page.replace(at, 24, "127.0.0.1");
    for (size_t at; (at = page.find("GC1TAMV")) != std::string::npos;) page.replace(at, 7, code);
    return {200, "OK", {}, page};
  });
  auto asked = [&](const std::string& code) {
    int n = 0;
    for (const site_test::TRequest& r : site.Requests()) n += r.Target.ends_with("wp=" + code) ? 1 : 0;
    return n;
  };
  {
    runtime::TIniFile ini(dir + "rovkast.ini");
    ini.WriteString("Site", "Host", "127.0.0.1");
    ini.WriteString("Site", "HttpPort", site.PortText());
    ini.WriteInteger("Site", "PageDelay", 0);
    ini.WriteString("Session", "NET_SessionId", "ASP.NET_SessionId=s1;");
    ini.WriteInteger("Session", "TC", static_cast<int32_t>(SystemTickCount()));
    ini.WriteString("Session", "Boot", SystemBootId());
  }
  // A cache converted before the window opened: the list shows it from the database.
  {
    TKelthornF before({"GCOLD"}, dir);
    before.FormCreate();
    ASSERT_EQ(before.RunBatch().at(0).Outcome, TKelthornF::TCodeOutcome::Converted);
  }
  TKelthornF form({}, dir);
  form.FormCreate();
  TGuiLoop loop;
  TMainWindow view(form);
  ASSERT_TRUE(ShowWindow(loop, view));
  const TMainWindowControls& c = view.Controls();
  Fl_Window* w = view.Window();
  auto rows = [&] {
    std::vector<std::string> shown;
    for (const TListingRow& r : c.Listings->Rows()) shown.push_back(r.Code + "|" + r.State);
    return shown;
  };
  ASSERT_EQ(c.Listings->Rows().size(), 1u);
  const TListingRow old = c.Listings->Rows()[0];
  EXPECT_EQ(std::vector<std::string>({old.Code, old.Name, old.Type, old.DifficultyTerrain, old.State}),
            std::vector<std::string>({"GCOLD", "Mlynský potok", "Traditional Cache", "2.5/1.5", ""}));
  EXPECT_EQ(old.ConvertedAt.size(), 19u) << old.ConvertedAt;

  // Two codes and an unknown one, typed with a comma, a blank and a line break between them.
  Click(w, c.TabSheet2->x() + 90, 10);
  ASSERT_TRUE(PumpUntil(loop, [&] { return c.PageControl1->value() == c.TabSheet2; }, 5000));
  Click(w, c.Codes);
  RunWhilePumping(loop, "xdotool type --delay 30 'GCA, GCB'; xdotool key Return; xdotool type --delay 30 'GCNONE' 2>&1");
  ASSERT_TRUE(PumpUntil(loop, [&] { return std::string(c.Codes->value()) == "GCA, GCB\nGCNONE"; }, 5000))
      << c.Codes->value();
  std::vector<std::string> boxes;
  runtime::TMessageBoxHandler previousBox =
      runtime::SetMessageBoxHandler([&](const std::string& text) { boxes.push_back(text); });
  Click(w, c.Download);
  ASSERT_TRUE(PumpUntil(loop, [&] { return !view.Downloading() && c.Listings->Rows()[0].State == kStateConverted; },
                        60000))
      << testing::PrintToString(rows()) << " " << c.Progress->label() << " " << testing::PrintToString(boxes);
  EXPECT_EQ(rows(), std::vector<std::string>({"GCA|converted", "GCB|converted", "GCNONE|failed", "GCOLD|"}));
  const TListingRow& failed = c.Listings->Rows()[2];
  EXPECT_NE(failed.Detail.find("HTTP 404"), std::string::npos) << failed.Detail;
  EXPECT_EQ(c.Listings->Rows()[1].Name, "Mlynský potok");  // from the database, after the download
  EXPECT_EQ(c.Progress->value(), c.Progress->maximum());
  EXPECT_EQ(c.Progress->maximum(), 3.0f);
  EXPECT_EQ(std::string(c.Progress->label()).rfind("3 of 3: 2 converted, 1 failed in ", 0), 0u) << c.Progress->label();
  EXPECT_TRUE(boxes.empty()) << boxes.front();  // the failed code is in the list, not in a box
  std::vector<std::string> stored;
  for (const store::TCacheRow& r : store::ReadCacheList(form.DatabaseFile)) stored.push_back(r.Code);
  EXPECT_EQ(stored, std::vector<std::string>({"GCA", "GCB", "GCOLD"}));
  EXPECT_TRUE(runtime::FileExists(dir + "tmp/GCA.sql"));
  EXPECT_TRUE(runtime::FileExists(dir + "tmp/GCB.sql"));
  EXPECT_FALSE(runtime::FileExists(dir + "tmp/GCNONE.sql"));
  EXPECT_GT(runtime::TIniFile(dir + "rovkast.ini").ReadInteger("Session", "TC", 0), 0);

  // The failed row's cause in the detail line; a double click opens a listing in the memo; a
  // click on a heading sorts, a second one reverses.
  int cx = 0, cy = 0, cw = 0, ch = 0;
  c.Listings->find_cell(Fl_Table::CONTEXT_CELL, 2, 1, cx, cy, cw, ch);
  Click(w, cx + 5, cy + ch / 2);
  ASSERT_TRUE(PumpUntil(loop, [&] { return std::string(c.Detail->label() ? c.Detail->label() : "").find("404") != std::string::npos; }, 5000));
  EXPECT_EQ(std::string(c.Detail->label()).rfind("GCNONE: failed: HTTP 404", 0), 0u) << c.Detail->label();
  xtest::TImage shot = Shot(loop, w, "download_done.png");
  // The bar is full: its colour runs across it.
  const Fl_Widget* bar = c.Progress;
  EXPECT_GT(shot.Count(bar->x() + 3, bar->y() + 3, bar->w() - 6, bar->h() - 6,
                       [](uint32_t p) { return p == 0x5096DC; }),
            (bar->w() - 6) * (bar->h() - 6) * 3 / 4);
  // Resting on the failed row shows its cause in a tooltip.
  Xdo("mousemove --window " + Id(w) + " " + std::to_string(cx + 40) + " " + std::to_string(cy + ch / 2));
  EXPECT_TRUE(PumpUntil(loop, [&] {
    for (Fl_Window* o = Fl::first_window(); o != nullptr; o = Fl::next_window(o))
      if (o != w && o->override() && o->visible()) return true;
    return false;
  }, 5000));
  Settle(loop);
  Shell("import -window root '" + shots + "download_tooltip.png' 2>&1");
  c.Listings->find_cell(Fl_Table::CONTEXT_CELL, 0, 1, cx, cy, cw, ch);
  Xdo("mousemove --window " + Id(w) + " " + std::to_string(cx + 5) + " " + std::to_string(cy + ch / 2) +
      " click --repeat 2 --delay 80 1");
  ASSERT_TRUE(PumpUntil(loop, [&] { return MemoText(c).starts_with("<p>Potok kedysi poháňal tri mlyny."); }, 5000))
      << MemoText(c).substr(0, 200);
  EXPECT_NE(MemoText(c).find("</p>\n<p>Parkovať"), std::string::npos);  // the stored line breaks
  Xdo("key --clearmodifiers Down");  // the detail line follows the cursor
  EXPECT_TRUE(PumpUntil(loop, [&] { return std::string(c.Detail->label()) == "GCB: Mlynský potok"; }, 5000))
      << c.Detail->label();
  c.Listings->find_cell(Fl_Table::CONTEXT_COL_HEADER, 0, TListingsTable::ColState, cx, cy, cw, ch);
  Click(w, cx + cw / 2, cy + ch / 2);
  ASSERT_TRUE(PumpUntil(loop, [&] { return c.Listings->SortColumn() == TListingsTable::ColState; }, 5000));
  EXPECT_EQ(rows(), std::vector<std::string>({"GCOLD|", "GCA|converted", "GCB|converted", "GCNONE|failed"}));
  Click(w, cx + cw / 2, cy + ch / 2);
  ASSERT_TRUE(PumpUntil(loop, [&] { return rows().front() == "GCNONE|failed"; }, 5000));

  // "Export GPX…" writes the selected caches, or all of them when none is selected.
  ASSERT_EQ(rows()[1], "GCA|converted");
  c.Listings->find_cell(Fl_Table::CONTEXT_CELL, 1, 1, cx, cy, cw, ch);
  Click(w, cx + 5, cy + ch / 2);
  ASSERT_TRUE(PumpUntil(loop, [&] { return c.Listings->SelectedCodes() == std::vector<std::string>{"GCA"}; }, 5000));
  view.OnChooseGpxFile = [&] { return dir + "selected.gpx"; };
  Click(w, c.ExportGpx);
  ASSERT_TRUE(PumpUntil(loop, [&] { return boxes.size() == 1; }, 10000));
  EXPECT_EQ(boxes[0], "Wrote 1 cache to " + dir + "selected.gpx.");
  const std::string selected = runtime::ReadWholeFile(dir + "selected.gpx");
  EXPECT_NE(selected.find(">GCA<"), std::string::npos);
  EXPECT_EQ(selected.find(">GCB<"), std::string::npos);
  c.Listings->select_all_rows(0);
  view.OnChooseGpxFile = [&] { return dir + "all.gpx"; };
  Click(w, c.ExportGpx);
  ASSERT_TRUE(PumpUntil(loop, [&] { return boxes.size() == 2; }, 10000));
  EXPECT_EQ(boxes[1], "Wrote 3 caches to " + dir + "all.gpx.");
  boxes.clear();

  // Stop while a slow page is pending: that code is finished whole, the next is not tried.
  Click(w, c.Codes);
  Xdo("key ctrl+a BackSpace");
  RunWhilePumping(loop, "xdotool type --delay 30 'GCSLOW GCC' 2>&1");
  ASSERT_TRUE(PumpUntil(loop, [&] { return std::string(c.Codes->value()) == "GCSLOW GCC"; }, 5000));
  const std::string windowId = Id(w);
  const std::string stopClick = "mousemove --window " + windowId + " " + std::to_string(c.Stop->x() + c.Stop->w() / 2) +
                                " " + std::to_string(c.Stop->y() + c.Stop->h() / 2) + " click 1";
  std::thread user([&] {
    for (int i = 0; i < 300 && !slowAsked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Xdo(stopClick);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    releaseSlow = true;
  });
  Click(w, c.Download);
  const bool ended = PumpUntil(loop, [&] { return releaseSlow && !view.Downloading(); }, 60000);
  user.join();
  ASSERT_TRUE(ended);
  const std::vector<std::string> afterStop = rows();
  EXPECT_EQ(std::vector<std::string>(afterStop.begin(), afterStop.begin() + 2),
            std::vector<std::string>({"GCSLOW|converted", "GCC|skipped"}));
  EXPECT_EQ(asked("GCSLOW"), 1);
  EXPECT_EQ(asked("GCC"), 0);
  EXPECT_EQ(std::string(c.Progress->label()).rfind("1 of 2: 1 converted, 0 failed, 1 skipped in ", 0), 0u)
      << c.Progress->label();
  // No half file: the slow code's SQL file is whole, and nothing of the skipped one exists.
  const std::string slow = runtime::ReadWholeFile(dir + "tmp/GCSLOW.sql");
  EXPECT_TRUE(slow.starts_with("Insert or replace into geocaches") && slow.ends_with("\r\n"));
  EXPECT_EQ(Shell("ls '" + dir + "tmp' | grep -c '^GCC' || true"), "0\n");
  runtime::SetMessageBoxHandler(std::move(previousBox));
  EXPECT_TRUE(boxes.empty());
  Shot(loop, w, "download_stopped.png");
}

// ---- program start-up, as a separate process ----

namespace {

struct TProcessResult {
  int ExitStatus = -1;
  std::string Output;
};

// Runs the program with `env` (assignments, "-u NAME" to unset) and a bounded run time.
TProcessResult RunProgramWith(const std::string& env, const std::string& args) {
  TProcessResult r;
  r.Output = Shell("env " + env + " timeout 60 '" + std::string(TAMVIREL_BINARY) + "' " + args + " 2>&1", &r.ExitStatus);
  return r;
}

// Points the site at a local port that refuses connections, so a login fails at once and
// nothing leaves the machine. The port stays refused while `port` lives.
void PointSiteAtNothing(const std::string& dir, const test_support::TRefusingPort& port) {
  runtime::TIniFile ini(dir + "rovkast.ini");
  ini.WriteString("Site", "Host", "127.0.0.1");
  ini.WriteInteger("Site", "PageDelay", 0);
  ini.WriteString("Site", "HttpPort", port.PortText());
  ini.WriteString("Site", "HttpsPort", port.PortText());
}

// A session stamped now in this system start: the program trusts it whatever the uptime.
void WriteFreshSession(const std::string& dir) {
  runtime::TIniFile ini(dir + "rovkast.ini");
  ini.WriteInteger("Session", "TC", static_cast<int32_t>(SystemTickCount()));
  ini.WriteString("Session", "Boot", SystemBootId());
}

// Asks the window with that id to close, as its frame's close button does.
void RequestClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XCloseDisplay(d);
}

}  // namespace

TEST_F(MainWindow, WithoutADisplayOnlyTheWindowIsRefused) {
  const std::string page = runtime::ReadWholeFile(std::string(TAMVIREL_TEST_DATA) + "/listing/full_page.htm");
  struct TCase {
    const char* what;
    std::string args;
    bool freshSession;
    const char* refusal;  // the line that ends the run with status 1, if any
    bool converted;
  } cases[] = {
      {"no codes: the window", "", false, "cannot open the window: no display", false},
      // No window is tried for codes: the line says they were not converted, and why.
      {"codes and no session", "GC1TAMV", false, "the code was not converted: no user name is stored", false},
      // Batch mode runs without a display; its download cannot reach a site here.
      {"codes and a fresh session: batch mode", "GC1TAMV", true, nullptr, false},
      {"pages saved by hand", "--convert '" + dir + "tamvirel/tmp/htmlcopy.htm'", false, nullptr, true},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.what);
    std::system(("rm -rf '" + dir + "tamvirel'").c_str());
    ASSERT_TRUE(runtime::EnsureDirectory(dir + "tamvirel/tmp"));
    runtime::WriteFileAtomic(dir + "tamvirel/tmp/htmlcopy.htm", page);
    const test_support::TRefusingPort nothing;
    PointSiteAtNothing(dir + "tamvirel/", nothing);
    if (t.freshSession) WriteFreshSession(dir + "tamvirel/");
    TProcessResult r = RunProgramWith("-u DISPLAY XDG_DATA_HOME='" + dir + "'", t.args);
    EXPECT_EQ(runtime::FileExists(dir + "tamvirel/tmp/GC1TAMV.sql"), t.converted);
    EXPECT_EQ(r.Output.find("cannot open the window") != std::string::npos, t.args.empty()) << r.Output;
    if (t.refusal) {
      EXPECT_NE(r.Output.find(t.refusal), std::string::npos) << r.Output;
      EXPECT_EQ(r.ExitStatus, 1) << r.Output;
    }
    if (t.converted) {
      EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    }
  }
}

TEST_F(MainWindow, TheProgramOpensTheWindowWithoutCodesOrWithoutASession) {
  const std::string page = runtime::ReadWholeFile(std::string(TAMVIREL_TEST_DATA) + "/listing/full_page.htm");
  // The third run has a bad setting: its line comes in a box, then the window opens.
  for (const auto& [args, bad] : {std::pair{"", false}, {"GC1TAMV", false}, {"", true}}) {
    SCOPED_TRACE(std::string("arguments: '") + args + "'" + (bad ? ", a bad setting" : ""));
    std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(runtime::EnsureDirectory(dir + "tamvirel/tmp"));
    runtime::WriteFileAtomic(dir + "tamvirel/tmp/htmlcopy.htm", page);
    const test_support::TRefusingPort nothing;
    PointSiteAtNothing(dir + "tamvirel/", nothing);
    if (bad) runtime::TIniFile(dir + "tamvirel/rovkast.ini").WriteString("Site", "HttpPort", "abc");
    std::string output = dir + "output.txt";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
      std::freopen(output.c_str(), "w", stdout);
      std::freopen(output.c_str(), "a", stderr);
      if (args[0] == '\0')
        ::execl(TAMVIREL_BINARY, TAMVIREL_BINARY, static_cast<char*>(nullptr));
      else
        ::execl(TAMVIREL_BINARY, TAMVIREL_BINARY, args, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (args[0] != '\0' || bad) {
      // The login at start cannot reach the site (or a setting is bad): its message comes first,
      // then the window.
      std::string box = Shell("timeout 30 xdotool search --sync --onlyvisible --name '^tamvirel$' | head -1");
      EXPECT_FALSE(box.empty()) << "no message box";
      if (!box.empty()) {
        Shell("import -window " + box.substr(0, box.find('\n')) + " '" + shots +
              (bad ? "settings_message.png'" : "startup_message.png'"));
        Xdo("mousemove --window " + box.substr(0, box.find('\n')) + " 20 10 key Return");
      }
    }
    int searchStatus = -1;
    std::string id = Shell("timeout 30 xdotool search --sync --onlyvisible --name '^Download listing$' | head -1",
                         &searchStatus);
    EXPECT_FALSE(id.empty()) << "no window";
    if (!id.empty()) {
      std::string info = Shell("xwininfo -id " + id);
      EXPECT_NE(info.find("Width: 600\n"), std::string::npos) << info;
      EXPECT_NE(info.find("Height: 460\n"), std::string::npos) << info;
      RequestClose(gServer->Display, std::stoul(id));
    }
    int status = -1;
    for (int i = 0; i < 300; ++i) {  // up to 30 s
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      status = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "the program did not end when its window was closed";
    } else {
      // Codes that the window replaced were not converted: a script must not take them as done.
      const int expected = args[0] == '\0' ? 0 : 1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << runtime::ReadWholeFile(output);
    }
    if (bad) {
      EXPECT_NE(runtime::ReadWholeFile(output).find("[Site] HttpPort=abc: expected a port"), std::string::npos);
    }
    // Without a session the codes wait for the user: nothing was converted.
    EXPECT_FALSE(runtime::FileExists(dir + "tamvirel/tmp/GC1TAMV.sql"));
  }
}
