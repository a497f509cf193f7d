// The console entries corvane-setup, corvane-shortcut and corvane-docs run as
// a user runs them: the built programs as processes, with their own PATH and
// package folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

// The process environment, copied into each child with overrides applied.
extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Outcome {
  // Stays -1 until the child has been waited for.
  int status = -1;
  std::string out, err;
};

// Reads until end of file or a read error, whichever comes first.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs `program` with `args`; `env` entries replace (or, when empty, remove)
// variables of this process's environment.
Outcome run_entry(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> vars;
  // Drops every variable the map names, whether it replaces it or removes it.
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) vars.push_back(k + "=" + v);
  // argv[0] is the program path itself.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  // In the child, stdout and stderr go to the pipes; if execve fails the child exits with 127.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // stderr is drained on its own thread while stdout is read here, so a child filling one pipe
  // cannot stall while the other is waited on.
  std::thread err_reader([&] { o.err = read_all(err[0]); });
  o.out = read_all(out[0]);
  err_reader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its exit code; death by a signal gives 128 plus the signal number.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

class EntriesTest : public testing::Test {
 protected:
  // Each test gets a fresh temporary root with empty bin and package folders, removed in TearDown.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-entries-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "package");
  }
  void TearDown() override { fs::remove_all(root_); }

  // An xdg-open that records each URL it is given and exits with `status`.
  void fake_opener(int status) {
    auto script = root_ / "bin" / "xdg-open";
    // The script appends its first argument to the "opened" file, then exits with the given
    // status.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened").string() << "'\nexit "
                          << status << "\n";
    // owner_all makes the script executable for the owner.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string opened() {
    std::ifstream in(root_ / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An environment with no browser opener but ours, and our package folder.
  std::map<std::string, std::string> env() const {
    // PATH holds only our bin, so the only opener found is a fake one, if any.
    return {{"PATH", (root_ / "bin").string()},
            {"CORVANE_PACKAGE_DIR", (root_ / "package").string()},
            {"CORVANE_DOCS_URL", "http://127.0.0.1:9/corvane-docs"}};
  }

  fs::path root_;
};

}  // namespace

TEST(Entries, SetupAndShortcutAreWindowsOnly) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {CORVANE_SETUP_PATH, {}, "corvane-setup only runs on Windows (it sets up OpenSSH Server).\n"},
      {CORVANE_SETUP_PATH, {"-Port", "2222", "-InstallToolkit"},
       "corvane-setup only runs on Windows (it sets up OpenSSH Server).\n"},
      {CORVANE_SHORTCUT_PATH, {}, "Shortcut creation is Windows-only.\n"},
  };
  for (const auto& c : cases) {
    auto r = run_entry(c.program, c.args);
    // Each entry exits with status 2, prints its message on stderr and nothing on stdout.
    EXPECT_EQ(r.status, 2) << c.program;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EntriesTest, DocsWithoutBrowserOrReadmePrintsTheUrl) {
  // Extra arguments are ignored; with no opener and no README the URL is printed.
  auto r = run_entry(CORVANE_DOCS_PATH, {"ignored", "--words"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Docs: http://127.0.0.1:9/corvane-docs\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EntriesTest, DocsOpenedByTheBrowser) {
  fake_opener(0);
  auto r = run_entry(CORVANE_DOCS_PATH, {}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Opened docs: http://127.0.0.1:9/corvane-docs\n");
  EXPECT_EQ(opened(), "http://127.0.0.1:9/corvane-docs\n");
}

TEST_F(EntriesTest, DocsFallBackToTheBundledReadme) {
  auto readme = (root_ / "package" / "README.md").string();
  std::ofstream(readme) << "# Corvane\n";

  // No opener at all: the README is still named.
  auto none = run_entry(CORVANE_DOCS_PATH, {}, env());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Opened bundled README: " + readme + "\n");

  // An opener that fails on the URL is asked for the README next.
  fake_opener(4);
  auto failing = run_entry(CORVANE_DOCS_PATH, {}, env());
  EXPECT_EQ(failing.status, 0);
  EXPECT_EQ(failing.out, "Opened bundled README: " + readme + "\n");
  EXPECT_EQ(opened(), "http://127.0.0.1:9/corvane-docs\nfile://" + readme + "\n");
}

TEST_F(EntriesTest, DocsFromTheBuildTreeFindTheStagedReadme) {
  // An empty CORVANE_PACKAGE_DIR removes the variable, so the entry finds the README staged in the
  // build tree.
  auto r = run_entry(CORVANE_DOCS_PATH, {}, {{"PATH", (root_ / "bin").string()}, {"CORVANE_PACKAGE_DIR", ""}});
  EXPECT_EQ(r.status, 0);
  const std::string prefix = "Opened bundled README: ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // Strips the prefix and the final newline to get the path.
  auto readme = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  EXPECT_TRUE(readme.ends_with("/share/corvane/README.md")) << readme;
  EXPECT_TRUE(fs::is_regular_file(readme)) << readme;
}
