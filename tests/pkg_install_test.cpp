/* The installed form of qvcp: the Debian package made from this build folder (its files, its
 * dependencies, its conffiles, a unit that nothing enables), the programs run from the unpacked
 * package, the unit checked by systemd-analyze and its command line started, the man pages rendered
 * without warnings and naming every word the programs accept, and the example files read by the
 * code that reads the real ones. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/qvsd_run.h"
#include "helpers/run_cmd.h"
#include "helpers/tree_cmp.h"
#include "libnet/net.h"
#include "libqvcli/qvcli.h"

namespace fs = std::filesystem;

namespace {

constexpr int TOOL_S = 300;      /* cpack strips and reads a sanitizer build's programs slowly */
constexpr int START_MS = 60000;  /* the same for a server starting on a busy machine */

const std::string g_src = QV_TEST_SRC_DIR "/..";
const std::string g_pkg_src = g_src + "/packaging";

std::string read_text(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool write_text(const std::string &path, const std::string &text, mode_t mode)
{
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
      return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

/* The first program of that name on PATH; empty when there is none. */
std::string find_tool(const char *name)
{
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0)
      return p;
  }
  return "";
}

std::vector<std::string> split_words(const std::string &s)
{
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

std::string trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* The value of the first "key=" line of a unit or environment file (comments skipped), one pair
 * of enclosing double quotes removed; "" when absent. */
std::string file_key(const std::string &text, const std::string &key)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0)
      continue;
    std::string v = trim(line.substr(key.size() + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

/* The package made from this build folder by cpack and unpacked with dpkg-deb, once per process. */
struct unpacked {
  std::string error; /* why there is no package */
  std::string dir;   /* scratch directory holding all of it */
  std::string deb;
  std::string root;  /* dpkg-deb -x */
  std::string ctrl;  /* dpkg-deb -e */
  ~unpacked()
  {
    std::error_code ec;
    if (!dir.empty())
      fs::remove_all(dir, ec);
  }
};

const unpacked &package()
{
  static unpacked u;
  static bool made = false;
  if (made)
    return u;
  made = true;
  std::string dpkg_deb = find_tool("dpkg-deb");
  u.dir = tree_tmpdir("qv_pkg");
  if (u.dir.empty() || dpkg_deb.empty()) {
    u.error = u.dir.empty() ? "no scratch directory" : "dpkg-deb is not on PATH";
    return u;
  }
  run_result r = run_cmd(QV_CPACK, {"-G", "DEB", "-B", u.dir + "/out", "--config", QV_BUILD_DIR "/CPackConfig.cmake"},
                         {}, TOOL_S);
  if (r.status != 0) {
    u.error = "cpack failed (" + std::to_string(r.status) + "): " + r.out + r.err;
    return u;
  }
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(u.dir + "/out", ec))
    if (e.path().extension() == ".deb")
      u.deb = e.path().string();
  if (u.deb.empty()) {
    u.error = "cpack made no .deb: " + r.out;
    return u;
  }
  u.root = u.dir + "/root";
  u.ctrl = u.dir + "/ctrl";
  for (const char *op : {"-x", "-e"}) {
    run_result x = run_cmd(dpkg_deb, {op, u.deb, op[1] == 'x' ? u.root : u.ctrl}, {}, TOOL_S);
    if (x.status != 0) {
      u.error = std::string("dpkg-deb ") + op + " failed: " + x.err;
      return u;
    }
  }
  return u;
}

#define NEED_PACKAGE(u)                                                                                               \
  const unpacked &u = package();                                                                                      \
  ASSERT_EQ("", u.error)

std::string dpkg_field(const unpacked &u, const char *field)
{
  return trim(run_cmd(find_tool("dpkg-deb"), {"-f", u.deb, field}).out);
}

std::string version_of(const char *bin)
{
  return trim(run_cmd(bin, {"-v"}).out);
}

TEST(pkg, deb_holds_programs_pages_examples_unit_and_conffile)
{
  NEED_PACKAGE(u);
  static const struct {
    const char *path;
    unsigned mode;
  } files[] = {
      {"usr/bin/qvcp", 0755},
      {"usr/sbin/qvsd", 0755},
      {"usr/share/man/man1/qvcp.1.gz", 0644},
      {"usr/share/man/man8/qvsd.8.gz", 0644},
      {"usr/share/doc/qvcp/examples/qvcp.ini", 0644},
      {"usr/share/doc/qvcp/examples/qv_client.ini", 0644},
      {"usr/share/doc/qvcp/examples/qv_proxy.ini", 0644},
      {"usr/share/doc/qvcp/examples/qvsd_users", 0644},
      {"usr/share/doc/qvcp/examples/qvsd.service", 0644},
      {"usr/lib/systemd/system/qvsd.service", 0644},
      {"etc/default/qvsd", 0644},
  };
  for (const auto &f : files) {
    struct stat st;
    ASSERT_EQ(0, lstat((u.root + "/" + f.path).c_str(), &st)) << f.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f.path;
    EXPECT_EQ(f.mode, st.st_mode & 07777) << f.path;
  }

  /* The pages are the sources, compressed; the unit names the server where the package puts it. */
  for (const char *page : {"man1/qvcp.1", "man8/qvsd.8"}) {
    run_result z = run_cmd(find_tool("gzip"), {"-dc", u.root + "/usr/share/man/" + page + ".gz"});
    EXPECT_EQ(0, z.status) << page;
    EXPECT_EQ(read_text(g_pkg_src + "/man/" + std::string(page).substr(5)), z.out) << page;
  }
  std::string unit = read_text(u.root + "/usr/lib/systemd/system/qvsd.service");
  EXPECT_EQ(unit, read_text(u.root + "/usr/share/doc/qvcp/examples/qvsd.service"));
  EXPECT_EQ(0u, file_key(unit, "ExecStart").rfind("/usr/sbin/qvsd ", 0)) << file_key(unit, "ExecStart");

  /* The C library and libgcc_s, both essential (the rest is linked in), at the versions
   * dpkg-shlibdeps read from the programs; a sanitizer build brings its runtime along. */
  std::string depends = dpkg_field(u, "Depends");
  if (QV_PKG_LIBC_ONLY) {
    EXPECT_TRUE(std::regex_match(depends, std::regex(R"(libc6 \(>= [0-9.]+\)(, libgcc-s1 \(>= [0-9.]+\))?)")))
        << "Depends: " << depends;
  } else {
    EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libc6 \(>= [0-9.]+\))"))) << "Depends: " << depends;
  }
  EXPECT_EQ(version_of(QVCP_BIN), dpkg_field(u, "Version"));
  EXPECT_EQ("qvcp", dpkg_field(u, "Package"));

  /* The one file below /etc is a conffile, and no maintainer script enables or starts anything. */
  EXPECT_EQ("/etc/default/qvsd\n", read_text(u.ctrl + "/conffiles"));
  for (const char *script : {"preinst", "postinst", "prerm", "postrm"})
    EXPECT_FALSE(fs::exists(u.ctrl + "/" + script)) << script;
  EXPECT_FALSE(fs::exists(u.root + "/etc/systemd")) << "the package must not enable the unit";
}

TEST(pkg, unpacked_programs_run_and_report_the_built_versions)
{
  NEED_PACKAGE(u);
  static const struct {
    const char *installed;
    const char *built;
  } progs[] = {{"usr/bin/qvcp", QVCP_BIN}, {"usr/sbin/qvsd", QVSD_BIN}};
  for (const auto &p : progs) {
    run_result r = run_cmd(u.root + "/" + p.installed, {"-v"});
    EXPECT_EQ(0, r.status) << p.installed << ": " << r.err;
    EXPECT_FALSE(trim(r.out).empty()) << p.installed;
    EXPECT_EQ(version_of(p.built), trim(r.out)) << p.installed;
  }
}

/* A copy of the packaged unit whose ExecStart= runs the given program in place of /usr/sbin/qvsd
 * (systemd-analyze checks that the program exists); every other line as packaged. */
std::string unit_running(const unpacked &u, const std::string &program, const std::string &dir)
{
  std::string text = read_text(u.root + "/usr/lib/systemd/system/qvsd.service");
  std::string from = "\nExecStart=/usr/sbin/qvsd ";
  size_t at = text.find(from);
  if (at == std::string::npos)
    return "";
  text.replace(at, from.size(), "\nExecStart=" + program + " ");
  fs::create_directories(dir);
  std::string path = dir + "/qvsd.service";
  return write_text(path, text, 0644) ? path : "";
}

TEST(pkg, unit_passes_systemd_analyze_verify)
{
  std::string analyze = find_tool("systemd-analyze");
  if (analyze.empty())
    GTEST_SKIP() << "systemd-analyze is not installed (it comes with the systemd package): the unit is not verified";
  NEED_PACKAGE(u);
  /* MANPATH lets the check of Documentation=man:qvsd(8) find the packaged page. */
  std::vector<std::string> env = {"MANPATH=" + u.root + "/usr/share/man", "SYSTEMD_LOG_COLOR=0"};
  static const struct {
    const char *program;
    bool ok;
  } cases[] = {
      {"/usr/sbin/qvsd", true},
      {"/usr/sbin/qvsd.absent", false}, /* the check can fail here: a missing program is caught */
  };
  for (const auto &c : cases) {
    std::string dir = u.dir + "/unit" + std::to_string(&c - cases);
    std::string path = unit_running(u, u.root + c.program, dir);
    ASSERT_FALSE(path.empty());
    run_result r = run_cmd(analyze, {"verify", path}, env, TOOL_S);
    if (c.ok) {
      EXPECT_EQ(0, r.status) << r.out << r.err;
      EXPECT_EQ("", r.out + r.err);
    } else {
      EXPECT_NE(0, r.status) << c.program;
    }
  }
}


TEST(pkg, unit_command_line_starts_the_server)
{
  NEED_PACKAGE(u);
  std::string unit = read_text(u.root + "/usr/lib/systemd/system/qvsd.service");
  std::vector<std::string> words = split_words(file_key(unit, "ExecStart"));
  ASSERT_GE(words.size(), 3u) << unit;

  /* The export the server is told is the one directory the unit lets it write. */
  std::string export_dir;
  for (const auto &w : words)
    if (w.rfind("root=", 0) == 0)
      export_dir = w.substr(5);
  EXPECT_FALSE(export_dir.empty());
  EXPECT_EQ(export_dir, file_key(unit, "ReadWritePaths"));

  /* $NAME words take the packaged environment file's value, split at blanks, as systemd does. */
  std::string env_file = file_key(unit, "EnvironmentFile");
  if (!env_file.empty() && env_file[0] == '-')
    env_file = env_file.substr(1);
  ASSERT_EQ("/etc/default/qvsd", env_file);
  std::string env_text = read_text(u.root + env_file);
  std::vector<std::string> argv;
  for (const auto &w : words) {
    if (w[0] == '$') {
      for (const auto &v : split_words(file_key(env_text, w.substr(1))))
        argv.push_back(v);
    } else {
      argv.push_back(w);
    }
  }

  /* The paths of this machine become scratch ones: the unpacked program, an export, and the
   * example users file with its sample account switched on. The last words move the listeners to
   * free loopback ports (a later word takes the place of an earlier one). */
  std::string scratch = u.dir + "/run";
  fs::create_directories(scratch + "/export");
  std::string users = read_text(u.root + "/usr/share/doc/qvcp/examples/qvsd_users");
  size_t sample = users.rfind("\n#");
  ASSERT_NE(std::string::npos, sample);
  users.erase(sample + 1, 1);
  ASSERT_TRUE(write_text(scratch + "/users", users, 0600));
  ASSERT_EQ("/usr/sbin/qvsd", argv[0]);
  argv[0] = u.root + argv[0];
  int replaced = 0;
  for (auto &a : argv) {
    if (a == "root=" + export_dir)
      a = "root=" + scratch + "/export", replaced++;
    else if (a == "users=/etc/qvcp/qvsd_users")
      a = "users=" + scratch + "/users", replaced++;
  }
  EXPECT_EQ(2, replaced);
  for (const char *w : {"listen=127.0.0.1", "port=0", "tls_port=0"})
    argv.push_back(w);

  qvsd_run srv;
  ASSERT_TRUE(srv.launch(argv));
  bool up = srv.wait_log({R"(qvsd: listening on 127\.0\.0\.1:[0-9]+ \(tcp\))",
                          R"(qvsd: listening on 127\.0\.0\.1:[0-9]+ \(tls, sha256 [0-9A-F:]{95}\))"},
                         START_MS);
  EXPECT_TRUE(up) << srv.log();
  EXPECT_EQ(0, srv.stop(SIGTERM)) << srv.log();
}

/* The page source as text: font changes and the \c joiner removed, \- and \e made plain. */
std::string page_text(const std::string &name)
{
  std::string t = read_text(g_pkg_src + "/man/" + name);
  t = std::regex_replace(t, std::regex(R"(\\f[BIRP])"), "");
  t = std::regex_replace(t, std::regex(R"(\\c)"), "");
  t = std::regex_replace(t, std::regex(R"(\\-)"), "-");
  t = std::regex_replace(t, std::regex(R"(\\e)"), "\\");
  return t;
}

/* The part of a page text under ".SH title", up to the next section. */
std::string page_section(const std::string &text, const std::string &title)
{
  size_t b = text.find("\n.SH " + title + "\n");
  if (b == std::string::npos)
    return "";
  size_t e = text.find("\n.SH ", b + 1);
  return text.substr(b, e == std::string::npos ? e : e - b);
}

bool names_word(const std::string &text, const std::string &word)
{
  std::regex re("(^|[^A-Za-z0-9_])" + std::regex_replace(word, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") +
                "($|[^A-Za-z0-9_])");
  return std::regex_search(text, re);
}

/* The quoted words of source between the line holding `from` and the next line holding `to`. */
std::vector<std::string> quoted_in(const std::string &path, const std::string &from, const std::string &to,
                                   const std::regex &re)
{
  std::string text = read_text(path);
  size_t b = text.find(from);
  size_t e = b == std::string::npos ? b : text.find(to, b + from.size());
  std::vector<std::string> out;
  if (b == std::string::npos || e == std::string::npos)
    return out;
  std::string part = text.substr(b, e - b);
  for (std::sregex_iterator it(part.begin(), part.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(pkg_man, render_with_groff_without_warnings)
{
  std::string groff = find_tool("groff");
  ASSERT_FALSE(groff.empty()) << "groff is not on PATH (scripts/deps.sh installs groff-base)";
  for (const char *page : {"qvcp.1", "qvsd.8"}) {
    run_result r = run_cmd(groff, {"-ww", "-rCHECKSTYLE=3", "-man", "-Tutf8", "-z", g_pkg_src + "/man/" + page});
    EXPECT_EQ(0, r.status) << page;
    EXPECT_EQ("", r.err) << page;
  }
}

TEST(pkg_man, name_every_word_the_programs_accept)
{
  const std::regex braced(R"(\{"([a-z0-9_]+)\")"), quoted(R"("([a-z0-9_]+)\")"),
      name_eq(R"(name == "([a-z0-9_]+)\")"), key_eq(R"(key == "([a-z0-9_]+)\")");
  const std::string param_src = g_src + "/src/lib/libcdir/libcdir_param.cpp";
  struct group {
    const char *what;
    std::vector<std::string> words;
    const char *suffix;  /* how the page writes them */
    const char *section; /* where the page describes them */
  };
  std::vector<group> qvcp = {
      {"command-line word", quoted_in(g_src + "/src/opt/qvcp/main.cpp", "g_keys[] = {", "};", quoted), "=", "WORDS"},
      {"mode", quoted_in(param_src, "g_mode_words[] = {", "};", braced), "", "MODES"},
      {"flag", quoted_in(param_src, "g_flag_words[] = {", "};", braced), "", "FLAGS"},
      {"param key", quoted_in(param_src, "int libcdir_set_param_kv(", "\n}\n", name_eq), "=", "PARAMETERS"},
  };
  std::string page = page_text("qvcp.1");
  for (const auto &g : qvcp) {
    EXPECT_GE(g.words.size(), 4u) << "the " << g.what << "s were not found in the source";
    std::string text = page_section(page, g.section);
    EXPECT_FALSE(text.empty()) << g.section;
    for (const auto &w : g.words)
      EXPECT_TRUE(names_word(text, w + g.suffix))
          << "the " << g.section << " of qvcp.1 do not name the " << g.what << " " << w << g.suffix;
  }

  /* Words that the server is still gaining are documented when they land with it. */
  static const std::set<std::string> pending = {"allow"};
  std::vector<std::string> qvsd_words =
      quoted_in(g_src + "/src/opt/qvsd/main.cpp", "int main(", "\n}\n", key_eq);
  EXPECT_GE(qvsd_words.size(), 8u);
  std::string text = page_section(page_text("qvsd.8"), "WORDS");
  for (const auto &w : qvsd_words)
    EXPECT_TRUE(pending.count(w) || names_word(text, w + "=")) << "qvsd.8 does not name the word " << w << "=";
  for (const char *w : {"read_only=", "keep_special=", "-v"})
    EXPECT_TRUE(names_word(text, w)) << w;
}

/* The statuses of a page's EXIT STATUS section: the numbers that head its entries. */
std::set<int> page_statuses(const std::string &text)
{
  std::set<int> out;
  size_t b = text.find(".SH EXIT STATUS"), e = text.find("\n.SH ", b + 1);
  std::istringstream in(text.substr(b, e - b));
  std::string line;
  bool head = false;
  static const std::regex number("[0-9]+");
  while (std::getline(in, line)) {
    if (head)
      for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
        out.insert(std::stoi(it->str()));
    head = line == ".TP";
  }
  return out;
}

TEST(pkg_man, qvcp_exit_statuses_match_the_readme_table)
{
  std::string readme = read_text(g_src + "/README.md");
  size_t b = readme.find("## Exit status"), e = readme.find("\n## ", b + 1);
  ASSERT_NE(std::string::npos, b);
  std::string table = readme.substr(b, e - b);
  std::set<int> want;
  static const std::regex row(R"(\n\| ([0-9, ]+) \|)");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    for (const auto &n : split_words(std::regex_replace((*it)[1].str(), std::regex(","), " ")))
      want.insert(std::stoi(n));
  EXPECT_GE(want.size(), 10u);
  EXPECT_EQ(want, page_statuses(read_text(g_pkg_src + "/man/qvcp.1")));
}

TEST(pkg_man, title_lines_carry_the_programs_versions)
{
  static const struct {
    const char *page;
    const char *bin;
    const char *prog;
  } pages[] = {{"qvcp.1", QVCP_BIN, "qvcp"}, {"qvsd.8", QVSD_BIN, "qvsd"}};
  for (const auto &p : pages) {
    std::vector<std::string> v = split_words(version_of(p.bin));
    ASSERT_FALSE(v.empty()) << p.bin;
    /* qvcp prints its version alone, qvsd its name first. */
    std::string version = v[0] == p.prog && v.size() > 1 ? v[1] : v[0];
    std::string text = read_text(g_pkg_src + "/man/" + p.page);
    std::string th = text.substr(0, text.find('\n'));
    EXPECT_NE(std::string::npos, th.find(std::string("\"") + p.prog + " " + version + "\"")) << th;
  }
}

/* A scratch configuration directory holding a copy of one example, mode 0600 as qvcp writes it. */
class pkg_examples : public ::testing::Test {
protected:
  void SetUp() override { dir_ = tree_tmpdir("qv_examples"); ASSERT_FALSE(dir_.empty()); }
  void TearDown() override
  {
    unsetenv("QV_ENV_CONF_DIR");
    qv_conf_reset();
    tree_rm(dir_);
  }
  std::string copy(const char *name)
  {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(write_text(p, read_text(g_pkg_src + "/examples/" + name), 0600)) << p;
    return p;
  }
  std::string dir_;
};

TEST_F(pkg_examples, client_profiles_resolve_as_their_comments_say)
{
  copy("qv_client.ini");
  setenv("QV_ENV_CONF_DIR", dir_.c_str(), 1);
  qv_conf_reset();
  static const struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"///localhost/data", "/data"},
      {"///backup/src", "qvp://backup:change-me@backup.example:6688/src"},
      {"///office/dir?read_timeout=30", "qvps://office.example/dir?proxy=gateway&read_timeout=30"},
  };
  for (const auto &c : cases) {
    char out[4096];
    vperror err{};
    ASSERT_EQ(0, qv_url_resolve(c.text, out, sizeof out, &err)) << c.text << ": " << vperror_str(&err);
    EXPECT_STREQ(c.want, out) << c.text;
  }
  char proxy[4096];
  ASSERT_GT(qv_conf_proxy_path(proxy, sizeof proxy), 0);
  EXPECT_EQ(dir_ + "/qv_proxy.ini", proxy);
}

TEST_F(pkg_examples, proxies_load_with_decoded_passwords)
{
  std::string file = copy("qv_proxy.ini");
  static const struct {
    const char *name, *proto, *host;
    int port;
    const char *user, *pwd;
  } cases[] = {
      {"gateway", "http", "proxy.example", 3128, "qvcp", "secret"},
      {"socks", "socks5", "127.0.0.1", 1080, "", ""},
  };
  for (const auto &c : cases) {
    proxy_desc d{};
    vperror err{};
    ASSERT_EQ(0, conf_proxy_load(file.c_str(), c.name, &d, nullptr, 0, &err)) << c.name << ": " << vperror_str(&err);
    EXPECT_STREQ(c.proto, d.protocol) << c.name;
    EXPECT_STREQ(c.host, d.host) << c.name;
    EXPECT_EQ(c.port, d.port) << c.name;
    EXPECT_STREQ(c.user, d.user) << c.name;
    EXPECT_STREQ(c.pwd, d.pwd) << c.name;
  }
}

TEST_F(pkg_examples, qvcp_ini_beside_the_program_opens_the_log_file)
{
  /* The example as shipped, with only its log directory moved into the scratch directory. */
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/log");
  std::string ini = read_text(g_pkg_src + "/examples/qvcp.ini");
  std::string moved = std::regex_replace(ini, std::regex("\nfile_dir=[^ ;\n]*"), "\nfile_dir=" + dir_ + "/log");
  ASSERT_NE(ini, moved);
  ASSERT_TRUE(write_text(dir_ + "/bin/qvcp.ini", moved, 0644));
  std::error_code ec;
  fs::copy_file(QVCP_BIN, dir_ + "/bin/qvcp", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(0, chmod((dir_ + "/bin/qvcp").c_str(), 0755));

  /* QV_LOG_LEVEL has the last word over the file's level, so the start-up lines reach the log. */
  run_result r = run_cmd(dir_ + "/bin/qvcp", {"mode=statfs", "if=" + dir_},
                         {"QV_LOG_LEVEL=dbg", "QV_SH_DBG", "QV_ENV_CONF_DIR=" + dir_});
  EXPECT_EQ(0, r.status) << r.err;
  std::string log = read_text(dir_ + "/log/qvcp.log");
  EXPECT_NE(std::string::npos, log.find("cmd=[")) << log;
}

} // namespace
