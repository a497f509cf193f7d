// SSHPool against the fleet of loopback sshd addresses (scripts/servers/fleet.sh).
// Each test takes addresses of its own (offsets 0-32; the CLI tests use
// 33-82) so that tests running side by side never share a host.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "helpers.hpp"

using namespace corvane_test;
namespace fs = std::filesystem;

namespace {

// Logins the fleet's sshd logged for `host` so far.
int logins_to(const std::string& host) {
  // The log is reread from its start on every call, so the count covers every test that used the
  // fleet so far; callers compare a count with a baseline taken earlier rather than expecting an
  // absolute number.
  std::ifstream in(env().get("FLEET_LOG"));
  std::string needle = " on " + host + " port ", line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind("Connection from ", 0) == 0 && line.find(needle) != std::string::npos) ++n;
  return n;
}

// The server address a command saw: the third word of $SSH_CONNECTION.
std::string server_address(const corvane::CommandResult& r) {
  std::istringstream words(r.stdout_text);
  std::string client, client_port, server;
  words >> client >> client_port >> server;
  return server;
}

}  // namespace

TEST(Pool, FailingHostsGetTheirConnectEntryWhileTheOthersRun) {
  auto configs = fleet_configs(0, 5);
  auto unreachable = fleet_config("127.0.0.250");  // nothing listens there
  auto wrong_password = fleet_config(fleet_host(6));
  wrong_password.username = env().get("SSH_PW_USER");
  wrong_password.key_filename = corvane::KeyFiles();
  wrong_password.password = "not-" + pw_pass();
  wrong_password.allow_empty_password = false;
  // The unreachable target sits in the middle of the list, so the hosts after it must still get
  // their results.
  configs.insert(configs.begin() + 2, unreachable);
  configs.push_back(wrong_password);

  LogCapture log;
  // Seven targets share four workers, so some workers take a second target after one of the
  // failures.
  corvane::SSHPool pool(configs, {.max_workers = 4, .log_callback = log.callback(), .quiet = true});
  auto results = pool.run("echo $SSH_CONNECTION");

  // There is one entry for each target, failures included: five working hosts plus the two failing
  // ones, each keyed by its address.
  ASSERT_EQ(results.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    const auto& r = results.at(fleet_host(i));
    ASSERT_TRUE(r) << r.str();
    EXPECT_EQ(r.action, "run");
    // The address sshd reports must equal the key, so a result filed under the wrong host fails
    // here.
    EXPECT_EQ(server_address(*r.value), fleet_host(i));  // ran on that very host
    EXPECT_EQ(r.value->host, fleet_host(i));
  }
  struct Failing {
    std::string host;
    std::string kind;
  };
  for (const auto& f : {Failing{"127.0.0.250", "SSHConnectionError"},
                        Failing{fleet_host(6), "SSHAuthenticationError"}}) {
    const auto& r = results.at(f.host);
    EXPECT_FALSE(r);
    // Action "connect" marks a failure before any command ran, which is why there is no value.
    EXPECT_EQ(r.action, "connect");
    EXPECT_FALSE(r.value);
    EXPECT_EQ(corvane::error_kind(r.error), f.kind) << r.error_message();
    EXPECT_TRUE(log.has("[ERROR] connect failed: " + r.error_message()));
  }
  EXPECT_FALSE(results.all_ok());
  // The wrong password never reaches the log.
  EXPECT_EQ(log.joined().find("not-" + pw_pass()), std::string::npos);
}

TEST(Pool, WorkersBoundHowManyHostsRunAtOnce) {
  // Start and end of each command, from its completion time and duration.
  auto intervals = [](const corvane::PoolResults<corvane::CommandResult>& results) {
    std::vector<std::pair<double, double>> out;
    for (const auto& [host, r] : results) {
      EXPECT_TRUE(r) << host << ": " << r.str();
      if (r) out.emplace_back(r->started_at - r->duration, r->started_at);
    }
    return out;
  };
  // For every span start, this counts the spans that cover it as half-open [start, end). The
  // largest overlap always begins at some span's start. For (0,1), (0.5,1.5), (1,2) it gives 2: at
  // 1 the first span has already ended.
  auto most_at_once = [](const std::vector<std::pair<double, double>>& spans) {
    int most = 0;
    for (const auto& s : spans) {
      int here = 0;
      for (const auto& t : spans)
        if (t.first <= s.first && s.first < t.second) ++here;
      most = std::max(most, here);
    }
    return most;
  };

  auto configs = fleet_configs(7, 5);
  {
    corvane::SSHPool pool(configs, {.max_workers = 1, .quiet = true});
    auto results = pool.run("sleep 0.2");
    std::vector<std::string> expected;
    for (const auto& c : configs) expected.push_back(c.host);
    // With a single worker, results come back in configuration order.
    EXPECT_EQ(results.hosts(), expected);  // one after another, in configuration order
    EXPECT_EQ(most_at_once(intervals(results)), 1);
  }
  {
    corvane::SSHPool pool(configs, {.max_workers = 3, .quiet = true});
    auto scope = pool.scoped();
    // A 0.6 s sleep on five hosts gives three workers time to overlap.
    auto spans = intervals(pool.run("sleep 0.6"));
    EXPECT_EQ(spans.size(), 5u);
    int most = most_at_once(spans);
    EXPECT_LE(most, 3);
    // The lower bound proves the runs really were concurrent, and not just capped.
    EXPECT_GE(most, 2);
  }
  // A pool with zero workers is refused at construction.
  EXPECT_THROW(corvane::SSHPool(configs, {.max_workers = 0}), std::invalid_argument);
}

TEST(Pool, SecondRunReusesLiveConnections) {
  auto configs = fleet_configs(12, 4);
  corvane::SSHPool pool(configs, {.quiet = true});
  std::map<std::string, int> before;
  // The baseline is taken first because the fleet log accumulates across runs.
  for (const auto& c : configs) before[c.host] = logins_to(c.host);

  EXPECT_TRUE(pool.run("true").all_ok());
  // The first run logs in exactly once per host.
  for (const auto& c : configs) EXPECT_EQ(logins_to(c.host), before[c.host] + 1) << c.host;
  EXPECT_TRUE(pool.run("true").all_ok());
  // An unchanged count shows that the second run reused the open connections.
  for (const auto& c : configs) EXPECT_EQ(logins_to(c.host), before[c.host] + 1) << c.host;

  pool.close();
  for (const auto& c : configs) EXPECT_FALSE(pool.handler(c.host).is_connected());
  EXPECT_TRUE(pool.run("true").all_ok());  // closed handlers log in again
  for (const auto& c : configs) EXPECT_EQ(logins_to(c.host), before[c.host] + 2) << c.host;

  {
    auto scope = pool.scoped();  // connects afresh, closes at the end
    for (const auto& c : configs) EXPECT_TRUE(pool.handler(c.host).is_connected());
  }
  for (const auto& c : configs) EXPECT_FALSE(pool.handler(c.host).is_connected());
}

TEST(Pool, RepeatedHostsAndEmptyPools) {
  // The later configuration for a target replaces the earlier one, which could not log in.
  auto bad = fleet_config(fleet_host(16));
  bad.key_filename = corvane::KeyFiles();
  bad.password = "wrong";
  bad.allow_empty_password = false;
  auto other = fleet_config(fleet_host(17));
  corvane::SSHPool pool({bad, other, fleet_config(fleet_host(16))}, {.quiet = true});
  // The repeated host keeps the position of its first occurrence and is listed only once.
  EXPECT_EQ(pool.hosts(), (std::vector<std::string>{fleet_host(16), fleet_host(17)}));
  auto results = pool.run("whoami");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.all_ok()) << results.str();
  // Key-user output shows that the later, working configuration replaced the failing one.
  EXPECT_EQ(results.at(fleet_host(16))->text(), env().get("SSH_KEY_USER"));
  // at() throws std::out_of_range for a name that is not in the results.
  EXPECT_THROW(results.at("127.0.0.99x"), std::out_of_range);

  // With no targets, every operation returns empty results, which print as "{}".
  corvane::SSHPool empty(std::vector<corvane::SSHConfig>{});
  EXPECT_TRUE(empty.connect().empty());
  EXPECT_TRUE(empty.run("true").empty());
  EXPECT_TRUE(empty.push("/etc/hostname", "/tmp/x").empty());
  EXPECT_TRUE(empty.pull("/etc/hostname", "x").empty());
  EXPECT_EQ(empty.run("true").str(), "{}");
}

TEST(Pool, TwoPortsOrTwoAccountsOfOneHostAreTwoTargets) {
  auto main = pw_config();
  main.host_key_policy = "ignore";
  auto dropbear = pw_config(env().port("DROPBEAR_PORT"));
  dropbear.host_key_policy = "ignore";
  auto as_key_user = key_config("SSH_KEY_ED25519");
  as_key_user.host_key_policy = "ignore";
  std::string host = env().get("SSH_HOST");
  std::string main_port = env().get("SSH_PORT"), db_port = env().get("DROPBEAR_PORT");

  // The two password targets and the key target share one address. The first two differ only by
  // port, the first and third only by account.
  corvane::SSHPool pool({main, dropbear, as_key_user, fleet_config(fleet_host(18))}, {.quiet = true});
  std::string main_name = env().get("SSH_PW_USER") + "@" + host + ":" + main_port;
  std::string key_name = env().get("SSH_KEY_USER") + "@" + host + ":" + main_port;
  // The Dropbear target differs by port alone and is named host:port without a user.
  std::string db_name = host + ":" + db_port;
  // A host that is alone in the pool keeps its bare name.
  EXPECT_EQ(pool.hosts(), (std::vector<std::string>{main_name, db_name, key_name, fleet_host(18)}));
  auto results = pool.run("echo $SSH_CONNECTION; whoami");
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results.all_ok()) << results.str();
  // The fourth word of $SSH_CONNECTION is the server port the session reached.
  auto port_of = [&](const std::string& name) {
    std::istringstream words(results.at(name)->stdout_text);
    std::string a, b, c, port;
    words >> a >> b >> c >> port;
    return port;
  };
  EXPECT_EQ(port_of(main_name), main_port);
  EXPECT_EQ(port_of(key_name), main_port);
  EXPECT_EQ(port_of(db_name), db_port);
  EXPECT_NE(results.at(key_name)->stdout_text.find(env().get("SSH_KEY_USER")), std::string::npos);
  EXPECT_NE(results.at(main_name)->stdout_text.find(env().get("SSH_PW_USER")), std::string::npos);
  // handler() returns the same object on each call for a given name.
  EXPECT_EQ(&pool.handler(db_name), &pool.handler(db_name));
  // The bare address names none of the qualified targets.
  EXPECT_THROW(pool.handler(host), std::out_of_range);
}

TEST(Pool, PushAndPullOneFilePerHost) {
  auto configs = fleet_configs(18, 3);
  corvane::SSHPool pool(configs, {.quiet = true});
  // The pid in the name keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("corvane-pool-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string payload(200000, 'p');
  { std::ofstream(dir / "up.bin", std::ios::binary) << payload; }

  // Bad templates are refused before anything connects.
  for (const std::string bad : {"{hostname}.bin", "x}.bin", "{.bin", "same.bin", "{{host}}.bin"})
    EXPECT_THROW(pool.pull("/etc/hostname", (dir / bad).string()), std::invalid_argument) << bad;
  // No handler is connected, so template checks run before any connection is made.
  for (const auto& c : configs) EXPECT_FALSE(pool.handler(c.host).is_connected());

  // Each push lands on its host's own path, picked by the host's address.
  auto pushed = pool.fan_out<corvane::TransferResult>("push", [&](corvane::SSHHandler& h) {
    // Building the remote path from the handler's own host gives each host a distinct file.
    return h.push((dir / "up.bin").string(), "/tmp/corvane-pool-" + std::to_string(::getpid()) +
                                                 "-" + h.config().host + ".bin");
  });
  ASSERT_TRUE(pushed.all_ok()) << pushed.str();

  std::string remote = "/tmp/corvane-pool-" + std::to_string(::getpid()) + "-{host}.bin";
  for (const auto& c : configs) {
    // Each pulled file must carry the full 200000-byte payload.
    auto r = pool.handler(c.host).pull(corvane::expand_host_template(remote, c.host),
                                       (dir / "check.bin").string());
    ASSERT_TRUE(r) << r.str();
    EXPECT_EQ(r->size_bytes, static_cast<std::int64_t>(payload.size()));
  }
  // "{{x}}" expands to a literal "{x}", and the "sub" directory is created by the pull.
  auto pulled = pool.pull("/etc/hostname", (dir / "sub" / "{{x}}-{host}.txt").string());
  ASSERT_EQ(pulled.size(), 3u);
  EXPECT_TRUE(pulled.all_ok()) << pulled.str();
  for (const auto& c : configs) {
    fs::path file = dir / "sub" / ("{x}-" + c.host + ".txt");
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(pulled.at(c.host)->dest, file.string());
  }
  // The glob removes every file this process pushed across all three hosts.
  pool.run("rm -f /tmp/corvane-pool-" + std::to_string(::getpid()) + "-*.bin");
  fs::remove_all(dir);
}

TEST(Pool, HostTemplates) {
  struct Case {
    std::string tmpl;
    std::string expected;  // empty: invalid
  };
  // Doubled braces stand for literal braces. An unknown name, an unclosed "{", an empty "{}" or a
  // lone "}" is invalid; in "{host}}" the trailing "}" is unmatched.
  for (const auto& c : std::vector<Case>{{"{host}", "h1"},
                                         {"logs/{host}/{host}.log", "logs/h1/h1.log"},
                                         {"{{host}}-{host}", "{host}-h1"},
                                         {"a}}b{{c", "a}b{c"},
                                         {"plain", "plain"},
                                         {"{Host}", ""},
                                         {"{host", ""},
                                         {"{}", ""},
                                         {"}", ""},
                                         {"{host}}", ""}}) {
    // An empty expected value marks a case that must throw.
    if (c.expected.empty()) {
      EXPECT_THROW(corvane::expand_host_template(c.tmpl, "h1"), std::invalid_argument) << c.tmpl;
    } else {
      EXPECT_EQ(corvane::expand_host_template(c.tmpl, "h1"), c.expected) << c.tmpl;
    }
  }
}

// Run under ThreadSanitizer: many handlers emit through one callback at once.
TEST(Pool, SharedLogCallbackGetsWholeLinesFromAllWorkers) {
  // Twelve hosts on six workers means several handlers log at the same moment.
  auto configs = fleet_configs(21, 12);
  LogCapture log;
  corvane::SSHPool pool(configs, {.max_workers = 6, .log_callback = log.callback(), .quiet = true});
  for (int round = 0; round < 3; ++round) {
    auto results = pool.run("echo round-" + std::to_string(round));
    ASSERT_TRUE(results.all_ok()) << results.str();
  }
  // Closing first puts the disconnect lines into the log before it is checked.
  pool.close();
  // A line split or merged by concurrent writes would fail this whole-line match.
  std::regex whole(R"(\[(DEBUG|INFO|WARNING|ERROR)\] [^\n]+)");
  std::map<std::string, int> per_line;
  for (const auto& line : log.lines()) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++per_line[line];
  }
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(per_line["[INFO] $ echo round-" + std::to_string(round)], 12);
  // Each host disconnects exactly once, at close.
  for (const auto& c : configs) EXPECT_EQ(per_line["[INFO] Disconnected from " + c.host + "."], 1);
}
