// Connection establishment: clients, login strategies, host keys, jump hosts,
// retries with back-off, failure hints.

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <stop_token>
#include <sys/socket.h>
#include <condition_variable>
#include <thread>

#include "corvane/ssh_handler.hpp"
#include "corvane/winrm.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/connection.hpp"
#include "ssh/failures.hpp"
#include "ssh/net.hpp"

namespace corvane {

using namespace detail;

namespace {

struct SessionFree {
  void operator()(ssh_session s) const {
    if (s) ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const {
    if (k) ssh_key_free(k);
  }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A fresh client: the session plus how its host key is to be judged.
struct Client {
  SessionPtr session;
  std::string policy;  // "auto", "reject", "warn" or "ignore"
  std::string known_hosts;  // the file in use (keys accepted under "auto" go there)
};

// The options of one connect call.
struct ConnectParams {
  std::string host;
  int port = 22;
  std::optional<std::string> user;
  // Seconds. build_connect_options copies all three timeouts from the config; set_timeout applies
  // the banner and auth ones.
  double connect_timeout = 15.0;
  double auth_timeout = 20.0;
  double banner_timeout = 20.0;
  bool compress = false;
  bool allow_agent = true;
  bool look_for_keys = true;
  bool legacy = false;
  std::map<std::string, std::vector<std::string>> disabled;
  std::vector<std::string> key_files;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  int sock = -1;  // a ready socket (the jump channel's end), or -1
};

// The configured login name, or the ABSENT text when none is set, for use in log and error
// messages only.
std::string user_word(const SSHConfig& c) {
  auto u = c.auth_username();
  return u ? *u : std::string(ABSENT);
}

// Lowers the message byte by byte first, so the phrase matches in any letter case.
bool contains_no_auth_methods(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower.find("no authentication methods") != std::string::npos;
}

// Splits seconds into the whole-second and microsecond options libssh takes; for example 2.5 gives
// 2 and 500000. A zero or negative value becomes one millisecond.
void set_timeout(ssh_session s, double seconds) {
  if (seconds <= 0) seconds = 0.001;
  long whole = static_cast<long>(std::floor(seconds));
  long usec = static_cast<long>(std::llround((seconds - static_cast<double>(whole)) * 1e6));
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &whole);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Returns "type base64" for the server's key, or empty when libssh has no key. Type and
// fingerprint are filled only when pointers are given, the fingerprint as libssh's SHA256
// fingerprint text. If the base64 export fails, the text stays empty while type and fingerprint
// may still be set.
std::string server_key_text(ssh_session s, std::string* type = nullptr,
                            std::string* fingerprint = nullptr) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return {};
  KeyPtr key(raw);
  char* b64 = nullptr;
  std::string text;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) == SSH_OK) {
    text = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64;
    ssh_string_free_char(b64);
  }
  if (type) *type = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (fingerprint) {
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
      char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
      if (fp) {
        *fingerprint = fp;
        ssh_string_free_char(fp);
      }
      ssh_clean_pubkey_hash(&hash);
    }
  }
  return text;
}

// The known_hosts form of the target: the bare host on port 22, else "[h]:2222" style with
// brackets and port.
std::string host_label(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// Sized at 4 characters per 3 input bytes rounded up, plus one for the NUL that EVP_EncodeBlock
// writes. For example, 20 bytes need 28 characters plus 1; the result is then trimmed to the
// returned length.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Sized at 3 bytes per 4 characters, plus slack. A decode error (negative n) returns an empty
// string, which host_field_matches treats as no match.
std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && len > 0; ++it) --len;
  out.resize(len);
  return out;
}

// One host pattern of a known-hosts line against our label: plain, or hashed
// as "|1|salt|HMAC-SHA1(salt, label)".
bool host_field_matches(const std::string& field, const std::string& label) {
  // Walks the comma-separated patterns. The loop stops after the last pattern (one with no
  // following comma), and an empty pattern between commas is still compared.
  std::size_t start = 0;
  while (start <= field.size()) {
    std::size_t comma = field.find(',', start);
    std::string pattern = field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Hashed form: the text between "|1|" and the next '|' is the base64 salt, and the rest is the
    // base64 MAC. The label is HMAC-SHA1'd with the decoded salt and compared in base64. An empty
    // or undecodable salt never matches.
    if (pattern.rfind("|1|", 0) == 0) {
      auto bar = pattern.find('|', 3);
      if (bar != std::string::npos) {
        std::string salt = unbase64(pattern.substr(3, bar - 3));
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_len = 0;
        if (!salt.empty() &&
            HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &mac_len) &&
            base64(mac, mac_len) == pattern.substr(bar + 1))
          return true;
      }
    } else if (pattern == label) {
      return true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// The line of `path` that holds a different key for `label`: preferably one
// of the offered key's type, else any line naming the host; 0 when none.
int disagreeing_line(const std::string& path, const std::string& label, const std::string& type,
                     const std::string& key_b64) {
  // A missing or unreadable file yields no lines, so the result is 0.
  std::ifstream in(path);
  std::string line;
  int number = 0, any = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string hosts, ktype, kdata;
    // Skips blank lines, comments and lines whose first field starts with '@'. A line is compared
    // only when it has host, key-type and key-data fields and its host field matches the label.
    if (!(words >> hosts) || hosts.empty() || hosts[0] == '#' || hosts[0] == '@') continue;
    if (!(words >> ktype >> kdata) || !host_field_matches(hosts, label)) continue;
    // A line with the same key type but different data is returned at once. Otherwise the first
    // line holding any differing key is kept as the fallback. Numbering counts from 1.
    if (ktype == type && kdata != key_b64) return number;
    if (kdata != key_b64 && any == 0) any = number;
  }
  return any;
}

// Creates missing ancestors first by recursing on the part before the last slash, each with mode
// 0700. An existing path of any kind stops the recursion, and EEXIST from a concurrent creator is
// accepted.
void make_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_private_dirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw SSHConnectionError("Could not create " + dir + " for known_hosts: " + std::strerror(errno));
}

// Appends `entry` (one known-hosts line) to `path` under an exclusive lock,
// unless a concurrent connect already wrote it. The file is created 0600.
void save_known_host(const std::string& path, const std::string& entry) {
  auto slash = path.find_last_of('/');
  // Only a path with a directory part gets its directories made; a bare file name is opened
  // relative to the working directory.
  if (slash != std::string::npos && slash > 0) make_private_dirs(path.substr(0, slash));
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw SSHConnectionError("Could not write known_hosts " + path + ": " + std::strerror(errno));
  UniqueFd guard(fd);
  // Retries only on signal interruption; the lock is held until guard closes fd on return,
  // covering both the check and the append.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // pread reads by explicit offset, here the bytes collected so far, so the whole file lands in
  // text.
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  std::string line = entry;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Prefixing both sides with a newline matches only whole lines. An entry that is merely the tail
  // of a longer line does not count as present, and a match makes the call a no-op.
  if (("\n" + text).find("\n" + line) != std::string::npos) return;
  // A file lacking a final newline gets one before the entry, so the entry starts its own line.
  if (!text.empty() && text.back() != '\n') line.insert(0, "\n");
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // Short writes advance and continue, and EINTR retries. A zero result or any other error
    // throws.
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      throw SSHConnectionError("Could not write known_hosts " + path + ": " + std::strerror(errno));
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

// The connection steps; a friend of SSHHandler.
struct ConnectSteps {
  // A stop token ended the connect; becomes SSHCancelledError.
  struct Cancelled {};

  // Builds a session with libssh's ssh config processing turned off, then chooses the known_hosts
  // file. Policy "ignore" uses none; otherwise it uses the configured path passed through
  // expand_user, or the home directory's .ssh/known_hosts.
  static Client make_client(SSHHandler& h) {
    const auto& c = h.config();
    Client client{SessionPtr(ssh_new()), c.host_key_policy, {}};
    if (!client.session) throw ProtocolError("Could not create an SSH session");
    ssh_session s = client.session.get();
    bool no_config = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    if (c.host_key_policy == "ignore") return client;
    std::string path = c.known_hosts ? expand_user(*c.known_hosts) : home_dir() + "/.ssh/known_hosts";
    client.known_hosts = path;
    std::string shown = c.known_hosts ? *c.known_hosts : path;
    struct stat st {};
    // A missing file is read as /dev/null, while client.known_hosts keeps the real path for saving
    // under "auto". A warning is emitted only when the path was configured explicitly.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      // Created when a key is saved under "auto".
      if (c.known_hosts) h._emit(LogLevel::Warning, "known_hosts not found: " + *c.known_hosts);
      path = "/dev/null";
    } else if (S_ISDIR(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      // Here stat succeeded or failed with something other than ENOENT. A directory reports
      // EISDIR; otherwise the errno left by the failed check is shown, using the configured
      // spelling of the path.
      int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      throw SSHConnectionError("Could not read known_hosts " + shown + ": " + std::strerror(err));
    }
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, path.c_str());
    // The system-wide file still counts when the user's own is in use.
    if (c.known_hosts) ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    return client;
  }

  // Copies the connection settings from the config, then picks credentials in priority order.
  // passwordless forces agent and default keys on. An empty password (asked for by the
  // empty-password strategy or configured) sends only "", with agent and default keys off. A
  // non-empty password is sent, and with fast_auth and no key files the agent and default keys are
  // skipped.
  static ConnectParams build_connect_options(SSHHandler& h, bool empty_password, int sock) {
    const auto& c = h.config();
    ConnectParams p;
    p.host = c.host;
    p.port = c.port;
    p.user = c.auth_username();
    p.connect_timeout = c.connect_timeout;
    p.auth_timeout = c.auth_timeout;
    p.banner_timeout = c.banner_timeout;
    p.compress = c.compress;
    p.allow_agent = c.allow_agent;
    p.look_for_keys = c.look_for_keys;
    p.sock = sock;
    p.legacy = c.enable_legacy_algorithms;
    p.disabled = c.disabled_algorithms;
    p.key_files = c.normalized_key_files();
    // An empty passphrase is left unset, so key files are imported with no passphrase.
    if (c.key_passphrase && !c.key_passphrase->is_empty()) p.passphrase = *c.key_passphrase->reveal();
    bool configured_empty = c.password && c.password->is_empty();
    if (c.passwordless) {
      p.allow_agent = true;
      p.look_for_keys = true;
    } else if (empty_password || configured_empty) {
      p.password = std::string();
      p.look_for_keys = false;
      p.allow_agent = false;
    } else if (c.password && !c.password->is_empty()) {
      p.password = *c.password->reveal();
      if (c.fast_auth && p.key_files.empty()) {
        p.allow_agent = false;
        p.look_for_keys = false;
      }
    }
    return p;
  }

  static void apply_options(ssh_session s, const ConnectParams& p) {
    ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
    // The port is converted to unsigned int because that is the type this option is read as.
    unsigned int port = static_cast<unsigned int>(p.port);
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    if (p.user) ssh_options_set(s, SSH_OPTIONS_USER, p.user->c_str());
    const char* compression = p.compress ? "yes" : "no";
    ssh_options_set(s, SSH_OPTIONS_COMPRESSION, compression);
    int nodelay = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);

    // This connection's own lists: nothing process-wide, so one handler's
    // legacy choice never reaches another's connections.
    AlgorithmLists lists = without(algorithms_for(p.legacy), p.disabled);
    // A list libssh refuses would leave its defaults in place, undoing
    // disabled_algorithms: that is an error, never a silent fallback.
    auto set_list = [&](ssh_options_e option, const char* what, const std::vector<std::string>& names) {
      // Every list set here is built per call from algorithms_for and without. A refusal from
      // ssh_options_set throws, naming the list or "none left" when every name was disabled.
      std::string text = join(names);
      if (ssh_options_set(s, option, text.c_str()) != 0)
        throw SSHConnectionError("Could not set the " + std::string(what) + " algorithms (" +
                                 (text.empty() ? std::string("none left") : text) +
                                 "): " + session_error(s));
    };
    set_list(SSH_OPTIONS_KEY_EXCHANGE, "key-exchange", lists.kex);
    set_list(SSH_OPTIONS_CIPHERS_C_S, "cipher", lists.ciphers);
    set_list(SSH_OPTIONS_CIPHERS_S_C, "cipher", lists.ciphers);
    set_list(SSH_OPTIONS_HMAC_C_S, "MAC", lists.macs);
    set_list(SSH_OPTIONS_HMAC_S_C, "MAC", lists.macs);
    // Left to libssh when unchanged: it then prefers the key types already
    // in known_hosts, as OpenSSH does.
    const AlgorithmLists& defaults = default_algorithms();
    if (lists.hostkeys != defaults.hostkeys) set_list(SSH_OPTIONS_HOSTKEYS, "host-key", lists.hostkeys);
    // A "pubkeys" entry in disabled removes those names from the default host-key list to form the
    // accepted public-key types. Without such an entry, libssh keeps its own setting.
    auto pub = p.disabled.find("pubkeys");
    if (pub != p.disabled.end()) {
      std::vector<std::string> accepted = defaults.hostkeys;
      std::erase_if(accepted, [&](const std::string& n) {
        return std::find(pub->second.begin(), pub->second.end(), n) != pub->second.end();
      });
      set_list(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "public-key", accepted);
    }
    // p.sock is the descriptor chosen in connect_client, so libssh uses that connected socket
    // instead of dialing itself.
    ssh_options_set(s, SSH_OPTIONS_FD, &p.sock);
  }

  // Checks the server key against the file chosen in make_client. A known key passes. A changed
  // key, or a key of another type, throws regardless of policy and names the disagreeing line. An
  // unknown host then follows the policy: "reject" throws, "warn" logs and continues, and any
  // other value saves the entry and logs.
  static void verify_host_key(SSHHandler& h, Client& client) {
    if (client.policy == "ignore") return;
    ssh_session s = client.session.get();
    const auto& c = h.config();
    std::string type, fingerprint;
    std::string key = server_key_text(s, &type, &fingerprint);
    std::string label = host_label(c.host, c.port);
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        return;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER: {
        // Not a passing fault: no retry, straight to the caller.
        std::string b64 = key.substr(key.find(' ') + 1);
        int line = disagreeing_line(client.known_hosts, label, type, b64);
        throw SSHConnectionError("Could not connect to " + c.host + ":" + std::to_string(c.port) +
                                 ": Host key for server '" + label + "' does not match: got " + type +
                                 " key " + fingerprint + ", but " + client.known_hosts +
                                 (line > 0 ? " line " + std::to_string(line) : std::string()) +
                                 " holds a different key.");
      }
      case SSH_KNOWN_HOSTS_ERROR:
        throw ProtocolError("Could not check the host key: " + session_error(s));
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        break;
    }
    if (client.policy == "reject")
      throw ProtocolError("Server '" + label + "' not found in known_hosts");
    if (client.policy == "warn") {
      h._emit(LogLevel::Warning, "Unknown " + type + " host key for " + label + ": " + fingerprint);
      return;
    }
    // Only the unknown-host path under a saving policy reaches here: libssh formats the entry, and
    // save_known_host appends it unless an identical line already exists.
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK || !entry)
      throw ProtocolError("Could not export the host key of " + label + ": " + session_error(s));
    std::string line(entry);
    ssh_string_free_char(entry);
    save_known_host(client.known_hosts, line);
    h._emit(LogLevel::Warning, "Permanently added '" + label + "' (" + type + ") " + fingerprint +
                                   " to the list of known hosts (" + client.known_hosts + ").");
  }

  // One publickey attempt; true when logged in.
  static bool try_key(ssh_session s, ssh_key key, bool& partial) {
    // A partial success returns false but records that the server wants more methods, which
    // changes the final AuthRejected message.
    int rc = ssh_userauth_publickey(s, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc == SSH_AUTH_ERROR) throw ProtocolError(session_error(s));
    if (rc == SSH_AUTH_PARTIAL) partial = true;
    return false;
  }

  // When methods is 0, plain password is still tried. Keyboard-interactive is tried only when the
  // server listed it, after a denied or unlisted password attempt.
  static bool try_password(ssh_session s, const std::string& password, int methods) {
    if (methods == 0 || (methods & SSH_AUTH_METHOD_PASSWORD)) {
      int rc = ssh_userauth_password(s, nullptr, password.c_str());
      if (rc == SSH_AUTH_SUCCESS) return true;
      if (rc == SSH_AUTH_ERROR) throw ProtocolError(session_error(s));
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
      // Servers that only do keyboard-interactive get the password as the
      // answer to each prompt.
      int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      // At most 8 extra rounds, with every prompt of every round answered with the same password.
      // A server still asking after that falls through to false.
      for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 8; ++rounds) {
        int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str());
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      if (rc == SSH_AUTH_SUCCESS) return true;
      if (rc == SSH_AUTH_ERROR) throw ProtocolError(session_error(s));
    }
    return false;
  }

  // Offers what the options allow. Throws AuthRejected when everything offered
  // was refused, ProtocolError("No authentication methods available") when
  // there was nothing to offer.
  static void authenticate(SSHHandler& h, ssh_session s, const ConnectParams& p) {
    // The none attempt may log in directly, and it also lets ssh_userauth_list report the server's
    // methods.
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) throw ProtocolError(session_error(s));
    int methods = ssh_userauth_list(s, nullptr);
    bool offered = false, partial = false;
    const char* pass = p.passphrase ? p.passphrase->c_str() : nullptr;

    // Offer order: configured key files, agent, default key files, password. The first success
    // returns, and a libssh error at any step throws ProtocolError.
    for (const auto& path : p.key_files) {
      ssh_key raw = nullptr;
      // An unloadable configured file is logged and skipped and does not count as offered.
      if (ssh_pki_import_privkey_file(path.c_str(), pass, nullptr, nullptr, &raw) != SSH_OK) {
        h._emit(LogLevel::Warning, "Could not load key file " + path + ".");
        continue;
      }
      KeyPtr key(raw);
      offered = true;
      if (try_key(s, key.get(), partial)) return;
    }
    // The agent counts as offered only when SSH_AUTH_SOCK is set, whatever the outcome.
    if (p.allow_agent && ::getenv("SSH_AUTH_SOCK")) {
      offered = true;
      rc = ssh_userauth_agent(s, nullptr);
      if (rc == SSH_AUTH_SUCCESS) return;
      if (rc == SSH_AUTH_ERROR) throw ProtocolError(session_error(s));
    }
    if (p.look_for_keys) {
      // Default keys that are missing or fail to import are skipped silently, unlike configured
      // files.
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        std::string path = home_dir() + "/.ssh/" + name;
        if (::access(path.c_str(), R_OK) != 0) continue;
        ssh_key raw = nullptr;
        if (ssh_pki_import_privkey_file(path.c_str(), pass, nullptr, nullptr, &raw) != SSH_OK)
          continue;
        KeyPtr key(raw);
        offered = true;
        if (try_key(s, key.get(), partial)) return;
      }
    }
    if (p.password) {
      offered = true;
      if (try_password(s, *p.password, methods)) return;
    }
    if (!offered) throw ProtocolError("No authentication methods available");
    throw AuthRejected(partial ? "Authentication failed (further methods required)."
                               : "Authentication failed.");
  }

  // Connects one client; returns the live connection. The socket (ours or
  // the jump bridge's end) belongs to the transport from then on, and is
  // closed here on every failure.
  static std::shared_ptr<Connection> connect_client(SSHHandler& h, Client& client,
                                                    const ConnectParams& p,
                                                    std::unique_ptr<ChannelBridge> bridge,
                                                    const std::stop_token& stop) {
    ssh_session s = client.session.get();
    // Uses the given socket, or dials with tcp_connect. fd owns it, so every throw before the
    // release below closes it.
    UniqueFd fd(p.sock >= 0 ? p.sock : tcp_connect(p.host, p.port, p.connect_timeout, stop));
    if (stop.stop_requested()) throw Cancelled();
    // The copy carries the descriptor actually in use into apply_options, while p stays as the
    // caller built it.
    ConnectParams with_fd = p;
    with_fd.sock = fd.get();
    apply_options(s, with_fd);
    {
      // libssh's banner and login waits block: a stop shuts the socket down
      // under them, so they fail at once.
      std::stop_callback cancel(stop, [raw = fd.get()] { ::shutdown(raw, SHUT_RDWR); });
      // After a stop, any failure below is reported as Cancelled instead of the libssh error the
      // shutdown caused.
      auto check = [&] {
        if (stop.stop_requested()) throw Cancelled();
      };
      set_timeout(s, p.banner_timeout);
      if (ssh_connect(s) != SSH_OK) {
        check();
        throw ProtocolError(session_error(s));
      }
      // Runs after ssh_connect, so the server key is available, and before any credentials are
      // sent.
      verify_host_key(h, client);
      set_timeout(s, p.auth_timeout);
      try {
        authenticate(h, s, p);
      } catch (...) {
        check();
        throw;
      }
      // A stop that arrives after a successful login still cancels, and fd then closes the socket.
      check();
    }
    auto conn = std::make_shared<Connection>();
    std::shared_ptr<const std::atomic<std::uint64_t>> fed = bridge ? bridge->fed() : nullptr;
    // Ownership moves here: the session and fd are released into the Transport, which also gets
    // the bridge's fed counter when tunnelling. The bridge itself is kept on the Connection.
    conn->transport = std::make_shared<Transport>(client.session.release(), fd.release(), std::move(fed));
    conn->bridge = std::move(bridge);
    return conn;
  }

  // A direct-tcpip channel through the jump host, bridged to a socket the
  // inner session can use.
  static std::pair<int, std::unique_ptr<ChannelBridge>> jump_socket(Channel ch) {
    // ours goes to the bridge, which copies between it and the channel; theirs becomes the inner
    // session's socket.
    auto [ours, theirs] = ChannelBridge::socket_pair();
    auto bridge = std::make_unique<ChannelBridge>(std::move(ch), ours);
    return {theirs, std::move(bridge)};
  }

  static Channel jump_channel(SSHHandler& h, SSHHandler& jump) {
    const auto& c = h.config();
    auto t = jump._current_transport();
    if (!t) throw ProtocolError("jump host connection is not active");
    try {
      return open_direct_tcpip(t, c.host, c.port, "127.0.0.1", 0, Deadline::in(c.connect_timeout));
    } catch (const WaitTimeout&) {
      throw SocketError("timed out", true);
    } catch (const ConnectionLost& e) {
      throw ProtocolError(e.what());
    }
  }

  static std::unique_ptr<SSHHandler> connect_jump(SSHHandler& h, const std::stop_token& stop) {
    const auto& c = h.config();
    auto jump = std::make_unique<SSHHandler>(
        c.jump_host, HandlerOptions{.log_callback = h.log_callback_, .logger = h.log_, .safe = false});
    jump->_connect_with_retries(stop);
    h._emit(LogLevel::Info, "Tunnelling through jump host " + c.jump_host->host + ".");
    return jump;
  }

  // Tries "primary", then "empty-password" when allow_empty_password is set and passwordless is
  // not. Each try gets a fresh client, and a fresh channel when jumping. AuthRejected and "no
  // authentication methods" errors are remembered and move on to the next strategy; any other
  // error propagates at once.
  static std::shared_ptr<Connection> attempt_strategies(SSHHandler& h, SSHHandler* jump,
                                                        const std::stop_token& stop) {
    const auto& c = h.config();
    std::vector<std::string> strategies{"primary"};
    if (c.allow_empty_password && !c.passwordless) strategies.push_back("empty-password");
    std::exception_ptr remembered;
    std::string remembered_message;
    std::string user = user_word(c);

    for (const auto& strategy : strategies) {
      Client client = make_client(h);
      std::unique_ptr<ChannelBridge> bridge;
      int sock = -1;
      if (jump) {
        // Each strategy gets its own channel: a failed login closes the old one.
        auto [fd, b] = jump_socket(jump_channel(h, *jump));
        sock = fd;
        bridge = std::move(b);
      }
      ConnectParams params = build_connect_options(h, strategy == "empty-password", sock);
      h._emit(LogLevel::Debug, "Auth attempt (" + strategy + ") as " + user + "\u2026");
      try {
        auto conn = connect_client(h, client, params, std::move(bridge), stop);
        h._emit(LogLevel::Info, "Connected to " + user + "@" + c.host + ":" +
                                    std::to_string(c.port) + " (" + strategy + ").");
        return conn;
      } catch (const AuthRejected& e) {
        remembered = std::current_exception();
        remembered_message = e.what();
        h._emit(LogLevel::Debug, "Auth strategy '" + strategy + "' rejected.");
      } catch (const ProtocolError& e) {
        if (!contains_no_auth_methods(e.what())) throw;
        remembered = std::current_exception();
        remembered_message = e.what();
        h._emit(LogLevel::Debug, "Auth strategy '" + strategy + "': " + e.what());
      }
    }
    // Only the last remembered failure decides. A "no methods" failure gets advice on which
    // credential to supply, and either way the remembered exception is attached.
    if (contains_no_auth_methods(remembered_message)) {
      throw SSHAuthenticationError(
          "No usable credentials for " + user + "@" + c.host +
              ". Provide one of: password=..., key_filename=..., passwordless=True (use your SSH "
              "key/agent), or password='' for a blank-password account (the server must allow "
              "PermitEmptyPasswords).",
          remembered);
    }
    throw SSHAuthenticationError(
        "All authentication strategies failed for " + user + "@" + c.host + ": " + remembered_message,
        remembered);
  }

  // Probes the SSH port (for at most 3 s) and then RDP, to add a diagnosis to the final error. It
  // returns empty when SSH answers or a stop was requested.
  static std::string connection_hint(SSHHandler& h, const std::stop_token& stop) {
    const auto& c = h.config();
    if (port_open(c.host, c.port, std::min(c.connect_timeout, 3.0), stop)) return "";
    if (stop.stop_requested()) return "";
    std::string port = std::to_string(c.port);
    if (port_open(c.host, 3389, 2.0, stop)) {
      return " Port " + port + " is closed but RDP (3389) is open - '" + c.host +
             "' is up but has no SSH server listening. Enable OpenSSH Server on it (PowerShell: "
             "Add-WindowsCapability -Online -Name OpenSSH.Server~~~~0.0.1.0; Start-Service sshd), "
             "set a different port= if sshd runs elsewhere, or run your script directly on that "
             "machine.";
    }
    return " Neither SSH (" + port + ") nor RDP (3389) is reachable on '" + c.host +
           "' - check the IP address, firewall/VPN, and that you're on a network that can route "
           "to it.";
  }

  static void winrm_fallback(SSHHandler& h) {
    const auto& c = h.config();
    h._emit(LogLevel::Warning, "SSH unreachable but WinRM (" + std::to_string(c.winrm_port) +
                                   ") is open; attempting to enable sshd via WinRM\u2026");
    enable_openssh_via_winrm(
        c.host, c.username.value_or(""), c.password.value_or(Secret(std::string())),
        WinRMOptions{.domain = c.domain,
                     .winrm_port = c.winrm_port,
                     .use_ssl = c.winrm_use_ssl,
                     .transport = c.winrm_transport,
                     .ca_file = c.winrm_ca_file,
                     .ssh_port = c.port,
                     .log = [&h](const std::string& line) { h._emit(LogLevel::Info, line); }});
    // Probes up to 10 times, 2 s each with 1 s pauses, for sshd to start listening. It returns
    // either way, and the caller simply connects again.
    for (int i = 0; i < 10; ++i) {
      if (SSHHandler::_port_open(c.host, c.port, 2.0)) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
};

std::shared_ptr<detail::Connection> SSHHandler::_make_connection(const std::stop_token& stop) {
  const auto& c = *config_;
  std::string where = c.host + ":" + std::to_string(c.port);
  auto cancelled = [&] { return SSHCancelledError("Connect to " + where + " cancelled."); };
  // Retries the whole connect (jump, then strategies) max(1, max_retries) times. Only SocketError
  // and ProtocolError are retried; cancellation, authentication errors and other SSHError go
  // straight out, becoming SSHCancelledError once stop was requested.
  int attempts = std::max(1, c.max_retries);
  double pause = c.retry_backoff;
  std::exception_ptr last;
  bool last_was_timeout = false;
  std::string last_message;
  std::mutex sleep_mu;
  std::condition_variable_any sleeper;

  for (int n = 1; n <= attempts; ++n) {
    try {
      std::unique_ptr<SSHHandler> jump;
      if (c.jump_host) jump = ConnectSteps::connect_jump(*this, stop);
      auto conn = ConnectSteps::attempt_strategies(*this, jump.get(), stop);
      conn->jump = std::move(jump);
      if (c.keepalive_interval > 0) conn->transport->set_keepalive(c.keepalive_interval);
      return conn;
    } catch (const SSHCancelledError&) {
      throw;
    } catch (const ConnectSteps::Cancelled&) {
      throw cancelled();
    } catch (const SSHAuthenticationError&) {
      if (stop.stop_requested()) throw cancelled();
      throw;
    } catch (const SocketError& e) {
      if (stop.stop_requested()) throw cancelled();
      last = std::current_exception();
      last_message = e.what();
      last_was_timeout = e.timeout();
      if (e.timeout())
        _emit(LogLevel::Warning, "Connect timeout (attempt " + std::to_string(n) + "/" +
                                     std::to_string(c.max_retries) + ").");
      else
        _emit(LogLevel::Warning, "Connect error (attempt " + std::to_string(n) + "/" +
                                     std::to_string(c.max_retries) + "): " + e.what());
    } catch (const ProtocolError& e) {
      if (stop.stop_requested()) throw cancelled();
      last = std::current_exception();
      last_message = e.what();
      last_was_timeout = false;
      _emit(LogLevel::Warning, "Connect error (attempt " + std::to_string(n) + "/" +
                                   std::to_string(c.max_retries) + "): " + e.what());
    } catch (const SSHError&) {
      if (stop.stop_requested()) throw cancelled();
      throw;
    }
    // The predicate is always false, so the wait ends only on timeout or stop. The pause grows
    // geometrically: with retry_backoff 2 the waits are 2, 4, 8 s. No wait follows the final
    // attempt.
    if (n < c.max_retries && pause > 0) {
      std::unique_lock lk(sleep_mu);
      sleeper.wait_for(lk, stop, std::chrono::duration<double>(pause), [] { return false; });
      if (stop.stop_requested()) throw cancelled();
    }
    if (n < c.max_retries) pause *= c.retry_backoff;
  }

  // bootstrap_attempted_ is read and set under state_mu_ and set before the bootstrap runs, so the
  // recursive call below cannot bootstrap again.
  bool try_bootstrap = false;
  if (c.auto_bootstrap_via_winrm) {
    std::lock_guard g(state_mu_);
    try_bootstrap = !bootstrap_attempted_;
  }
  if (try_bootstrap && !port_open(c.host, c.port, 3.0, stop) &&
      port_open(c.host, c.winrm_port, 3.0, stop)) {
    {
      std::lock_guard g(state_mu_);
      bootstrap_attempted_ = true;
    }
    ConnectSteps::winrm_fallback(*this);
    // Restarts the full retry loop now that sshd may be listening.
    return _make_connection(stop);
  }
  if (stop.stop_requested()) throw cancelled();

  std::string hint = c.diagnose_on_failure ? ConnectSteps::connection_hint(*this, stop) : "";
  if (stop.stop_requested()) throw cancelled();
  // The last attempt's exception is attached as the cause; a timeout as the last failure gives
  // SSHTimeoutError, anything else SSHConnectionError.
  if (last_was_timeout) throw SSHTimeoutError("Timed out connecting to " + where + "." + hint, last);
  throw SSHConnectionError("Could not connect to " + where + ": " + last_message + "." + hint, last);
}

}  // namespace corvane
