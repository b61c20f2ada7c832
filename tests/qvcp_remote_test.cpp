/* Runs against a qvsd server: what a user sees when the server is down, refuses, is too old or
 * fails the certificate check; TLS, proxies and profiles end to end; and what the network may do
 * to a run (a dropped connection, a stall, a flipped byte, a server killed mid-run) ends with an
 * error or a successful retry, never a silent wrong result, and a rerun converges. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/fake_qvsd.h"
#include "helpers/fault_relay.h"
#include "helpers/peer_proc.h"
#include "helpers/qvsd_run.h"
#include "helpers/run_cmd.h"
#include "helpers/tree_cmp.h"
#include "libqvsd/qvsd_cli.h"
#include "libqvsd/qvsd_wire.h"

namespace {

constexpr long T0 = 1600000000;

run_result qvcp(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
  std::vector<std::string> e = {"QV_SH_DBG", "QV_LOG_LEVEL", "QVCP_PASSWORD"};
  e.insert(e.end(), env.begin(), env.end());
  return run_cmd(QVCP_BIN, args, e, 120);
}

std::string random_bytes(size_t n, unsigned seed)
{
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(g());
  return s;
}

std::string joined(const std::vector<std::string> &v)
{
  std::string s;
  for (const auto &x : v)
    s += x + "\n";
  return s;
}

class remote_fixture : public ::testing::Test {
protected:
  std::string top, in, out;
  void SetUp() override
  {
    top = tree_tmpdir("qvcp_remote");
    ASSERT_FALSE(top.empty());
    in = top + "/in";
    out = top + "/out";
    tree_mkdir(in);
    tree_put(in + "/small", "small file\n", 0644, T0);
    tree_put(in + "/big", random_bytes(3 * 1024 * 1024 + 5, 7), 0640, T0 + 1);
    tree_mkdir(in + "/d");
    tree_put(in + "/d/inner", "inner", 0600, T0 + 2);
    tree_link("../small", in + "/d/link");
  }
  void TearDown() override { tree_rm(top); }
  std::string diff() const { return joined(tree_diff(in, out, {.dir_times = false})); }
};

TEST_F(remote_fixture, a_server_that_cannot_serve_the_run_gives_one_error_line)
{
  qvsd_run srv;
  tree_put(top + "/users", "alice:right-password\n", 0600);
  ASSERT_TRUE(srv.start(QVSD_BIN, top, {"users=" + top + "/users"}, true)) << srv.log();
  fake_model old;
  old.ver = "1.7.8";
  old.accept_probe = true;
  fake_qvsd fake([&](const fake_req &r) { return old.answer(r); });
  int closed_port = 0;
  {
    fault_relay gone(1, {}); /* a port that was free a moment ago: nothing listens there now */
    closed_port = gone.port();
  }
  std::string bad_fp(95, '0');
  for (size_t i = 2; i < bad_fp.size(); i += 3)
    bad_fp[i] = ':';
  static const struct {
    const char *name;
    std::string url;
    const char *says;
  } cases[] = {
      {"down", "qvp://127.0.0.1:" + std::to_string(closed_port) + "/out", "127.0.0.1"},
      {"wrong password", "qvp://alice:wrong@127.0.0.1:" + std::to_string(srv.tcp_port) + "/out", "127.0.0.1"},
      {"too old", "qvp://127.0.0.1:" + std::to_string(fake.port()) + "/out",
       "not supported, please upgrade qvsd to the latest version"},
      {"certificate", srv.url("/out", true) + "?tls_fingerprint=" + bad_fp, "127.0.0.1"},
  };
  for (const auto &c : cases) {
    run_result r = qvcp({"mode=cp", "if=" + in, "of=" + c.url});
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("right-password"), std::string::npos) << c.name;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.name << ": nothing was written";
  }
  /* The right password works, from the URL or from the environment. */
  run_result r = qvcp({"mode=cp", "if=" + in, "of=qvp://alice:right-password@127.0.0.1:" + std::to_string(srv.tcp_port) + "/out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(diff(), "");
  r = qvcp({"mode=sync", "if=" + in, "of=qvp://alice@127.0.0.1:" + std::to_string(srv.tcp_port) + "/out"},
           {"QVCP_PASSWORD=right-password"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(remote_fixture, tls_proxies_and_profiles_carry_push_and_pull)
{
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top, {}, true)) << srv.log();
  auto http = peer_proc::tinyproxy("", "");
  auto socks = peer_proc::microsocks("", "");
  std::string conf = top + "/conf";
  tree_mkdir(conf);
  tree_put(conf + "/qv_client.ini",
           "[session/store]\nprot=qvp\nuse_ssl=1\nip=127.0.0.1\nport=" + std::to_string(srv.tls_port) + "\n", 0600);
  std::string pin = "?tls_fingerprint=" + srv.fingerprint;
  struct route {
    std::string name, url;
  };
  std::vector<route> routes = {
      {"tls", srv.url("/out", true) + pin},
      {"profile", "///store/out"},
  };
  if (http)
    routes.push_back({"http proxy", srv.url("/out") + "?proxy_url=http://127.0.0.1:" + std::to_string(http->port())});
  if (socks)
    routes.push_back({"socks5", srv.url("/out") + "?proxy_url=socks5://127.0.0.1:" + std::to_string(socks->port())});
  for (const route &rt : routes) {
    tree_rm(out);
    tree_rm(top + "/back");
    run_result r = qvcp({"mode=sync", "if=" + in, "of=" + rt.url}, {"QV_ENV_CONF_DIR=" + conf});
    ASSERT_EQ(r.status, 0) << rt.name << r.err;
    EXPECT_EQ(diff(), "") << rt.name;
    /* Pull the pushed tree back through the same route. */
    r = qvcp({"mode=cp", "if=" + rt.url, "of=" + top + "/back"}, {"QV_ENV_CONF_DIR=" + conf});
    ASSERT_EQ(r.status, 0) << rt.name << r.err;
    EXPECT_EQ(joined(tree_diff(in, top + "/back", {.dir_times = false})), "") << rt.name;
  }
  EXPECT_TRUE(http) << "tinyproxy did not start: the HTTP proxy route was not run";
  EXPECT_TRUE(socks) << "microsocks did not start: the SOCKS5 route was not run";
}

TEST_F(remote_fixture, a_spoiled_network_ends_in_an_error_or_a_retry_and_a_rerun_converges)
{
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top, {}, true)) << srv.log();
  static const struct {
    const char *name;
    fault_plan plan;
    const char *query;
    bool tls;
  } cases[] = {
      /* Push: the file data goes upstream; 2 MB in lies inside the big file's data. */
      {"drop", {fault_plan::DROP, true, 2000000}, "", false},
      {"stall", {fault_plan::STALL, true, 2000000}, "?read_timeout=2", false},
      {"flip plain data", {fault_plan::FLIP, true, 2000000}, "?pack=none", false},
      {"flip packed data", {fault_plan::FLIP, true, 2000000}, "?pack=lz4", false},
      {"flip a reply", {fault_plan::FLIP, false, 300}, "?pack=none", false},
      {"flip tls", {fault_plan::FLIP, true, 2000000}, "", true},
  };
  for (const auto &c : cases) {
    tree_rm(out);
    fault_relay relay(c.tls ? srv.tls_port : srv.tcp_port, c.plan);
    ASSERT_GT(relay.port(), 0);
    std::string url = std::string(c.tls ? "qvps" : "qvp") + "://127.0.0.1:" + std::to_string(relay.port()) + "/out" +
                      c.query;
    run_result r = qvcp({"mode=sync", "if=" + in, "of=" + url});
    EXPECT_TRUE(relay.fired()) << c.name << ": the fault never happened";
    if (r.status == 0)
      EXPECT_EQ(diff(), "") << c.name << ": a run that ends with 0 left a wrong tree";
    else
      EXPECT_NE(r.err.find("error: "), std::string::npos) << c.name << r.err;
    /* Whatever happened, a plain rerun repairs the output. */
    r = qvcp({"mode=sync", "if=" + in, "of=" + srv.url("/out")});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(diff(), "") << c.name;
  }
}

/* Small files go to a server in batch lists. A tree of many small files (names with a tab and a
 * line break among them) arrives whole, with every file's mode and time and every directory's
 * time (a directory's times wait for its files), in requests of many files each. A byte flipped
 * inside a batch is caught: the damaged list is refused and sent again, so a run that ends with 0
 * leaves the right tree, and a rerun repairs any other end. The same holds for the data blocks of a
 * pull. */
TEST_F(remote_fixture, small_files_travel_in_checked_batches)
{
  std::string many = top + "/many", mout = top + "/mout";
  tree_mkdir(many);
  int files = 0;
  for (int d = 0; d < 3; d++) {
    std::string dir = many + "/d" + std::to_string(d);
    tree_mkdir(dir);
    for (int i = 0; i < 150; i++, files++)
      tree_put(dir + "/f" + std::to_string(i), random_bytes((size_t)(i * 37) % 4000, (unsigned)(d * 1000 + i)),
               (i % 2) ? 0644 : 0600, T0 + i);
    struct timespec ts[2] = {{T0 + 500 + d, 0}, {T0 + 500 + d, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  tree_put(many + "/d0/tab\tname", "tab", 0644, T0);
  tree_put(many + "/d0/line\nbreak", "", 0644, T0);
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top, {})) << srv.log();
  run_result r = qvcp({"mode=cp", "if=" + many, "of=" + srv.url("/mout")}, {"QV_SH_DBG=1", "QV_LOG_LEVEL=dbg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(joined(tree_diff(many, mout)), "");
  size_t requests = 0;
  for (size_t at = r.err.find("write_add_list ["); at != std::string::npos; at = r.err.find("write_add_list [", at + 1))
    requests++;
  EXPECT_GE(requests, 3u) << "one request per directory at least";
  EXPECT_LT(requests, 30u) << "the " << files << " files did not travel in batches";

  int resent = 0;
  for (uint64_t at : {200000ull, 350000ull, 500000ull}) {
    tree_rm(mout);
    fault_relay relay(srv.tcp_port, {fault_plan::FLIP, true, at});
    ASSERT_GT(relay.port(), 0);
    r = qvcp({"mode=cp", "if=" + many, "of=qvp://127.0.0.1:" + std::to_string(relay.port()) + "/mout?pack=none"},
             {"QV_SH_DBG=1", "QV_LOG_LEVEL=warn"});
    EXPECT_TRUE(relay.fired()) << at;
    if (r.status == 0) {
      EXPECT_EQ(joined(tree_diff(many, mout)), "") << at << ": a run that ends with 0 left a wrong tree";
      resent += r.err.find("damaged on the way: sent once more") != std::string::npos;
    } else {
      EXPECT_NE(r.err.find("error: "), std::string::npos) << at << r.err;
    }
    r = qvcp({"mode=cp", "if=" + many, "of=" + srv.url("/mout")});
    EXPECT_EQ(r.status, 0) << at << r.err;
    EXPECT_EQ(joined(tree_diff(many, mout)), "") << at;
  }
  EXPECT_GE(resent, 1) << "no damaged list was caught and sent again";

  /* Pulled back in read lists: a byte flipped inside the data blocks coming down is caught by
   * their digests and the file fetched once more. */
  std::string back = top + "/back";
  int refetched = 0;
  for (uint64_t at : {200000ull, 350000ull, 500000ull}) {
    tree_rm(back);
    fault_relay relay(srv.tcp_port, {fault_plan::FLIP, false, at});
    ASSERT_GT(relay.port(), 0);
    r = qvcp({"mode=cp", "if=qvp://127.0.0.1:" + std::to_string(relay.port()) + "/mout?pack=none", "of=" + back},
             {"QV_SH_DBG=1", "QV_LOG_LEVEL=warn"});
    EXPECT_TRUE(relay.fired()) << at;
    if (r.status == 0) {
      EXPECT_EQ(joined(tree_diff(many, back)), "") << at << ": a run that ends with 0 left a wrong tree";
      refetched += r.err.find("came damaged from its batch: fetched once more") != std::string::npos;
    } else {
      EXPECT_NE(r.err.find("error: "), std::string::npos) << at << r.err;
    }
  }
  EXPECT_GE(refetched, 1) << "no damaged block was caught and fetched again";
}

/* A list the server refuses as damaged every time it comes (a test switch of qvsd) fails the run
 * under that list's own directory. The other directories hold files whose lines are the same byte
 * for byte, so a refusal taken for another request's answer, or lost behind a later list, would
 * count a file the server never wrote. */
TEST_F(remote_fixture, a_list_the_server_keeps_refusing_fails_the_run_under_its_directory)
{
  std::string src = top + "/src";
  tree_mkdir(src);
  for (const char *d : {"a_refused", "b", "c"}) {
    tree_mkdir(src + "/" + d);
    for (int i = 0; i < 3; i++)
      tree_put(src + "/" + d + "/same" + std::to_string(i), "the same text\n", 0644, T0 + i);
  }
  setenv("QV_TEST_REFUSE_LIST", "a_refused", 1);
  qvsd_run srv;
  bool up = srv.start(QVSD_BIN, top, {});
  unsetenv("QV_TEST_REFUSE_LIST");
  ASSERT_TRUE(up) << srv.log();
  run_result r = qvcp({"mode=cp", "if=" + src, "of=" + srv.url("/dst")}, {"QV_LOG_LEVEL=warn"});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[/dst/a_refused]"), std::string::npos) << r.err;
  for (int i = 0; i < 3; i++) {
    std::string f = top + "/dst/a_refused/same" + std::to_string(i);
    EXPECT_NE(access(f.c_str(), F_OK), 0) << f << " exists: the refused list was done";
  }
  /* Whatever else arrived is whole, and a run against a server that takes the list completes it. */
  srv.stop(SIGTERM);
  qvsd_run again;
  ASSERT_TRUE(again.start(QVSD_BIN, top, {})) << again.log();
  r = qvcp({"mode=sync", "if=" + src, "of=" + again.url("/dst")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(joined(tree_diff(src, top + "/dst", {.dir_times = false})), "");
}

TEST_F(remote_fixture, a_server_killed_during_a_sync_deletes_nothing_the_input_has)
{
  /* Many small files make the run long enough to be cut; the local output has every one of them
   * and an extra, and the server holds the input. */
  tree_mkdir(out);
  for (int d = 0; d < 40; d++) {
    std::string sub = "/s" + std::to_string(d);
    tree_mkdir(in + sub);
    tree_mkdir(out + sub);
    for (int f = 0; f < 25; f++) {
      std::string name = sub + "/f" + std::to_string(f);
      tree_put(in + name, "new " + name, 0644, T0 + 100);
      tree_put(out + name, "old " + name, 0644, T0);
    }
  }
  tree_put(out + "/extra", "x");
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top)) << srv.log();
  run_result r;
  std::thread run([&] { r = qvcp({"mode=sync", "if=" + srv.url("/in"), "of=" + out}); });
  /* Kill the server once the run has begun writing. */
  for (int i = 0; i < 2000; i++) {
    if (tree_read(out + "/s0/f0").rfind("new", 0) == 0 || tree_read(out + "/s1/f0").rfind("new", 0) == 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  srv.stop(SIGKILL);
  run.join();
  for (int d = 0; d < 40; d++)
    for (int f = 0; f < 25; f++) {
      std::string name = out + "/s" + std::to_string(d) + "/f" + std::to_string(f);
      EXPECT_EQ(access(name.c_str(), F_OK), 0) << name << " was deleted; status " << r.status;
    }
  if (r.status == 0)
    EXPECT_EQ(joined(tree_diff(in, out, {.dir_times = false})), "") << "a run that ends with 0 is complete";
  else
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
}

TEST_F(remote_fixture, single_files_statfs_and_ls_on_a_server)
{
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top)) << srv.log();
  tree_mkdir(out);
  run_result r = qvcp({"mode=cp", "if=" + srv.url("/in/big"), "of=" + out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_read(out + "/big"), tree_read(in + "/big"));
  r = qvcp({"mode=cp", "if=" + in + "/small", "of=" + srv.url("/out/renamed")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_read(out + "/renamed"), "small file\n");
  struct stat st;
  ASSERT_EQ(stat((out + "/renamed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, T0);
  r = qvcp({"mode=statfs", "if=" + srv.url("/in")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("total_bytes="), std::string::npos) << r.out;
  r = qvcp({"mode=ls", "if=" + srv.url("/in")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *name : {"small", "big", "inner", "link"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << " not listed:\n" << r.out;
  /* Two paths of one server that nest are refused. */
  std::string before = tree_read(in + "/d/inner");
  for (const auto &[i, o] : std::vector<std::pair<std::string, std::string>>{
           {srv.url("/in"), srv.url("/in/d")}, {srv.url("/in/d/"), srv.url("/in")}, {srv.url("/in"), srv.url("/in")}}) {
    r = qvcp({"mode=sync", "if=" + i, "of=" + o});
    EXPECT_EQ(r.status, 2) << i << " " << o << r.err;
    EXPECT_TRUE(r.err.find("overlap") != std::string::npos || r.err.find("cannot be the same") != std::string::npos)
        << r.err;
  }
  EXPECT_EQ(tree_read(in + "/d/inner"), before);
}

TEST_F(remote_fixture, the_output_lock_and_metadata_only_changes_on_a_server)
{
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top)) << srv.log();
  ASSERT_EQ(qvcp({"mode=sync", "if=" + in, "of=" + srv.url("/out")}).status, 0);
  /* A change of mode alone is carried as such ("A"), and no data moves for it. */
  ASSERT_EQ(chmod((in + "/small").c_str(), 0600), 0);
  run_result r = qvcp({"mode=sync", "if=" + in, "of=" + srv.url("/out"), "flag=file_ops"}, {"QV_SH_DBG=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("A /out/small"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("total_write=0 "), std::string::npos) << r.err;
  struct stat st;
  ASSERT_EQ(stat((out + "/small").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  /* Another session holds the output: the run is refused and writes nothing. */
  qvsd_cli_init();
  vperror err{};
  qvsd_cli *holder = qvsd_cli_connect(srv.url("/").c_str(), &err);
  ASSERT_NE(holder, nullptr) << err.msg;
  ASSERT_EQ(qvsd_cli_output_lock(holder, "/out", true, "another run"), 0) << qvsd_cli_last_errstr(holder);
  tree_put(in + "/later", "later");
  for (const char *mode : {"mode=sync", "mode=cp"}) {
    r = qvcp({mode, "if=" + in, "of=" + srv.url("/out")});
    EXPECT_NE(r.status, 0) << mode;
    EXPECT_NE(r.err.find("in use by another run"), std::string::npos) << r.err;
  }
  EXPECT_NE(access((out + "/later").c_str(), F_OK), 0);
  qvsd_cli_exit(holder);
  r = qvcp({"mode=sync", "if=" + in, "of=" + srv.url("/out")});
  EXPECT_EQ(r.status, 0) << "free again once the holder's session ended: " << r.err;
  EXPECT_EQ(diff(), "");
}

TEST_F(remote_fixture, max_rate_holds_a_push_and_a_local_copy_complete)
{
  qvsd_run srv;
  ASSERT_TRUE(srv.start(QVSD_BIN, top)) << srv.log();
  /* The rate itself is the benchmark's to show; here the limited runs stay correct. */
  run_result r = qvcp({"mode=cp", "if=" + in, "of=" + srv.url("/out"), "param=max_rate=64M"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(diff(), "");
  r = qvcp({"mode=cp", "if=" + in, "of=" + top + "/local", "param=max_rate=64M"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(joined(tree_diff(in, top + "/local", {.dir_times = false})), "");
}

} // namespace
