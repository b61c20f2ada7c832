#include <gtest/gtest.h>

#include <string>

#include "libnet/net_url.h"

namespace {

struct url_case {
  const char *text;
  const char *protocol, *user, *passwd, *host;
  uint32_t port;
  const char *path, *query, *hash;
};

TEST(net_url, fields)
{
  static const url_case cases[] = {
      /* every part, with an IPv6 literal whose brackets are dropped */
      {"qvps://u:p@[::1]:6688/x?read_timeout=30", "qvps", "u", "p", "::1", 6688, "/x", "read_timeout=30", ""},
      {"qvps://[fe80::1%eth0]:6686", "qvps", "", "", "fe80::1%eth0", 6686, "/", "", ""},
      /* an authority without path gets "/", without port 0 */
      {"qvp://host:6688", "qvp", "", "", "host", 6688, "/", "", ""},
      {"http://host", "http", "", "", "host", 0, "/", "", ""},
      {"qvp://h:65535/", "qvp", "", "", "h", 65535, "/", "", ""},
      /* user information: split at the first ":", a user alone, a password holding ":" */
      {"qvp://u@h:1/", "qvp", "u", "", "h", 1, "/", "", ""},
      {"qvp://u:p:q@h:1/", "qvp", "u", "p:q", "h", 1, "/", "", ""},
      /* a proxy URL with credentials in the query stays in the query */
      {"qvp://h:1/x?proxy_url=http://pu:pp@127.0.0.1:8080", "qvp", "", "", "h", 1, "/x",
       "proxy_url=http://pu:pp@127.0.0.1:8080", ""},
      /* query and hash; repeated "?" and blanks before the query are skipped */
      {"http://h/p?a=1&b=2#frag", "http", "", "", "h", 0, "/p", "a=1&b=2", "frag"},
      {"http://h/p?? a=1", "http", "", "", "h", 0, "/p", "a=1", ""},
      {"http://h/p#only", "http", "", "", "h", 0, "/p", "", "only"},
      /* surrounding blanks trimmed, "\" becomes "/" */
      {"  qvp://h:1\\x\\y  ", "qvp", "", "", "h", 1, "/x/y", "", ""},
      /* three slashes: a profile name */
      {"///prof/dir", "name", "", "", "prof", 0, "/dir", "", ""},
      /* no "://": a file URL, the whole text up to "?" is the path */
      {"/data/dir", "file", "", "", "", 0, "/data/dir", "", ""},
      {"C:\\dir\\sub?x=1", "file", "", "", "", 0, "C:/dir/sub", "x=1", ""},
      {"rel/a@b:c", "file", "", "", "", 0, "rel/a@b:c", "", ""},
  };
  for (const url_case &c : cases) {
    char buf[URL_BUF_SIZE];
    url u;
    ASSERT_EQ(0, url_parser(&u, c.text, buf, sizeof buf)) << c.text;
    EXPECT_STREQ(c.protocol, u.protocol) << c.text;
    EXPECT_STREQ(c.user, u.user) << c.text;
    EXPECT_STREQ(c.passwd, u.passwd) << c.text;
    EXPECT_STREQ(c.host, u.host) << c.text;
    EXPECT_EQ(c.port, u.port) << c.text;
    EXPECT_STREQ(c.path, u.path) << c.text;
    EXPECT_STREQ(c.query, u.query) << c.text;
    EXPECT_STREQ(c.hash, u.hash) << c.text;
  }
}

TEST(net_url, refused)
{
  static const char *const cases[] = {
      "qvp://[::1",             /* unterminated "[" */
      "qvp://[]:1/",            /* empty literal */
      "qvp://h:1234567890123/x", /* 13-digit port */
      "qvp://h:123456789012/x", /* 12 digits, above 65535 */
      "qvp://h:65536",
      "qvp://h:12ab/x",         /* a port that is not a number */
      "://h/x",                 /* empty protocol */
  };
  for (const char *t : cases) {
    char buf[URL_BUF_SIZE];
    url u;
    EXPECT_EQ(-1, url_parser(&u, t, buf, sizeof buf)) << t;
  }
}

TEST(net_url, long_texts)
{
  char buf[URL_BUF_SIZE];
  url u;
  /* 8 KiB of path does not fit the buffer: refused, never truncated */
  std::string big = "qvp://h:1/" + std::string(8192, 'a');
  EXPECT_EQ(-1, url_parser(&u, big.c_str(), buf, sizeof buf));
  /* just below the limit every byte arrives */
  std::string fits = "qvp://h:1/" + std::string(8100, 'b');
  ASSERT_EQ(0, url_parser(&u, fits.c_str(), buf, sizeof buf));
  EXPECT_EQ(8101u, strlen(u.path));
  /* a small buffer refuses what a big one takes */
  char small[16];
  EXPECT_EQ(-1, url_parser(&u, "qvp://host:1/long/path", small, sizeof small));
}

TEST(net_url, query_lookup)
{
  char buf[URL_BUF_SIZE];
  url u;
  ASSERT_EQ(0, url_parser(&u, "qvp://h:1/?read_timeout=30&pack=none&empty=&flag&read_timeout_x=9&n=12x", buf,
                          sizeof buf));
  char out[64];
  static const struct {
    const char *key, *def, *want;
    int rc;
  } cases[] = {
      {"pack", "lz4", "none", 4},
      {"missing", "lz4", "lz4", 3},
      {"empty", "d", "", 0},
      {"flag", "d", "", 0},
      {"read_time", "d", "d", 1}, /* a prefix of a key is not the key */
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.rc, url_get_query(&u, c.key, c.def, out, sizeof out)) << c.key;
    EXPECT_STREQ(c.want, out) << c.key;
  }
  char tiny[3];
  EXPECT_EQ(-1, url_get_query(&u, "pack", "x", tiny, sizeof tiny));
  EXPECT_STREQ("x", tiny);

  EXPECT_EQ(30, url_get_query_int(&u, "read_timeout", 15));
  EXPECT_EQ(9, url_get_query_int(&u, "read_timeout_x", 15));
  EXPECT_EQ(15, url_get_query_int(&u, "n", 15)); /* not a number */
  EXPECT_EQ(15, url_get_query_int(&u, "empty", 15));
  EXPECT_EQ(15, url_get_query_int(&u, "missing", 15));
}

TEST(net_url, mask)
{
  static const struct {
    const char *in, *want;
  } cases[] = {
      {"qvp://u:secret@h:1/x", "qvp://u:***@h:1/x"},
      {"qvp://u@h:1/x", "qvp://u@h:1/x"},
      {"qvp://h:1/x?a=1", "qvp://h:1/x?a=1"},
      /* a URL nested in the query is masked too */
      {"qvp://h:1/x?proxy_url=http://pu:pp@127.0.0.1:8080&y=1", "qvp://h:1/x?proxy_url=http://pu:***@127.0.0.1:8080&y=1"},
      {"socks5://a:b@h:1 http://c:d@h:2", "socks5://a:***@h:1 http://c:***@h:2"},
      /* a password holding "/", "?" or "@" is still hidden whole */
      {"http://u:p/w?x@y@h:1/", "http://u:***@h:1/"},
      {"no url here", "no url here"},
  };
  for (const auto &c : cases) {
    char out[256];
    EXPECT_STREQ(c.want, url_text_mask(c.in, out, sizeof out)) << c.in;
  }
  char small[8];
  EXPECT_STREQ("qvp://u", url_text_mask("qvp://u:secret@h", small, sizeof small));
}

} // namespace
