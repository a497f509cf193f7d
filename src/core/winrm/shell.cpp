// SOAP envelopes of the Windows remote shell (WS-Management, MS-WSMV).

#include "winrm/shell.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "encoding.hpp"
#include "winrm/ntlm.hpp"

namespace corvane::detail::winrm {
namespace {

constexpr const char* kShellUri = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr const char* kShellNs = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr const char* kTransferNs = "http://schemas.xmlsoap.org/ws/2004/09/transfer";
constexpr const char* kDone =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done";

// Replaces all five XML special characters, so the result can stand in element text and in quoted
// attribute values.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds a random version-4 UUID for the MessageID: byte 6 gets version nibble 4 and byte 8 the
// top bits 10, the rest stays random.
std::string uuid() {
  auto b = ntlm::random_bytes(16);
  b[6] = char((b[6] & 0x0F) | 0x40);
  b[8] = char((b[8] & 0x3F) | 0x80);
  char buf[40];
  auto u = [&](int i) { return unsigned(static_cast<unsigned char>(b[i])); };
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                u(0), u(1), u(2), u(3), u(4), u(5), u(6), u(7), u(8), u(9), u(10), u(11), u(12),
                u(13), u(14), u(15));
  return std::string("uuid:") + buf;
}

// One request: the action URI, an optional ShellId selector, optional WS-Management options and
// the SOAP body, which is inserted as it is.
struct Envelope {
  std::string action;
  std::optional<std::string> shell_id = std::nullopt;
  std::vector<std::pair<std::string, std::string>> options = {};
  std::string body = {};
};

// Assembles the whole SOAP envelope with a new MessageID for each call. The endpoint and shell id
// are escaped here, but the action, option names and values and the body go in raw, so callers
// pass them already escaped.
std::string render(const std::string& endpoint, const Envelope& e) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
      "xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\" "
      "xmlns:rsp=\"" + std::string(kShellNs) + "\"><env:Header>"
      "<a:To>" + xml_escape(endpoint) + "</a:To>"
      "<a:ReplyTo><a:Address mustUnderstand=\"true\">"
      "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
      "<w:MaxEnvelopeSize mustUnderstand=\"true\">153600</w:MaxEnvelopeSize>"
      "<a:MessageID>" + uuid() + "</a:MessageID>"
      "<w:Locale xml:lang=\"en-US\" mustUnderstand=\"false\"/>"
      "<p:DataLocale xml:lang=\"en-US\" mustUnderstand=\"false\"/>"
      "<w:OperationTimeout>PT20S</w:OperationTimeout>"
      "<w:ResourceURI mustUnderstand=\"true\">" + std::string(kShellUri) + "</w:ResourceURI>"
      "<a:Action mustUnderstand=\"true\">" + e.action + "</a:Action>";
  if (e.shell_id)
    x += "<w:SelectorSet><w:Selector Name=\"ShellId\">" + xml_escape(*e.shell_id) +
         "</w:Selector></w:SelectorSet>";
  if (!e.options.empty()) {
    x += "<w:OptionSet>";
    for (const auto& [name, value] : e.options)
      x += "<w:Option Name=\"" + name + "\">" + value + "</w:Option>";
    x += "</w:OptionSet>";
  }
  x += "</env:Header><env:Body>" + e.body + "</env:Body></env:Envelope>";
  return x;
}

// Start tags named `local` under any prefix: returns the position of '<'.
std::size_t find_start(const std::string& xml, const std::string& local, std::size_t from) {
  while (true) {
    // Checks each '<' in turn; the tag name runs up to the first white space, '/' or '>'.
    auto lt = xml.find('<', from);
    if (lt == std::string::npos) return lt;
    auto name_end = xml.find_first_of(" \t\r\n/>", lt + 1);
    if (name_end == std::string::npos) return std::string::npos;
    std::string name = xml.substr(lt + 1, name_end - lt - 1);
    auto colon = name.find(':');
    if (colon != std::string::npos) name = name.substr(colon + 1);
    // A closing tag such as </rsp:Stream> also strips to 'Stream', since its name '/rsp:Stream'
    // splits at the colon; the '/' check keeps it from matching.
    if (name == local && xml[lt + 1] != '/') return lt;
    from = lt + 1;
  }
}

struct Element {
  std::string tag;   // the start tag, attributes included
  std::string text;  // content (raw)
  std::size_t end = 0;
};

// Finds the first start tag named `local` at or after `from`. A self-closing tag gives empty text;
// otherwise the text runs to the first close tag spelled with the same prefix, so <rsp:Stream ...>
// ends at </rsp:Stream>. `end` points just past the element, so a caller can continue from there.
std::optional<Element> element(const std::string& xml, const std::string& local, std::size_t from) {
  auto lt = find_start(xml, local, from);
  if (lt == std::string::npos) return std::nullopt;
  auto gt = xml.find('>', lt);
  if (gt == std::string::npos) return std::nullopt;
  Element e;
  e.tag = xml.substr(lt, gt - lt + 1);
  if (xml[gt - 1] == '/') {
    e.end = gt + 1;
    return e;
  }
  auto name_end = xml.find_first_of(" \t\r\n/>", lt + 1);
  std::string close = "</" + xml.substr(lt + 1, name_end - lt - 1) + ">";
  auto ce = xml.find(close, gt);
  if (ce == std::string::npos) return std::nullopt;
  e.text = xml.substr(gt + 1, ce - gt - 1);
  e.end = ce + close.size();
  return e;
}

// Searches for ` name="` with its leading space, so 'Name' does not match inside 'xName'; returns
// the raw value up to the next quote, or empty when absent.
std::string attribute(const std::string& tag, const std::string& name) {
  auto at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

std::string xml_unescape(std::string s) {
  // &amp; comes last, so "&amp;lt;" becomes "&lt;" and not "<"; each search resumes after the
  // inserted text.
  static const std::pair<const char*, const char*> table[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : table) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
      s.replace(at, std::string(from).size(), to);
      at += std::string(to).size();
    }
  }
  return s;
}

bool is_timeout_fault(const SoapFault& f) {
  // w:TimedOut: no output within the operation timeout; ask again.
  return f.body.find("TimedOut") != std::string::npos;
}

}  // namespace

std::string xml_text(const std::string& xml, const std::string& local) {
  auto e = element(xml, local, 0);
  return e ? xml_unescape(e->text) : "";
}

// Sends Create, then Command, then Receive until the command state is Done, then Signal and
// Delete. The shell id from Create selects the shell in every later request, and the command id
// ties Receive and Signal to the command.
RunResult run_powershell(Transport& t, const std::string& endpoint, const std::string& script) {
  std::string shell_reply = t.send(render(
      endpoint, {.action = std::string(kTransferNs) + "/Create",
                 .options = {{"WINRS_NOPROFILE", "FALSE"}, {"WINRS_CODEPAGE", "65001"}},
                 .body = "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
                         "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>"}));
  std::string shell_id = xml_text(shell_reply, "ShellId");
  if (shell_id.empty()) throw TransportError("the server created no shell");

  RunResult result;
  std::exception_ptr failure;
  std::string command_id;
  try {
    // -EncodedCommand takes Base64 of UTF-16LE text, so the script needs no quoting on the command
    // line.
    std::string line = "powershell -NoProfile -EncodedCommand " +
                       base64_encode(utf8_to_utf16le(script));
    std::string cmd_reply = t.send(render(
        endpoint, {.action = std::string(kShellNs) + "/Command",
                   .shell_id = shell_id,
                   .options = {{"WINRS_CONSOLEMODE_STDIN", "TRUE"},
                               {"WINRS_SKIP_CMD_SHELL", "FALSE"}},
                   .body = "<rsp:CommandLine><rsp:Command>" + xml_escape(line) +
                           "</rsp:Command></rsp:CommandLine>"}));
    command_id = xml_text(cmd_reply, "CommandId");
    if (command_id.empty()) throw TransportError("the server started no command");

    bool done = false;
    // Each Receive may return only part of the output; the loop asks again until a reply carries
    // the Done state.
    while (!done) {
      std::string reply;
      try {
        reply = t.send(render(
            endpoint, {.action = std::string(kShellNs) + "/Receive",
                       .shell_id = shell_id,
                       .body = "<rsp:Receive><rsp:DesiredStream CommandId=\"" + command_id +
                               "\">stdout stderr</rsp:DesiredStream></rsp:Receive>"}));
      } catch (const SoapFault& f) {
        // A TimedOut fault only means that no output arrived within the PT20S operation timeout,
        // so the same Receive is sent again.
        if (is_timeout_fault(f)) continue;
        throw;
      }
      std::size_t at = 0;
      // Appends every Stream element of the reply in document order, Base64-decoded; streams with
      // other names are ignored.
      while (auto s = element(reply, "Stream", at)) {
        at = s->end;
        std::string name = attribute(s->tag, "Name");
        std::string data = base64_decode(s->text);
        if (name == "stdout") result.stdout_bytes += data;
        else if (name == "stderr") result.stderr_bytes += data;
      }
      // The streams of this reply are appended before Done ends the loop, so output that arrives
      // with the final state is kept.
      if (auto state = element(reply, "CommandState", 0)) {
        if (attribute(state->tag, "State") == kDone) {
          done = true;
          std::string code = xml_text(state->text, "ExitCode");
          try {
            // A Done state without an ExitCode counts as exit code 0; a value stoi cannot read
            // becomes a TransportError.
            result.exit_code = code.empty() ? 0 : std::stoi(code);
          } catch (const std::exception&) {
            throw TransportError("the server sent an unreadable exit code");
          }
        }
      }
    }
  } catch (const SoapFault&) {
    // Only a SoapFault is held back until the shell is torn down; every other exception, including
    // a TransportError raised above, leaves at once without Signal or Delete.
    failure = std::current_exception();
  } catch (...) {
    // The connection itself failed: tidying up would only wait for it again.
    throw;
  }

  // Tidy up on the host; a failure here changes nothing about the outcome.
  try {
    // Signal goes out only when a command was started; Delete goes out for every created shell.
    // SoapFault derives from TransportError, so a fault reply here is swallowed too.
    if (!command_id.empty())
      t.send(render(endpoint,
                    {.action = std::string(kShellNs) + "/Signal",
                     .shell_id = shell_id,
                     .body = "<rsp:Signal CommandId=\"" + command_id +
                             "\"><rsp:Code>" + std::string(kShellNs) +
                             "/signal/terminate</rsp:Code></rsp:Signal>"}));
    t.send(render(endpoint, {.action = std::string(kTransferNs) + "/Delete", .shell_id = shell_id}));
  } catch (const TransportError&) {
  }
  // The saved fault is rethrown only after cleanup, so the caller sees the original SOAP fault and
  // not a cleanup error.
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace corvane::detail::winrm
