#!/usr/bin/env python3
"""An FTP server that breaks every transfer off half-way.

    ftp_dropper.py PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE), accepts any login,
and on RETR sends 4 MiB of a file announced as 64 MiB, on STOR reads 1 MiB,
then resets the data connection and answers "426 Connection closed; transfer
aborted." Passive mode only. Serves until killed.
"""
import socket
import struct
import sys
import threading

ANNOUNCED = 64 * 1024 * 1024
SENT = 4 * 1024 * 1024


def reset(sock):
    # SO_LINGER 0: close() sends RST, as a crashing server would.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def session(ctl):
    f = ctl.makefile("rb")
    say = lambda text: ctl.sendall(text.encode() + b"\r\n")
    say("220 dropper ready")
    pasv = None
    try:
        for raw in f:
            line = raw.decode("utf-8", "replace").strip()
            verb = line.split(" ", 1)[0].upper()
            if verb == "USER":
                say("331 Password please")
            elif verb == "PASS":
                say("230 Logged in")
            elif verb in ("TYPE", "PBSZ", "PROT"):
                say("200 OK")
            elif verb == "SIZE":
                say("213 %d" % ANNOUNCED)
            elif verb == "PASV":
                pasv = socket.socket()
                pasv.bind(("127.0.0.1", 0))
                pasv.listen(1)
                port = pasv.getsockname()[1]
                say("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port // 256, port % 256))
            elif verb in ("RETR", "STOR") and pasv is not None:
                data, _ = pasv.accept()
                pasv.close()
                pasv = None
                if verb == "RETR":
                    say("150 Opening BINARY mode data connection (%d bytes)." % ANNOUNCED)
                    chunk = b"\xab" * 65536
                    for _ in range(SENT // len(chunk)):
                        data.sendall(chunk)
                else:
                    say("150 Ok to send data.")
                    got = 0
                    while got < 1024 * 1024:
                        piece = data.recv(65536)
                        if not piece:
                            break
                        got += len(piece)
                reset(data)
                say("426 Connection closed; transfer aborted.")
            elif verb == "QUIT":
                say("221 Goodbye.")
                break
            else:
                say("502 Command not implemented.")
    except OSError:
        pass
    finally:
        ctl.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(sys.argv[1], "w") as out:
        out.write("%d\n" % srv.getsockname()[1])
    while True:
        ctl, _ = srv.accept()
        threading.Thread(target=session, args=(ctl,), daemon=True).start()


if __name__ == "__main__":
    main()
