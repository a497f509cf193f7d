// The handler's forwards, key install and WinRM bootstrap.

#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/ssh_handler.hpp"
#include "quoting.hpp"
#include "ssh/connection.hpp"

namespace corvane {

OperationResult<LocalForward> SSHHandler::forward_local(const std::string& remote_host,
                                                        int remote_port, LocalForwardOptions o) {
  return _guard("forward_local", o.safe, [&] {
    // The forward is built on the live transport, which may reconnect first; its listening address
    // is fixed once the constructor returns.
    LocalForward f(_live_transport(), remote_host, remote_port, o.local_port, o.local_host);
    // The bound address comes from f, so a requested local port 0 is logged as the port actually
    // chosen.
    _emit(LogLevel::Info, "Local forward " + f.local_host() + ":" + std::to_string(f.local_port()) +
                              " -> " + remote_host + ":" + std::to_string(remote_port));
    return f;
  });
}

OperationResult<RemoteForward> SSHHandler::forward_remote(int remote_port,
                                                          const std::string& local_host,
                                                          int local_port, ForwardOptions o) {
  return _guard("forward_remote", o.safe, [&] {
    RemoteForward f(_live_transport(), remote_port, local_host, local_port);
    // f.remote_port() is the port the server bound, which differs from the request when 0 was
    // asked.
    _emit(LogLevel::Info, "Remote forward remote:" + std::to_string(f.remote_port()) + " -> " +
                              local_host + ":" + std::to_string(local_port));
    return f;
  });
}

OperationResult<bool> SSHHandler::copy_id(CopyIdOptions o) {
  return _guard("copy_id", o.safe, [&] {
    _ensure_connected();
    std::string key = o.public_key.value_or("");
    // When both are given the file's contents win over public_key; trim drops the file's trailing
    // newline.
    if (o.public_key_file) {
      std::string path = expand_user(*o.public_key_file);
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::system_error(errno, std::generic_category(), path);
      std::stringstream ss;
      ss << in.rdbuf();
      key = trim(ss.str());
    }
    // An empty key, given directly or read from a file, is refused before any command runs.
    if (key.empty()) throw SSHTransferError("Provide public_key or public_key_file.");
    std::string word = detail::posix_quote(key);
    // The key is appended only when no line of authorized_keys equals it exactly (grep -qxF), so
    // running copy_id twice adds it once; -- keeps a key starting with a dash from being read as
    // an option.
    std::string command =
        "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && (grep -qxF -- " +
        word + " ~/.ssh/authorized_keys || echo " + word +
        " >> ~/.ssh/authorized_keys); chmod 600 ~/.ssh/authorized_keys";
    // check is off, so a failed install returns false instead of throwing, while the 20 s limit
    // still throws on timeout.
    return _run(command, 20.0, false, false, std::nullopt, "utf-8").exit_code == 0;
  });
}

OperationResult<WinRMBootstrapResult> SSHHandler::bootstrap_sshd_via_winrm(BootstrapOptions o) {
  return _guard("bootstrap_sshd_via_winrm", o.safe, [&] {
    const auto& c = *config_;
    _emit(LogLevel::Info, "Bootstrapping sshd on " + c.host + " via WinRM (port " +
                              std::to_string(c.winrm_port) + ")\u2026");
    // An absent username or password is sent as empty.
    auto result = enable_openssh_via_winrm(
        c.host, c.username.value_or(""), c.password.value_or(Secret(std::string())),
        WinRMOptions{.domain = c.domain,
                     .winrm_port = c.winrm_port,
                     .use_ssl = c.winrm_use_ssl,
                     .transport = c.winrm_transport,
                     .ca_file = c.winrm_ca_file,
                     .ssh_port = c.port,
                     .set_powershell_default = o.set_powershell_default,
                     .log = [this](const std::string& line) { _emit(LogLevel::Info, line); }});
    // Waits for the SSH port: up to 10 probes of 2 s with 1 s pauses between them, about 29 s at
    // most; the result is returned whether or not the port opened.
    for (int i = 0; i < 10; ++i) {
      if (_port_open(c.host, c.port, 2.0)) break;
      if (i < 9) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return result;
  });
}

}  // namespace corvane
