#define LOG_TAG "test"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libqvcli/qvcli.h"

namespace {

struct log_line {
  int level;
  std::string tag;
  std::string text;
};

std::mutex g_log_lock;
std::vector<log_line> g_log;

void capture(int level, const char *tag, const char *, int, const char *, const char *fmt, va_list ap)
{
  va_list aq;
  va_copy(aq, ap);
  int n = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    vsnprintf(text.data(), text.size() + 1, fmt, ap);
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log.push_back({level & 0xff, tag ? tag : "", text});
}

/* The profiles every resolution test reads. */
const char *const g_profiles = R"([conf]
cache_dir=

[session/office]
prot=qvp
ip=10.0.0.5
use_ssl=0
port=QVP_DEF_PORT
user=u

[session/localhost]
prot=loc

[session/v6]
prot=qvp
ip=fe80__1
port=6688

[session/secure]
prot=qvp
ip=srv.example
use_ssl=1
port=QVPS_DEF_PORT
user=admin
pwd=pw:x

[session/secport]
prot=qvp
ip=srv.example
use_ssl=1
port=7000

[session/tlsplain]
prot=qvp
ip=srv.example
use_ssl=1
port=QVP_DEF_PORT

[session/viaproxy]
prot=qvp
ip=h
port=6000
proxy=p1

[session/hood]
prot=net

[session/badprot]
prot=ftp
ip=h

[session/noip]
prot=qvp
port=6688

[session/badport]
prot=qvp
ip=h
port=66a
pwd=S3cr3tPw

[session/bigport]
prot=qvp
ip=h
port=65536

[session/longbs]
prot=qvp
ip=h
bs=1234567890

[session/atpwd]
prot=qvp
ip=h
user=u
pwd=S3cr3t@Pw

[session/colonuser]
prot=qvp
ip=h
user=a:b

[session/keyed]
prot=qvp
ip=127.0.0.1
port=6688
user=bob
pwd=S3cr3tPw
)";

class qvcli_profile : public ::testing::Test {
protected:
  std::filesystem::path dir;

  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(g_log_lock);
      g_log.clear();
    }
    log2_set_forward(capture);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvcli_profile.XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir = tmpl;
    unsetenv("QV_ENV_CONF_DIR");
    unsetenv("QV_CACHE");
    /* the directory is given, not searched for: a test without a file yet must not find one elsewhere */
    ASSERT_EQ(0, qv_conf_set_path(dir.c_str()));
  }
  void TearDown() override
  {
    qv_conf_reset();
    unsetenv("QV_ENV_CONF_DIR");
    unsetenv("QV_PROXY_FILE");
    log2_set_forward(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string client() const { return (dir / "qv_client.ini").string(); }
  void write_client(const std::string &text, mode_t mode = 0600) const
  {
    {
      std::ofstream f(client(), std::ios::binary | std::ios::trunc);
      f << text;
    }
    ASSERT_EQ(0, chmod(client().c_str(), mode));
  }
  std::string read_client() const
  {
    std::ifstream f(client(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  mode_t client_mode() const
  {
    struct stat st{};
    EXPECT_EQ(0, stat(client().c_str(), &st));
    return st.st_mode & 07777;
  }
  static std::string resolve(const char *text, int *rc, vperror *err)
  {
    char out[8192] = "untouched";
    *rc = qv_url_resolve(text, out, sizeof out, err);
    return out;
  }
  static int count_lines(const std::string &part)
  {
    std::lock_guard<std::mutex> g(g_log_lock);
    int n = 0;
    for (const auto &l : g_log)
      if (l.text.find(part) != std::string::npos)
        n++;
    return n;
  }
};

TEST_F(qvcli_profile, resolution_table)
{
  write_client(g_profiles);
  static const struct {
    const char *in;
    const char *want;
  } cases[] = {
      /* the examples of the profile reference form */
      {"///office/data/x", "qvp://u@10.0.0.5/data/x"},
      {"///office", "qvp://u@10.0.0.5"},
      {"///localhost/tmp/a", "/tmp/a"},
      {"///office/dir?read_timeout=30", "qvp://u@10.0.0.5/dir?read_timeout=30"},
      {"///v6/x", "qvp://[fe80::1]:6688/x"},
      {"  \"D:\\data\"  ", "D:/data"},
      /* quotes and blanks come off in any nesting; backslashes of a profile path become "/" */
      {" ' \"///office\\data\\y\" ' ", "qvp://u@10.0.0.5/data/y"},
      {"\"'/srv/x'\"", "/srv/x"},
      {"'only one side", "'only one side"},
      /* texts that name no profile pass through */
      {"qvp://h:1/x?read_timeout=2", "qvp://h:1/x?read_timeout=2"},
      {"/data/a?b", "/data/a?b"},
      {"//two/slashes", "//two/slashes"},
      /* TLS: the own placeholder drops the port, the other scheme's placeholder spells its port */
      {"///secure/d", "qvps://admin:pw:x@srv.example/d"},
      {"///secport/d", "qvps://srv.example:7000/d"},
      {"///tlsplain/d", "qvps://srv.example:6688/d"},
      /* a profile query (proxy) and a moved query share one "?" and the path goes before both */
      {"///viaproxy/d", "qvp://h:6000/d?proxy=p1"},
      {"///viaproxy", "qvp://h:6000/?proxy=p1"},
      {"///viaproxy/d?read_timeout=30", "qvp://h:6000/d?proxy=p1&read_timeout=30"},
      {"///office?read_timeout=5", "qvp://u@10.0.0.5/?read_timeout=5"},
      {"///office/d?", "qvp://u@10.0.0.5/d?"},
      /* a local profile keeps the path exactly, "?" included */
      {"///localhost/tmp/a?b=1", "/tmp/a?b=1"},
      {"///hood/share", "net://hood/share"},
  };
  for (const auto &c : cases) {
    vperror err{};
    int rc;
    std::string got = resolve(c.in, &rc, &err);
    EXPECT_EQ(0, rc) << "[" << c.in << "]: " << vperror_str(&err);
    EXPECT_EQ(c.want, got) << "[" << c.in << "]";
  }
}

TEST_F(qvcli_profile, resolution_errors_name_the_cause)
{
  write_client(g_profiles);
  static const struct {
    const char *in;
    const char *msg_part;
  } cases[] = {
      {"///nosuch/x", "'nosuch' does not exist"},
      {"///", "no profile name"},
      {"////x", "no profile name"},
      {"///badprot/x", "Unsupported protocol [ftp]"},
      {"///noip/x", "Failed to get ip"},
      {"///localhost", "is local and"},
      {"///localhost?x=1", "is local and"},
      {"///badport/x", "port [66a] is not a number"},
      {"///bigport/x", "port [65536] is not a number"},
      {"///longbs/x", "value of [bs] too long"},
      {"///atpwd/x", "the password holds a character"},
      {"///colonuser/x", "the user name holds a character"},
      {"///bad]name/x", "is not allowed"},
  };
  for (const auto &c : cases) {
    vperror err{};
    int rc;
    resolve(c.in, &rc, &err);
    EXPECT_EQ(-1, rc) << c.in;
    EXPECT_NE(std::string::npos, std::string(vperror_str(&err)).find(c.msg_part))
        << "[" << c.in << "]: " << vperror_str(&err);
  }
}

TEST_F(qvcli_profile, result_that_does_not_fit_is_refused)
{
  write_client(g_profiles);
  char out[16];
  vperror err{};
  EXPECT_EQ(-1, qv_url_resolve("///office/data/x", out, sizeof out, &err));
  EXPECT_EQ(VERR_NAME_TOO_LONG, err.code);
  std::string big(9000, 'a');
  char out2[8192];
  EXPECT_EQ(-1, qv_url_resolve(big.c_str(), out2, sizeof out2, &err));
  EXPECT_EQ(VERR_NAME_TOO_LONG, err.code);
}

TEST_F(qvcli_profile, missing_file_is_a_load_failure)
{
  vperror err{};
  int rc;
  resolve("///office/x", &rc, &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("conf_load [" + client() + "] failed: no such file (no connection profiles here)",
            std::string(vperror_str(&err)));
  EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
}

TEST_F(qvcli_profile, ipv6_hosts_in_the_url)
{
  static const struct {
    const char *host;
    const char *want;
  } cases[] = {
      {"fe80__1", "qvp://[fe80::1]"},
      {"__1", "qvp://[::1]"},
      {"::1", "qvp://[::1]"},
      {"[::1]", "qvp://[::1]"},
      {"2001_db8__10_1", "qvp://[2001:db8::10:1]"},
      {"fe80__1%eth0", "qvp://[fe80::1%eth0]"},
      /* host names with "_" are not addresses */
      {"my_host", "qvp://my_host"},
      {"ab_cd", "qvp://ab_cd"},
      {"10.0.0.5", "qvp://10.0.0.5"},
  };
  for (const auto &c : cases) {
    qv_profile rec{};
    rec.kind = QV_PROF_QVP;
    strcpy(rec.name, "x");
    strcpy(rec.host, c.host);
    char out[512];
    vperror err{};
    ASSERT_EQ(0, conf_client_url(&rec, out, sizeof out, &err)) << c.host << ": " << vperror_str(&err);
    EXPECT_EQ(c.want, std::string(out)) << c.host;
  }
}

TEST_F(qvcli_profile, written_profile_reads_back_with_the_ipv6_host_stored_with_underscores)
{
  qv_profile rec{};
  rec.kind = QV_PROF_QVP;
  strcpy(rec.name, "six");
  strcpy(rec.host, "[fe80::1]");
  strcpy(rec.port, "6688");
  strcpy(rec.user, "u");
  strcpy(rec.pwd, "pw");
  strcpy(rec.bs, "4M");
  strcpy(rec.fmod, "600");
  strcpy(rec.dmod, "700");
  strcpy(rec.proxy, "p2");
  vperror err{};
  ASSERT_EQ(0, conf_client_set_info(&rec, &err)) << vperror_str(&err);
  EXPECT_NE(std::string::npos, read_client().find("ip=fe80__1\n")) << read_client();

  qv_profile back{};
  ASSERT_EQ(0, conf_client_get_info("six", &back, &err)) << vperror_str(&err);
  EXPECT_EQ(QV_PROF_QVP, back.kind);
  EXPECT_STREQ("fe80__1", back.host);
  EXPECT_STREQ("6688", back.port);
  EXPECT_STREQ("pw", back.pwd);
  EXPECT_STREQ("4M", back.bs);
  EXPECT_STREQ("600", back.fmod);
  EXPECT_STREQ("700", back.dmod);
  EXPECT_STREQ("p2", back.proxy);
  int rc;
  EXPECT_EQ("qvp://u:pw@[fe80::1]:6688/d?proxy=p2", resolve("///six/d", &rc, &err));
}

TEST_F(qvcli_profile, defaults_of_a_sparse_profile)
{
  write_client("[session/s]\nprot=qvp\nip=h\n");
  qv_profile rec{};
  vperror err{};
  ASSERT_EQ(0, conf_client_get_info("s", &rec, &err)) << vperror_str(&err);
  EXPECT_EQ(0, rec.use_ssl);
  EXPECT_STREQ("2M", rec.bs);
  EXPECT_STREQ("644", rec.fmod);
  EXPECT_STREQ("755", rec.dmod);
  EXPECT_STREQ("", rec.port);
  EXPECT_STREQ("", rec.user);
}

TEST_F(qvcli_profile, writing_creates_the_file_with_mode_0600)
{
  umask(022);
  qv_profile rec{};
  rec.kind = QV_PROF_QVP;
  strcpy(rec.name, "n");
  strcpy(rec.host, "h");
  vperror err{};
  ASSERT_EQ(0, conf_client_set_info(&rec, &err)) << vperror_str(&err);
  EXPECT_EQ(0600u, client_mode());
  /* no file of the write is left beside it */
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    files += e.path().filename().string().rfind("qv_client.ini", 0) == 0;
  EXPECT_EQ(1, files);
}

TEST_F(qvcli_profile, readable_file_is_warned_about_once_and_made_0600_on_write)
{
  write_client("; my servers\n[session/a]\nprot=qvp\nip=h\n", 0644);
  qv_profile rec{};
  vperror err{};
  ASSERT_EQ(0, conf_client_get_info("a", &rec, &err)) << vperror_str(&err);
  ASSERT_EQ(0, conf_client_get_info("a", &rec, &err)) << vperror_str(&err);
  EXPECT_EQ(1, count_lines("is readable by group or others"));

  rec.kind = QV_PROF_NET;
  strcpy(rec.name, "b");
  ASSERT_EQ(0, conf_client_set_info(&rec, &err)) << vperror_str(&err);
  EXPECT_EQ(0600u, client_mode());
  EXPECT_EQ("; my servers\n[session/a]\nprot=qvp\nip=h\n\n[session/b]\nprot=net\n", read_client());
  EXPECT_EQ(1, count_lines("is readable by group or others"));
}

TEST_F(qvcli_profile, refused_kinds_write_nothing)
{
  write_client("[session/a]\nprot=qvp\nip=h\n");
  std::string before = read_client();
  static const struct {
    int kind;
    const char *host;
    const char *msg_part;
  } cases[] = {
      {QV_PROF_LOCAL, "h", "cc->prot=2 error"},
      {7, "h", "cc->prot=7 error"},
      {QV_PROF_QVP, "", "cannot be put in a URL"},
      {QV_PROF_QVP, "h/x", "cannot be put in a URL"},
  };
  for (const auto &c : cases) {
    qv_profile rec{};
    rec.kind = c.kind;
    strcpy(rec.name, "z");
    strcpy(rec.host, c.host);
    vperror err{};
    EXPECT_EQ(-1, conf_client_set_info(&rec, &err)) << c.kind << " " << c.host;
    EXPECT_NE(std::string::npos, std::string(vperror_str(&err)).find(c.msg_part)) << vperror_str(&err);
  }
  EXPECT_EQ(before, read_client());
}

int collect(const char *name, int kind, void *arg)
{
  static_cast<std::vector<std::string> *>(arg)->push_back(std::string(name) + ":" + std::to_string(kind));
  return 0;
}

TEST_F(qvcli_profile, walk_adds_the_fixed_profiles_and_skips_bad_ones)
{
  write_client("[conf]\n\n[session/b]\nprot=qvp\nip=h\n\n[session/_Quick_Connection]\nprot=qvp\nip=q\n\n"
               "[session/bad]\nprot=ftp\n\n[other]\nprot=qvp\n\n[session/n2]\nprot=net\n");
  std::vector<std::string> seen;
  vperror err{};
  EXPECT_EQ(3, conf_client_walk(collect, &seen, &err)) << vperror_str(&err);
  EXPECT_EQ((std::vector<std::string>{"b:4", "n2:3", "localhost:2"}), seen);
  std::string text = read_client();
  EXPECT_NE(std::string::npos, text.find("[session/localhost]\nprot=loc\n")) << text;
  EXPECT_NE(std::string::npos, text.find("[session/network]\nprot=net\n")) << text;
  EXPECT_EQ(0600u, client_mode());
}

int stop_first(const char *, int, void *arg)
{
  ++*static_cast<int *>(arg);
  return 1;
}

TEST_F(qvcli_profile, walk_stops_when_the_callback_says_so)
{
  write_client("[session/a]\nprot=qvp\nip=h\n\n[session/b]\nprot=qvp\nip=h\n");
  int calls = 0;
  vperror err{};
  EXPECT_EQ(1, conf_client_walk(stop_first, &calls, &err));
  EXPECT_EQ(1, calls);
}

TEST_F(qvcli_profile, exist_delete_copy_move)
{
  write_client("[session/a]\nprot=qvp\nip=h\nuser=u\npwd=p\n\n[session/c]\nprot=net\n");
  vperror err{};
  EXPECT_TRUE(conf_client_is_exist("a"));
  EXPECT_FALSE(conf_client_is_exist("zz"));

  ASSERT_EQ(0, conf_client_copy_move("a", "a2", false, &err)) << vperror_str(&err);
  EXPECT_TRUE(conf_client_is_exist("a"));
  qv_profile rec{};
  ASSERT_EQ(0, conf_client_get_info("a2", &rec, &err)) << vperror_str(&err);
  EXPECT_STREQ("p", rec.pwd);

  ASSERT_EQ(0, conf_client_copy_move("a2", "a3", true, &err)) << vperror_str(&err);
  EXPECT_FALSE(conf_client_is_exist("a2"));
  EXPECT_TRUE(conf_client_is_exist("a3"));

  /* refusals leave the file as it was */
  std::string before = read_client();
  EXPECT_EQ(-1, conf_client_copy_move("a", "c", false, &err));
  EXPECT_EQ(VERR_EXISTS, err.code);
  EXPECT_EQ(-1, conf_client_copy_move("zz", "y", true, &err));
  EXPECT_STREQ("'zz' does not exist", vperror_str(&err));
  EXPECT_EQ(-1, conf_client_copy_move("a", "a", true, &err));
  EXPECT_EQ(before, read_client());

  EXPECT_EQ(1, conf_client_del("a3", &err));
  EXPECT_EQ(0, conf_client_del("a3", &err));
  EXPECT_FALSE(conf_client_is_exist("a3"));
  EXPECT_EQ(0600u, client_mode());
}

TEST_F(qvcli_profile, no_password_reaches_the_log)
{
  write_client(g_profiles, 0644);
  vperror err{};
  int rc;
  /* a successful resolution, failing ones with a password in the profile or in the text */
  EXPECT_EQ("qvp://bob:S3cr3tPw@127.0.0.1:6688/d", resolve("///keyed/d", &rc, &err));
  resolve("///badport/x", &rc, &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(std::string::npos, std::string(vperror_str(&err)).find("S3cr3t"));
  resolve("///atpwd/x", &rc, &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(std::string::npos, std::string(vperror_str(&err)).find("S3cr3t"));
  resolve("///localhost?proxy_url=http://pu:S3cr3tPw@127.0.0.1:1", &rc, &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(std::string::npos, std::string(vperror_str(&err)).find("S3cr3t")) << vperror_str(&err);
  resolve("///keyed/d?proxy_url=http://pu:S3cr3tPw@127.0.0.1:1", &rc, &err);
  EXPECT_EQ(0, rc);
  /* writing, walking and copying a profile with a password */
  qv_profile rec{};
  ASSERT_EQ(0, conf_client_get_info("keyed", &rec, &err));
  strcpy(rec.name, "keyed2");
  EXPECT_EQ(0, conf_client_set_info(&rec, &err));
  EXPECT_EQ(0, conf_client_copy_move("keyed2", "keyed3", true, &err));
  EXPECT_GT(conf_client_walk(nullptr, nullptr, &err), 0);

  std::lock_guard<std::mutex> g(g_log_lock);
  ASSERT_FALSE(g_log.empty());
  int masked = 0;
  for (const auto &l : g_log) {
    EXPECT_EQ(std::string::npos, l.text.find("S3cr3t")) << l.text;
    masked += l.text.find("bob:***@127.0.0.1") != std::string::npos;
  }
  /* the resolutions were logged, with the password masked */
  EXPECT_GE(masked, 2);
}

TEST_F(qvcli_profile, first_resolutions_from_two_threads_agree)
{
  write_client(g_profiles);
  /* both threads find the set-up not yet run, and the search finds the file */
  setenv("QV_ENV_CONF_DIR", dir.c_str(), 1);
  qv_conf_reset();
  std::string got[2];
  int rcs[2] = {1, 1};
  auto work = [&](int i) {
    char out[512];
    vperror err{};
    for (int n = 0; n < 50; n++) {
      rcs[i] = qv_url_resolve(i ? "///v6/b" : "///office/a", out, sizeof out, &err);
      if (rcs[i] != 0)
        return;
    }
    got[i] = out;
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(0, rcs[0]);
  EXPECT_EQ(0, rcs[1]);
  EXPECT_EQ("qvp://u@10.0.0.5/a", got[0]);
  EXPECT_EQ("qvp://[fe80::1]:6688/b", got[1]);
}

} // namespace
