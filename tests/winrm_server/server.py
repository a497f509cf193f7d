#!/usr/bin/env python3
"""A WinRM (WS-Management) test server: the SOAP messages of the Windows remote
shell, NTLM with sealed bodies over HTTP (unsealed bodies are refused, as a
Windows host in its default configuration does), NTLM or Basic over HTTPS.

Its "PowerShell" does not run anything: it decodes the -EncodedCommand script
and answers as the account's scenario says (see SCENARIOS). The "sshd" scenario
starts a real sshd on the port the script opens in the firewall, so that a
client can bootstrap and then connect over SSH. Test use only.
"""

import argparse
import base64
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntlm  # noqa: E402

SHELL_NS = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell"
DONE = SHELL_NS + "/CommandState/Done"
RUNNING = SHELL_NS + "/CommandState/Running"
BOUNDARY = b"--Encrypted Boundary"
PROTOCOL = "application/HTTP-SPNEGO-session-encrypted"

ARGS = None
USERS = {}       # (DOMAIN, user) -> {"password": ..., "scenario": ...}
SHELLS = {}      # shell id -> {command id -> [chunks]}
LOCK = threading.Lock()
SSHD = {"proc": None, "timer": None}


def envelope(action, body):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:w="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd" '
            f'xmlns:rsp="{SHELL_NS}"><s:Header><a:Action>{action}</a:Action>'
            f'<a:MessageID>uuid:{uuid.uuid4()}</a:MessageID></s:Header>'
            f'<s:Body>{body}</s:Body></s:Envelope>').encode()


def fault(subcode, text):
    return envelope("http://schemas.dmtf.org/wbem/wsman/1/wsman/fault",
                    '<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode>'
                    f'<s:Value>w:{subcode}</s:Value></s:Subcode></s:Code>'
                    f'<s:Reason><s:Text xml:lang="en-US">{text}</s:Text></s:Reason></s:Fault>')


def start_sshd(port):
    with LOCK:
        if SSHD["proc"] and SSHD["proc"].poll() is None:
            return
        conf_dir = ARGS.state_dir
        with open(ARGS.sshd_template) as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            if line.startswith("ListenAddress"):
                line = f"ListenAddress 127.0.0.1:{port}"
            elif line.startswith("PidFile"):
                line = f"PidFile {conf_dir}/sshd.pid"
            out.append(line)
        conf = os.path.join(conf_dir, "sshd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(out) + "\n")
        SSHD["proc"] = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", conf, "-E", os.path.join(conf_dir, "sshd.log")])
        # Never outlive a test run by much.
        timer = threading.Timer(300, stop_sshd)
        timer.daemon = True
        timer.start()
        SSHD["timer"] = timer


def stop_sshd():
    with LOCK:
        proc = SSHD["proc"]
        SSHD["proc"] = None
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()


def powershell(scenario, script):
    """(stdout, stderr, exit code) of the fake PowerShell run."""
    if scenario == "echo":
        # Encoded, since the script's own text holds "ERROR:".
        return b"SCRIPT:" + base64.b64encode(script.encode()) + b"\r\nSTATUS:Running\r\n", b"", 0
    if scenario == "twostatus":
        return b"STATUS:StartPending\r\nSTATUS:Running\r\n", b"", 0
    if scenario == "nostatus":
        return b"capability installed\r\n", b"", 0
    if scenario == "witherror":
        return b"STATUS:Stopped\r\nERROR:Access is denied\r\n", b"warning text\r\n", 0
    if scenario == "longok":
        return b"L" * 450 + b"\r\nSTATUS:Running\r\n", b"", 0
    if scenario == "longfail":
        return b"F" * 450 + b"\r\nERROR:Cannot find path\r\n", b"E" * 450, 0
    if scenario == "exitcode":
        return b"STATUS:Running\r\n", b"exited badly\r\n", 1
    if scenario == "badbytes":
        return b"STATUS:Run\xffning\r\n", b"", 0
    if scenario == "sshd":
        m = re.search(r"-LocalPort (\d+)", script)
        if m and ARGS.sshd_port and int(m.group(1)) == ARGS.sshd_port and "Start-Service sshd" in script:
            start_sshd(ARGS.sshd_port)
        return b"STATUS:Running\r\n", b"", 0
    return b"STATUS:Running\r\n", b"", 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Microsoft-HTTPAPI/2.0"

    def setup(self):
        super().setup()
        self.handshake = None
        self.account = None  # set once the connection is authenticated
        self.security = None

    def log_message(self, fmt, *args):
        if ARGS.verbose:
            sys.stderr.write("winrm-test: " + fmt % args + "\n")

    def reply(self, status, body=b"", content_type=None, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refuse(self, challenge=True):
        headers = []
        if challenge:
            headers.append(("WWW-Authenticate", "Negotiate"))
            if self.server.https:
                headers.append(("WWW-Authenticate", 'Basic realm="WSMAN"'))
        self.reply(401, headers=headers)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/corvane-test/reset":
            stop_sshd()
            return self.reply(200, b"reset\n", "text/plain")
        if self.path != "/wsman":
            return self.reply(404)
        auth = self.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        scheme = scheme.lower()
        if scheme == "negotiate" and token:
            return self.negotiate(base64.b64decode(token), body)
        if scheme == "basic":
            if not self.server.https:
                return self.refuse()
            user, _, password = base64.b64decode(token).decode("utf-8", "replace").partition(":")
            domain, _, name = user.rpartition("\\")
            account = self.lookup(domain, name)
            if account is None or account["password"] != password:
                return self.refuse()
            return self.soap(account, body, sealed=False)
        if self.account is None:
            return self.refuse()
        content_type = self.headers.get("Content-Type", "")
        if self.security and "multipart/encrypted" in content_type:
            try:
                plain = self.unwrap(body)
            except ValueError:
                return self.reply(400)
            return self.soap(self.account, plain, sealed=True)
        if not self.server.https:
            # Unencrypted traffic is disabled, as on a default Windows host.
            return self.refuse(challenge=False)
        return self.soap(self.account, body, sealed=False)

    def lookup(self, domain, user):
        d = domain.upper()
        for (known_domain, known_user), account in USERS.items():
            if known_user == user.lower() and (known_domain == d or (known_domain == "" and d in ("", "WINTEST"))):
                return account
        return None

    def negotiate(self, token, body):
        try:
            if token[8:9] == b"\x01":
                self.handshake = ntlm.ServerHandshake({k: v["password"] for k, v in USERS.items()})
                challenge = self.handshake.challenge(token)
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate " + base64.b64encode(challenge).decode())])
            if self.handshake is None:
                return self.refuse()
            domain, user, exported = self.handshake.authenticate(token)
        except ValueError:
            self.handshake = None
            return self.refuse(challenge=False)
        self.account = self.lookup(domain, user)
        self.security = ntlm.Security(exported)
        self.handshake = None
        if body:
            return self.soap(self.account, body, sealed=False) if self.server.https else self.refuse(False)
        return self.reply(200)

    def unwrap(self, body):
        marker = b"application/octet-stream\r\n"
        at = body.find(marker)
        end = body.rfind(BOUNDARY + b"--")
        if at < 0 or end < 0:
            raise ValueError("not a sealed body")
        part = body[at + len(marker):end]
        sig_len = int.from_bytes(part[:4], "little")
        if sig_len != 16:
            raise ValueError("bad signature length")
        plain = self.security.unseal(part[4:20], part[20:])
        m = re.search(rb"Length=(\d+)", body[:at])
        if not m or int(m.group(1)) != len(plain):
            raise ValueError("length mismatch")
        return plain

    def wrap(self, plain):
        signature, sealed = self.security.seal(plain)
        return (BOUNDARY + b"\r\n\tContent-Type: " + PROTOCOL.encode() + b"\r\n"
                b"\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" + str(len(plain)).encode() + b"\r\n"
                + BOUNDARY + b"\r\n\tContent-Type: application/octet-stream\r\n"
                + len(signature).to_bytes(4, "little") + signature + sealed + BOUNDARY + b"--\r\n")

    def soap(self, account, body, sealed):
        status, reply = self.dispatch(account, body.decode("utf-8", "replace"))
        if sealed:
            ctype = f'multipart/encrypted;protocol="{PROTOCOL}";boundary="Encrypted Boundary"'
            return self.reply(status, self.wrap(reply), ctype)
        return self.reply(status, reply, "application/soap+xml;charset=UTF-8")

    def dispatch(self, account, xml):
        action = re.search(r"<a:Action[^>]*>([^<]+)</a:Action>", xml)
        action = action.group(1) if action else ""
        shell = re.search(r'<w:Selector Name="ShellId">([^<]+)</w:Selector>', xml)
        shell = shell.group(1) if shell else None
        if action.endswith("/transfer/Create"):
            sid = str(uuid.uuid4()).upper()
            with LOCK:
                SHELLS[sid] = {}
            return 200, envelope(action + "Response", f"<rsp:Shell><rsp:ShellId>{sid}</rsp:ShellId></rsp:Shell>")
        if shell not in SHELLS:
            return 500, fault("InvalidSelectors", "The request for the Windows Remote Shell with ShellId was not valid.")
        if action.endswith("/shell/Command"):
            m = re.search(r"<rsp:Command>([^<]*)</rsp:Command>", xml)
            line = (m.group(1) if m else "").replace("&amp;", "&")
            prefix = "powershell -NoProfile -EncodedCommand "
            if not line.startswith(prefix):
                out, err, code = b"", b"'" + line.encode() + b"' is not recognized\r\n", 1
            else:
                script = base64.b64decode(line[len(prefix):]).decode("utf-16-le")
                out, err, code = powershell(account["scenario"], script)
            cid = str(uuid.uuid4()).upper()
            # Two receives: the first half of the output, then the rest and the end.
            half = len(out) // 2
            with LOCK:
                SHELLS[shell][cid] = [(out[:half], b"", None), (out[half:], err, code)]
            return 200, envelope(action + "Response", f"<rsp:CommandResponse><rsp:CommandId>{cid}</rsp:CommandId></rsp:CommandResponse>")
        if action.endswith("/shell/Receive"):
            m = re.search(r'CommandId="([^"]+)"', xml)
            cid = m.group(1) if m else ""
            with LOCK:
                chunks = SHELLS[shell].get(cid)
                chunk = chunks.pop(0) if chunks else None
            if chunk is None:
                return 500, fault("TimedOut", "The WS-Management service cannot complete the operation within the time specified in OperationTimeout.")
            out, err, code = chunk
            parts = []
            for name, data in (("stdout", out), ("stderr", err)):
                if data:
                    parts.append(f'<rsp:Stream Name="{name}" CommandId="{cid}">{base64.b64encode(data).decode()}</rsp:Stream>')
            if code is None:
                parts.append(f'<rsp:CommandState CommandId="{cid}" State="{RUNNING}"/>')
            else:
                parts.append(f'<rsp:Stream Name="stdout" CommandId="{cid}" End="true"></rsp:Stream>')
                parts.append(f'<rsp:CommandState CommandId="{cid}" State="{DONE}"><rsp:ExitCode>{code}</rsp:ExitCode></rsp:CommandState>')
            return 200, envelope(action + "Response", "<rsp:ReceiveResponse>" + "".join(parts) + "</rsp:ReceiveResponse>")
        if action.endswith("/shell/Signal"):
            return 200, envelope(action + "Response", "<rsp:SignalResponse/>")
        if action.endswith("/transfer/Delete"):
            with LOCK:
                SHELLS.pop(shell, None)
            return 200, envelope(action + "Response", "")
        return 500, fault("ActionNotSupported", "The action is not supported by the service.")


def serve(port, https):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.https = https
    if https:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--https-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--users", required=True, help="JSON list of {domain, user, password, scenario}")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--sshd-template")
    p.add_argument("--sshd-port", type=int, default=0)
    p.add_argument("--pidfile")
    p.add_argument("--verbose", action="store_true")
    ARGS = p.parse_args()
    with open(ARGS.users) as f:
        for u in json.load(f):
            USERS[(u.get("domain", "").upper(), u["user"].lower())] = u
    servers = [serve(ARGS.http_port, False), serve(ARGS.https_port, True)]
    if ARGS.pidfile:
        with open(ARGS.pidfile, "w") as f:
            f.write(str(os.getpid()))

    def stop(*_):
        stop_sshd()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print("winrm-test: listening", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
