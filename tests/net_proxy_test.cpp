#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/peer_fake.h"
#include "helpers/peer_proc.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/string/pl_base64.h"

namespace {

/* The passwords of every test below; none of them, nor the Base64 of a credential, may reach a
 * log line at any level. */
const char *const k_secrets[] = {"Pw-s3cret", "wrong-Pw9", "Fi1e-pw"};

std::mutex g_log_lock;
std::vector<std::string> g_lines;

void capture(int, const char *, const char *, int, const char *, const char *fmt, va_list ap)
{
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(g_log_lock);
  g_lines.push_back(buf);
}

std::string b64(const std::string &s)
{
  std::string out(str_base64_len(s.size()) + 1, '\0');
  out.resize((size_t)str_base64_encode(s.data(), s.size(), out.data(), out.size()));
  return out;
}

class net_proxy : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_lines.clear();
    log2_set_forward(capture);
    unsetenv("http_proxy");
    unsetenv("QV_PROXY_FILE");
  }
  void TearDown() override
  {
    log2_set_forward(nullptr);
    net_close(&c);
    unsetenv("http_proxy");
    unsetenv("QV_PROXY_FILE");
    for (const std::string &l : g_lines)
      for (const char *s : k_secrets) {
        EXPECT_EQ(std::string::npos, l.find(s)) << l;
        EXPECT_EQ(std::string::npos, l.find(b64(std::string("bob:") + s))) << l;
      }
  }
  static bool logged(const std::string &text)
  {
    std::lock_guard<std::mutex> g(g_log_lock);
    for (const std::string &l : g_lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  /* Opens target through the proxy URL and checks that bytes go both ways. */
  void round_trip(int target_port, const std::string &proxy_url)
  {
    std::string u = "tcp://127.0.0.1:" + std::to_string(target_port) + "/?read_timeout=10&proxy_url=" + proxy_url;
    vperror e{};
    ASSERT_EQ(0, net_open(&c, u.c_str(), &e)) << proxy_url << ": " << vperror_str(&e);
    ASSERT_EQ(7, net_write_all(&c, "through", 7));
    char buf[8] = {};
    ASSERT_EQ(7, net_read_all(&c, buf, 7)) << net_errstr(&c);
    EXPECT_STREQ("through", buf);
    net_close(&c);
  }
  /* Opens target through the proxy URL and returns the error text (empty on success). */
  std::string open_error(const std::string &target, const std::string &proxy_url)
  {
    std::string u = "tcp://" + target + "/?read_timeout=5&proxy_url=" + proxy_url;
    vperror e{};
    int rc = net_open(&c, u.c_str(), &e);
    net_close(&c);
    return rc == 0 ? "" : vperror_str(&e);
  }
  net c;
};

std::string proxy_at(const char *scheme, int port, const std::string &cred = "")
{
  return std::string(scheme) + "://" + (cred.empty() ? "" : cred + "@") + "127.0.0.1:" + std::to_string(port);
}

TEST_F(net_proxy, tinyproxy_connect)
{
  peer_echo echo;
  auto open = peer_proc::tinyproxy("", "");
  ASSERT_TRUE(open) << "tinyproxy did not start";
  round_trip(echo.port(), proxy_at("http", open->port()));

  auto guarded = peer_proc::tinyproxy("bob", k_secrets[0]);
  ASSERT_TRUE(guarded);
  round_trip(echo.port(), proxy_at("http", guarded->port(), std::string("bob:") + k_secrets[0]));
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ("proxy user or pwd error",
            open_error(target, proxy_at("http", guarded->port(), std::string("bob:") + k_secrets[1])));
  EXPECT_EQ("proxy user or pwd error", open_error(target, proxy_at("http", guarded->port())));
  EXPECT_TRUE(logged("Proxy-Authorization: Basic ***"));
}

TEST_F(net_proxy, http_proxy_variable)
{
  peer_echo echo;
  auto p = peer_proc::tinyproxy("", "");
  ASSERT_TRUE(p);
  setenv("http_proxy", proxy_at("http", p->port()).c_str(), 1);
  std::string u = "tcp://127.0.0.1:" + std::to_string(echo.port()) + "/";
  vperror e{};
  ASSERT_EQ(0, net_open(&c, u.c_str(), &e)) << vperror_str(&e);
  ASSERT_EQ(2, net_write_all(&c, "hi", 2));
  char buf[3] = {};
  ASSERT_EQ(2, net_read_all(&c, buf, 2));
  EXPECT_STREQ("hi", buf);
  EXPECT_TRUE(logged("use http_proxy=http://127.0.0.1:"));
}

TEST_F(net_proxy, microsocks_socks5)
{
  peer_echo echo;
  auto open = peer_proc::microsocks("", "");
  ASSERT_TRUE(open) << "microsocks did not start";
  round_trip(echo.port(), proxy_at("socks5", open->port()));

  auto guarded = peer_proc::microsocks("bob", k_secrets[0]);
  ASSERT_TRUE(guarded);
  round_trip(echo.port(), proxy_at("socks5", guarded->port(), std::string("bob:") + k_secrets[0]));
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ("Proxy password or user name error",
            open_error(target, proxy_at("socks5", guarded->port(), std::string("bob:") + k_secrets[1])));
  /* without a user only "no authentication" is offered, which this proxy refuses */
  EXPECT_EQ("Proxy read return error", open_error(target, proxy_at("socks5", guarded->port())));
  /* a name is resolved by the proxy */
  round_trip(echo.port(), proxy_at("socks5", open->port()));
  EXPECT_EQ("", open_error("localhost:" + std::to_string(echo.port()), proxy_at("socks5", open->port())));
}

/* ---- scripted proxies: every reply the handshakes can meet ---- */

std::string bytes(std::initializer_list<int> v)
{
  std::string s;
  for (int b : v)
    s += (char)b;
  return s;
}

std::string port_bytes(int port)
{
  return bytes({port >> 8 & 0xff, port & 0xff});
}

struct fake_case {
  const char *what;
  std::vector<peer_step> script;
  std::string target;   /* host:port */
  const char *scheme;
  std::string cred;
  std::string want;     /* error text, "" for success */
  std::string request;  /* the bytes the proxy must have received ("" = not checked) */
};

TEST_F(net_proxy, socks_replies)
{
  const std::string v4_req = bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(9);
  const std::string ok5 = bytes({5, 0});
  const std::string bound_v4 = bytes({1, 127, 0, 0, 1, 0, 9});
  std::vector<fake_case> cases = {
      /* SOCKS4: granted, refused, short reply, 4a for a name without an IPv4 address, IPv6 */
      {"socks4 granted", {{9, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1:9", "socks4", "", "",
       bytes({4, 1, 0, 9, 127, 0, 0, 1, 0})},
      {"socks4 user", {{12, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1:9", "socks4", "bob:x", "",
       bytes({4, 1, 0, 9, 127, 0, 0, 1}) + "bob" + bytes({0})},
      {"socks4 refused", {{9, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1:9", "socks4", "",
       "proxy read return error", ""},
      {"socks4 short", {{9, bytes({0, 0x5A, 0, 0})}}, "127.0.0.1:9", "socks4", "", "proxy read return error", ""},
      {"socks4 wrong version", {{9, bytes({4, 0x5A, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1:9", "socks4", "",
       "proxy read return error", ""},
      {"socks4a", {{30, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}, "no-such-host.invalid:9", "socks4", "", "",
       bytes({4, 1, 0, 9, 0, 0, 0, 1, 0}) + "no-such-host.invalid" + bytes({0})},
      {"socks4 ipv6", {}, "[::1]:9", "socks4", "", "SOCK4 does not support IPv6", ""},
      {"socks4 name with an IPv4 address", {{9, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}, "localhost:9", "socks4", "", "",
       bytes({4, 1, 0, 9, 127, 0, 0, 1, 0})},
      /* SOCKS5 greeting */
      {"socks5 ok", {{3, ok5}, {10, bytes({5, 0, 0}) + bound_v4}}, "127.0.0.1:9", "socks5", "", "",
       bytes({5, 1, 0}) + v4_req},
      {"socks5 greeting version", {{3, bytes({4, 0})}}, "127.0.0.1:9", "socks5", "", "Proxy read return error", ""},
      {"socks5 no acceptable method", {{3, bytes({5, 0xFF})}}, "127.0.0.1:9", "socks5", "", "Proxy read return error", ""},
      {"socks5 method 2 unasked", {{3, bytes({5, 2})}}, "127.0.0.1:9", "socks5", "", "Proxy read return error", ""},
      {"socks5 greeting short", {{3, bytes({5})}}, "127.0.0.1:9", "socks5", "", "Proxy read return error", ""},
      /* SOCKS5 authentication */
      {"socks5 auth ok", {{4, bytes({5, 2})}, {6, bytes({1, 0})}, {10, bytes({5, 0, 0}) + bound_v4}}, "127.0.0.1:9",
       "socks5", "ab:c", "", bytes({5, 2, 0, 2, 1, 2}) + "ab" + bytes({1}) + "c" + v4_req},
      {"socks5 auth refused", {{4, bytes({5, 2})}, {6, bytes({1, 1})}}, "127.0.0.1:9", "socks5", "ab:c",
       "Proxy password or user name error", ""},
      {"socks5 auth short", {{4, bytes({5, 2})}, {6, bytes({1})}}, "127.0.0.1:9", "socks5", "ab:c",
       "Proxy password or user name error", ""},
      /* SOCKS5 targets: a name goes unresolved as type 3, an IPv6 literal as type 4 */
      {"socks5 name", {{3, ok5}, {27, bytes({5, 0, 0}) + bound_v4}}, "no-such-host.invalid:9", "socks5", "", "",
       bytes({5, 1, 0, 5, 1, 0, 3, 20}) + "no-such-host.invalid" + port_bytes(9)},
      {"socks5 ipv6", {{3, ok5}, {22, bytes({5, 0, 0}) + bound_v4}}, "[::1]:9", "socks5", "", "",
       bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1}) + port_bytes(9)},
      /* SOCKS5 bound address forms */
      {"socks5 bound name", {{3, ok5}, {10, bytes({5, 0, 0, 3, 4}) + "abcd" + port_bytes(1)}}, "127.0.0.1:9",
       "socks5", "", "", ""},
      {"socks5 bound v6", {{3, ok5}, {10, bytes({5, 0, 0, 4}) + std::string(18, '\1')}}, "127.0.0.1:9", "socks5", "",
       "", ""},
      {"socks5 bound short", {{3, ok5}, {10, bytes({5, 0, 0, 1, 127, 0})}}, "127.0.0.1:9", "socks5", "",
       "proxy unkown error: 0", ""},
      {"socks5 bound type 9", {{3, ok5}, {10, bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})}}, "127.0.0.1:9", "socks5", "",
       "proxy unkown error: 0", ""},
      {"socks5 reply short", {{3, ok5}, {10, bytes({5, 0})}}, "127.0.0.1:9", "socks5", "", "proxy unkown error: 0", ""},
      {"socks5 reply version", {{3, ok5}, {10, bytes({4, 1, 0, 1})}}, "127.0.0.1:9", "socks5", "",
       "proxy unkown error: 1", ""},
  };
  static const char *const reply_text[] = {
      "General SOCKS server failure!", "Connection not allowed by ruleset!", "Network unreachable!",
      "Host unreachable!", "Connection refused!", "TTL (packet time to live) expired!",
      "SOCKS Command not supported!", "Address type not supported!",
  };
  for (int code = 1; code <= 9; code++)
    cases.push_back({"socks5 reply code", {{3, ok5}, {10, bytes({5, code, 0, 1}) + bound_v4.substr(1)}}, "127.0.0.1:9",
                     "socks5", "", code <= 8 ? reply_text[code - 1] : "proxy unkown error: 9", ""});
  for (const fake_case &k : cases) {
    peer_fake proxy(k.script);
    EXPECT_EQ(k.want, open_error(k.target, proxy_at(k.scheme, proxy.port(), k.cred))) << k.what;
    if (!k.request.empty()) {
      EXPECT_EQ(k.request, proxy.received()) << k.what;
    }
  }
}

TEST_F(net_proxy, http_replies)
{
  auto req = [](const std::string &hostport, const std::string &auth) {
    return "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n" + auth + "\r\n";
  };
  const std::string plain = req("127.0.0.1:9", "");
  const std::string v6 = req("[::1]:9", "");
  const std::string authed = req("127.0.0.1:9", "Proxy-Authorization: Basic " + b64("bob:Pw-s3cret") + "\r\n");
  std::vector<fake_case> cases = {
      {"200", {{plain.size(), "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\n"}}, "127.0.0.1:9", "http", "",
       "", plain},
      {"200 with credentials", {{authed.size(), "HTTP/1.0 200 OK\r\n\r\n"}}, "127.0.0.1:9", "http", "bob:Pw-s3cret",
       "", authed},
      {"ipv6 target", {{v6.size(), "HTTP/1.1 200 OK\r\n\r\n"}}, "[::1]:9", "http", "", "", v6},
      {"407", {{plain.size(), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, "127.0.0.1:9", "http", "",
       "proxy user or pwd error", ""},
      {"502", {{plain.size(), "HTTP/1.1 502 Bad Gateway\r\n\r\n"}}, "127.0.0.1:9", "http", "",
       "proxy read return error", ""},
      {"short status", {{plain.size(), "HTTP/1.1"}}, "127.0.0.1:9", "http", "", "proxy recv len error", ""},
      {"no empty line", {{plain.size(), "HTTP/1.1 200 OK\r\nX: y\r\n"}}, "127.0.0.1:9", "http", "",
       "proxy read return error", ""},
      /* bare LF line ends do not end the header */
      {"bare LF", {{plain.size(), "HTTP/1.1 200 OK\n\n"}}, "127.0.0.1:9", "http", "", "proxy read return error", ""},
  };
  for (const fake_case &k : cases) {
    peer_fake proxy(k.script);
    EXPECT_EQ(k.want, open_error(k.target, proxy_at(k.scheme, proxy.port(), k.cred))) << k.what;
    if (!k.request.empty()) {
      EXPECT_EQ(k.request, proxy.received()) << k.what;
    }
  }
  EXPECT_TRUE(logged("net_read [HTTP/1.1 40] buf[9]=4 !=2 error"));
}

TEST_F(net_proxy, silent_proxy_times_out)
{
  peer_fake proxy({}, peer_end::hold);
  std::string u = "tcp://127.0.0.1:9/?connect_timeout=1&proxy_url=" + proxy_at("socks5", proxy.port());
  vperror e{};
  EXPECT_EQ(-1, net_open(&c, u.c_str(), &e));
  EXPECT_STREQ("Proxy read return error", vperror_str(&e));
}

/* ---- choosing the proxy ---- */

TEST_F(net_proxy, selection)
{
  proxy_desc d{};
  vperror e{};
  EXPECT_EQ(1, conf_proxy_get("", "", &d, &e)); /* nothing configured: direct */

  setenv("http_proxy", "socks5://127.0.0.1:1080", 1);
  ASSERT_EQ(0, conf_proxy_get("", "", &d, &e)) << vperror_str(&e);
  EXPECT_EQ(PROXY_SOCKS5, d.type);
  EXPECT_STREQ("127.0.0.1", d.host);
  EXPECT_EQ(1080, d.port);

  /* the URL wins over the variable */
  ASSERT_EQ(0, conf_proxy_get("http://bob:Pw-s3cret@proxy.test:3128", "", &d, &e));
  EXPECT_EQ(PROXY_HTTP, d.type);
  EXPECT_STREQ("bob", d.user);
  EXPECT_STREQ("Pw-s3cret", d.pwd);

  static const struct {
    const char *url, *env, *want;
  } bad[] = {
      {"http://[::1", nullptr, "proxy url [http://[::1] invalid"},
      {"ftp://h:1", nullptr, "proxy protocol [ftp] Unsupported\n"},
      {"http://:8080", nullptr, "proxy ip is empty"},
      {"http://h", nullptr, "proxy port is empty"},
      {"", "http://[::1", "env url [http://[::1] invalid"},
      {"http://bob:Pw-s3cret@[::1", nullptr, "proxy url [http://bob:***@[::1] invalid"},
  };
  for (const auto &k : bad) {
    if (k.env)
      setenv("http_proxy", k.env, 1);
    e = vperror{};
    EXPECT_EQ(-1, conf_proxy_get(k.url, "", &d, &e)) << k.want;
    EXPECT_STREQ(k.want, vperror_str(&e));
  }
  /* a failed selection fails the open with the proxy layer's text */
  unsetenv("http_proxy");
  e = vperror{};
  EXPECT_EQ(-1, net_open(&c, "tcp://127.0.0.1:9/?proxy_url=gopher://h:1", &e));
  EXPECT_STREQ("proxy protocol [gopher] Unsupported\n", vperror_str(&e));
}

TEST_F(net_proxy, proxy_file)
{
  proxy_desc d{};
  vperror e{};
  EXPECT_EQ(-1, conf_proxy_get("", "corp", &d, &e));
  EXPECT_STREQ("%QV_ENV_PROXY_FILE% Is NULL", vperror_str(&e));

  std::string dir = peer_tmpdir();
  std::string file = dir + "/qv_proxy.ini";
  /* "Fi1e-pw" in hex, upper case on purpose */
  ASSERT_TRUE(peer_write_file(file, "[corp]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=bob\npwd=466931652D7077\n"
                                    "[odd]\nproto=http\nip=h\nport=1\npwd=466\n"
                                    "[nothex]\nproto=http\nip=h\nport=1\npwd=zz\n"
                                    "[badproto]\nproto=gopher\nip=h\nport=1\n"));
  setenv("QV_PROXY_FILE", file.c_str(), 1);
  ASSERT_EQ(0, conf_proxy_get("", "corp", &d, &e)) << vperror_str(&e);
  EXPECT_EQ(PROXY_SOCKS5, d.type);
  EXPECT_STREQ("127.0.0.1", d.host);
  EXPECT_EQ(1080, d.port);
  EXPECT_STREQ("bob", d.user);
  EXPECT_STREQ("Fi1e-pw", d.pwd);
  EXPECT_TRUE(logged("use proxy=corp [socks5://bob:***@127.0.0.1:1080]"));

  char text[256];
  ASSERT_EQ(0, conf_proxy_load(file.c_str(), "corp", &d, text, sizeof text, &e));
  EXPECT_STREQ("socks5://bob:Fi1e-pw@127.0.0.1:1080", text);

  static const struct {
    const char *name, *want;
  } bad[] = {
      {"missing", "proxy name [missing] does not exist"},
      {"odd", "proxy pwd [odd] invalid"},
      {"nothex", "proxy pwd [nothex] invalid"},
      {"badproto", "proxy protocol [gopher] Unsupported\n"},
  };
  for (const auto &k : bad) {
    e = vperror{};
    EXPECT_EQ(-1, conf_proxy_get("", k.name, &d, &e)) << k.name;
    EXPECT_STREQ(k.want, vperror_str(&e)) << k.name;
  }
  setenv("QV_PROXY_FILE", (dir + "/absent.ini").c_str(), 1);
  e = vperror{};
  EXPECT_EQ(-1, conf_proxy_get("", "corp", &d, &e));
  EXPECT_EQ("conf_load [" + dir + "/absent.ini] failed", std::string(vperror_str(&e)));
  peer_rmdir(dir);
}

TEST_F(net_proxy, named_proxy_end_to_end)
{
  peer_echo echo;
  auto p = peer_proc::tinyproxy("bob", "Fi1e-pw");
  ASSERT_TRUE(p);
  std::string dir = peer_tmpdir();
  std::string file = dir + "/qv_proxy.ini";
  ASSERT_TRUE(peer_write_file(file, "[office]\nproto=http\nip=127.0.0.1\nport=" + std::to_string(p->port()) +
                                        "\nuser=bob\npwd=466931652d7077\n"));
  setenv("QV_PROXY_FILE", file.c_str(), 1);
  std::string u = "tcp://127.0.0.1:" + std::to_string(echo.port()) + "/?proxy=office";
  vperror e{};
  ASSERT_EQ(0, net_open(&c, u.c_str(), &e)) << vperror_str(&e);
  ASSERT_EQ(3, net_write_all(&c, "abc", 3));
  char buf[4] = {};
  ASSERT_EQ(3, net_read_all(&c, buf, 3));
  EXPECT_STREQ("abc", buf);
  peer_rmdir(dir);
}

} // namespace
