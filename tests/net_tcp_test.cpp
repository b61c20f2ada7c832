#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/peer_fake.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/os/os_time.h"

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_lines;

void capture(int, const char *, const char *, int, const char *, const char *fmt, va_list ap)
{
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(g_log_lock);
  g_lines.push_back(buf);
}

class net_tcp : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_lines.clear();
    log2_set_forward(capture);
  }
  void TearDown() override
  {
    log2_set_forward(nullptr);
    net_close(&c);
  }
  static bool logged(const std::string &text)
  {
    std::lock_guard<std::mutex> g(g_log_lock);
    for (const std::string &l : g_lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  static std::string tcp_url(int port, const std::string &query = "")
  {
    return "tcp://127.0.0.1:" + std::to_string(port) + "/" + (query.empty() ? "" : "?" + query);
  }
  net c;
  vperror err{};
};

TEST_F(net_tcp, echo_in_chunks)
{
  peer_echo echo;
  ASSERT_EQ(0, net_open(&c, tcp_url(echo.port()).c_str(), &err)) << vperror_str(&err);
  EXPECT_STREQ("tcp", c.ops->name);
  c.chunk = 1000; /* many calls per transfer */
  std::string out(32 * 1024, '\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = (char)(i * 7 + i / 251);
  ASSERT_EQ((int)out.size(), net_write_all(&c, out.data(), (int)out.size())) << net_errstr(&c);
  std::string in(out.size(), '\0');
  ASSERT_EQ((int)in.size(), net_read_all(&c, in.data(), (int)in.size())) << net_errstr(&c);
  EXPECT_EQ(out, in);
}

TEST_F(net_tcp, read_timeout_from_url)
{
  peer_echo echo;
  static const struct {
    const char *query;
    int want_ms;
    const char *warning; /* null: none */
  } cases[] = {
      {"read_timeout=30", 30000, nullptr},
      {"", 15000, nullptr},
      {"read_timeout=0", 15000, "[read_timeout]=0 < min=1 fix=15"},
      {"read_timeout=601", 15000, "[read_timeout]=601 > max=600 fix=15"},
      {"read_timeout=600", 600000, nullptr},
  };
  for (const auto &k : cases) {
    g_lines.clear();
    net conn;
    ASSERT_EQ(0, net_open(&conn, tcp_url(echo.port(), k.query).c_str(), &err)) << k.query;
    EXPECT_EQ(k.want_ms, conn.io_timeout) << k.query;
    EXPECT_EQ(k.warning != nullptr, logged(k.warning ? k.warning : "fix=")) << k.query;
    net_close(&conn);
  }
}

TEST_F(net_tcp, open_refusals)
{
  int closed_port = peer_free_port();
  static const struct {
    std::string url;
    int code;
    const char *msg;
  } cases[] = {
      {"qvp://127.0.0.1/x", VERR_PARAM, "needs to specify the port"},
      {"ftp://127.0.0.1:21/", VERR_NOTSUP, "unkouwn protocol"},
      {"qvp://[::1", VERR_PARAM, "url syntax error"},
      {"tcp://127.0.0.1:" + std::to_string(closed_port) + "/", VERR_CONN_REFUSED, "connection refused"},
      {"tcp://no-such-host.invalid:1/", VERR_PARAM, "addrinfo_addr no-such-host.invalid failed"},
  };
  for (const auto &k : cases) {
    vperror e{};
    EXPECT_EQ(-1, net_open(&c, k.url.c_str(), &e)) << k.url;
    EXPECT_EQ(k.code, e.code) << k.url;
    EXPECT_STREQ(k.msg, vperror_str(&e)) << k.url;
    EXPECT_EQ(nullptr, c.ops) << k.url;
  }
  EXPECT_TRUE(logged("unkouwn protocol [ftp]"));
  EXPECT_TRUE(logged("url [qvp://[::1] syntax error"));
}

TEST_F(net_tcp, url_passwords_stay_out_of_the_log)
{
  /* every path of the open that logs the URL: syntax error, unknown scheme, missing port,
   * refused connection, a bad proxy URL in the query */
  int closed_port = peer_free_port();
  const std::string urls[] = {
      "qvp://bob:Url-s3cret@[::1",
      "ftp://bob:Url-s3cret@127.0.0.1:21/",
      "qvp://bob:Url-s3cret@127.0.0.1/x",
      "tcp://bob:Url-s3cret@127.0.0.1:" + std::to_string(closed_port) + "/",
      "tcp://127.0.0.1:" + std::to_string(closed_port) + "/?proxy_url=http://bob:Url-s3cret@[::1",
      "tcp://127.0.0.1:" + std::to_string(closed_port) + "/?proxy_url=socks5://bob:Url-s3cret@127.0.0.1:" +
          std::to_string(closed_port),
  };
  for (const std::string &u : urls) {
    vperror e{};
    EXPECT_EQ(-1, net_open(&c, u.c_str(), &e)) << u;
    EXPECT_EQ(std::string::npos, std::string(vperror_str(&e)).find("Url-s3cret")) << vperror_str(&e);
  }
  ASSERT_FALSE(g_lines.empty());
  for (const std::string &l : g_lines)
    EXPECT_EQ(std::string::npos, l.find("Url-s3cret")) << l;
  EXPECT_TRUE(logged("tcp_connect tcp://bob:***@127.0.0.1:"));
}

TEST_F(net_tcp, resolve)
{
  static const struct {
    const char *host;
    int family;
    int rc;
    int want_family;
  } cases[] = {
      {"127.0.0.1", AF_UNSPEC, 0, AF_INET},
      {"::1", AF_UNSPEC, 0, AF_INET6},
      {"localhost", AF_INET, 0, AF_INET},    /* a name: looked up on the helper thread */
      {"::1", AF_INET, -1, 0},               /* no IPv4 form */
      {"no-such-host.invalid", AF_UNSPEC, -1, 0},
      {"", AF_UNSPEC, -1, 0},
  };
  for (const auto &k : cases) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    vperror e{};
    EXPECT_EQ(k.rc, sock_resolve(k.host, 7, k.family, 5000, nullptr, &sa, &len, &e)) << k.host;
    if (k.rc == 0) {
      EXPECT_EQ(k.want_family, sa.ss_family) << k.host;
      EXPECT_EQ(7, ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port)) << k.host;
    } else {
      EXPECT_EQ("addrinfo_addr " + std::string(k.host) + " failed", vperror_str(&e));
    }
  }
}

TEST_F(net_tcp, http_default_port_is_80)
{
  /* Whether or not something listens on port 80 here, the attempt goes there instead of being
   * refused for a missing port. */
  vperror e{};
  int rc = net_open(&c, "http://127.0.0.1/", &e);
  if (rc == 0) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(0, getpeername(c.fd, reinterpret_cast<sockaddr *>(&peer), &len));
    EXPECT_EQ(80, ntohs(peer.sin_port));
  } else {
    EXPECT_EQ(VERR_CONN_REFUSED, e.code) << vperror_str(&e);
    EXPECT_TRUE(logged("tcp_connect http://127.0.0.1/ error: connection refused"));
  }
}

TEST_F(net_tcp, peer_closes_after_half_a_block)
{
  peer_fake peer({{0, std::string(512, 'h')}});
  ASSERT_EQ(0, net_open(&c, tcp_url(peer.port()).c_str(), &err));
  char buf[1024];
  EXPECT_EQ(512, net_read(&c, buf, sizeof buf));
  EXPECT_EQ(1u, c.closed);
  EXPECT_EQ(-1, net_read(&c, buf, sizeof buf));
  EXPECT_EQ(NET_ERR_CLOSED, c.error.code);
  EXPECT_EQ(-1, net_write(&c, buf, 1));
  EXPECT_EQ(-1, net_read_all(&c, buf, 10));
}

TEST_F(net_tcp, writing_to_a_peer_that_left)
{
  /* the peer closes at once: writes fail with an error, never with SIGPIPE */
  peer_fake peer({});
  ASSERT_EQ(0, net_open(&c, tcp_url(peer.port()).c_str(), &err));
  char one = 0;
  ASSERT_EQ(0, net_read(&c, &one, 1)); /* the close arrives */
  c.closed = 0;                         /* write on as a caller that missed it would */
  std::vector<char> buf(1 << 16, 'x');
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; i++)
    r = net_write(&c, buf.data(), (int)buf.size());
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(c.error.code == -301 || c.error.code == VERR_CONN_RESET) << net_errstr(&c);
  EXPECT_EQ(1u, c.closed);
}

TEST_F(net_tcp, silent_peer_times_out_with_partial_count)
{
  peer_fake peer({{0, "abc"}}, peer_end::hold);
  ASSERT_EQ(0, net_open(&c, tcp_url(peer.port(), "read_timeout=1").c_str(), &err));
  char buf[16];
  EXPECT_EQ(3, net_read(&c, buf, sizeof buf));
  EXPECT_EQ(VERR_TIMEOUT, c.error.code);
  EXPECT_EQ(0u, c.closed);
  EXPECT_EQ(-1, net_read_all(&c, buf, 4)); /* nothing more arrives: the loop ends */
}

/* The three ways to stop a transfer from another thread. */
enum class stop_by { abort_word, check_flag, check_proc };

int stop_proc(void *arg, int)
{
  return static_cast<std::atomic<int> *>(arg)->load();
}

TEST_F(net_tcp, abort_from_another_thread)
{
  for (stop_by how : {stop_by::abort_word, stop_by::check_flag, stop_by::check_proc}) {
    peer_fake peer({}, peer_end::hold);
    std::atomic<int> flag{0};
    std::atomic<int> proc_flag{0};
    net_abort_check check{how == stop_by::check_flag ? &flag : nullptr,
                          how == stop_by::check_proc ? stop_proc : nullptr, &proc_flag};
    net conn;
    conn.abort_check = &check;
    ASSERT_EQ(0, net_open(&conn, tcp_url(peer.port(), "read_timeout=600").c_str(), &err));
    std::atomic<int> reading{0};
    std::thread stopper([&] {
      while (!reading.load())
        usleep(1000);
      usleep(50000);
      if (how == stop_by::abort_word)
        net_abort(&conn);
      flag.store(1);
      proc_flag.store(1);
    });
    char buf[16];
    reading.store(1);
    int r = net_read(&conn, buf, sizeof buf);
    stopper.join();
    EXPECT_EQ(-1, r) << (int)how;
    EXPECT_EQ(VERR_CANCELLED, conn.error.code) << (int)how;
    net_close(&conn);
    EXPECT_EQ(0u, conn.abort.load()); /* close clears the abort */
  }
}

TEST_F(net_tcp, abort_while_writing_to_a_peer_that_does_not_read)
{
  peer_fake peer({}, peer_end::hold);
  ASSERT_EQ(0, net_open(&c, tcp_url(peer.port(), "read_timeout=600").c_str(), &err));
  std::atomic<int> go{0};
  std::thread stopper([&] {
    while (!go.load())
      usleep(1000);
    usleep(100000);
    net_abort(&c);
  });
  /* far more than the socket buffers hold, so the write has to wait */
  std::vector<char> big(64 << 20, 'w');
  go.store(1);
  int r = net_write(&c, big.data(), (int)big.size());
  stopper.join();
  EXPECT_EQ(-1, r);
  EXPECT_EQ(VERR_CANCELLED, c.error.code);
}

TEST_F(net_tcp, connect_timeout_and_abort)
{
  /* A listener whose queue is full drops further connection requests: the connect stays in
   * progress until its time-out. */
  int port = 0;
  int lfd = peer_listen(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(0, listen(lfd, 0));
  std::vector<net> fill(3);
  for (net &f : fill)
    net_open(&f, tcp_url(port, "connect_timeout=1").c_str(), &err);
  vperror e{};
  EXPECT_EQ(-1, net_open(&c, tcp_url(port, "connect_timeout=1").c_str(), &e));
  EXPECT_EQ(VERR_TIMEOUT, e.code);
  EXPECT_STREQ("connection timeout", vperror_str(&e));

  std::atomic<int> flag{1};
  net_abort_check check{&flag, nullptr, nullptr};
  c.abort_check = &check;
  e = vperror{};
  EXPECT_EQ(-1, net_open(&c, tcp_url(port, "connect_timeout=600").c_str(), &e));
  EXPECT_EQ(VERR_ABORTED, e.code);
  EXPECT_STREQ("connection aborted", vperror_str(&e));
  for (net &f : fill)
    net_close(&f);
  close(lfd);
}

TEST_F(net_tcp, record_reused_after_close)
{
  peer_echo echo;
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(0, net_open(&c, tcp_url(echo.port()).c_str(), &err)) << round;
    char buf[4] = {'r', (char)('0' + round), 0, 0};
    ASSERT_EQ(4, net_write_all(&c, buf, 4));
    char in[4];
    ASSERT_EQ(4, net_read_all(&c, in, 4));
    EXPECT_EQ(0, memcmp(buf, in, 4));
    net_abort(&c);
    net_close(&c);
    EXPECT_EQ(-1, c.fd);
    EXPECT_EQ(0u, c.abort.load());
  }
  EXPECT_EQ(3, echo.accepted());
}

TEST_F(net_tcp, memory_stream)
{
  ASSERT_EQ(0, net_open(&c, "net://mem", &err));
  EXPECT_EQ(NET_TYPE_MEM, c.type);
  ASSERT_EQ(3, net_write(&c, "abc", 3));
  ASSERT_EQ(3, net_write(&c, "def", 3));
  char buf[16] = {};
  ASSERT_EQ(4, net_read(&c, buf, 4));
  EXPECT_STREQ("abcd", buf);
  /* a write after a read starts afresh: the unread "ef" is dropped */
  ASSERT_EQ(1, net_write(&c, "x", 1));
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(1, net_read(&c, buf, sizeof buf));
  EXPECT_STREQ("x", buf);
  EXPECT_EQ(-1, net_read_all(&c, buf, 1)); /* empty */
  /* growth past the first 4096 bytes keeps every byte */
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = (char)(i % 253);
  ASSERT_EQ((int)big.size(), net_write_all(&c, big.data(), (int)big.size()));
  std::string back(big.size(), '\0');
  ASSERT_EQ((int)back.size(), net_read_all(&c, back.data(), (int)back.size()));
  EXPECT_EQ(big, back);
}

TEST_F(net_tcp, listen_accept_attach)
{
  int port = 0;
  int lfd = sock_tcp_listen("127.0.0.1", 0, 4, &port, &err);
  ASSERT_GE(lfd, 0) << vperror_str(&err);
  ASSERT_GT(port, 0);
  vperror e{};
  EXPECT_EQ(-1, sock_tcp_accept(lfd, 50, nullptr, &e)); /* nobody is connecting yet */
  EXPECT_EQ(VERR_TIMEOUT, e.code);
  std::atomic<int> stop{1};
  EXPECT_EQ(-1, sock_tcp_accept(lfd, 600000, &stop, &e));
  EXPECT_EQ(VERR_CANCELLED, e.code);

  ASSERT_EQ(0, net_open(&c, tcp_url(port).c_str(), &err));
  int fd = sock_tcp_accept(lfd, 5000, nullptr, &err);
  ASSERT_GE(fd, 0) << vperror_str(&err);
  net srv;
  ASSERT_EQ(0, net_attach_fd(&srv, fd));
  ASSERT_EQ(5, net_write_all(&c, "hello", 5));
  char buf[6] = {};
  ASSERT_EQ(5, net_read_all(&srv, buf, 5));
  EXPECT_STREQ("hello", buf);
  net_close(&srv);
  close(lfd);
}

} // namespace
