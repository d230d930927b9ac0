#!/usr/bin/python3
"""FTP server for tests, on 127.0.0.1 only.

Prints "READY <port>" once it listens, then one line per command it
receives ("CMD argument"; the password is never printed). One user, one
root folder. Knobs let a test throttle the data channel, refuse MKD on
given paths, fail every STOR or RETR, or delay every reply.
"""

import argparse
import logging
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--passive-ports", default="", help="FIRST-LAST; default: any free port")
    ap.add_argument("--throttle", type=int, default=0, help="data bytes per second, both ways")
    ap.add_argument("--refuse-mkd", action="append", default=[], help="answer 550 to MKD of this path")
    ap.add_argument("--fail-stor", action="store_true")
    ap.add_argument("--fail-retr", action="store_true")
    ap.add_argument("--slow-ms", type=int, default=0, help="delay before every reply")
    a = ap.parse_args()

    def out(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            out("PASS" if cmd == "PASS" else ("%s %s" % (cmd, arg or "")).rstrip())
            return super().pre_process_command(line, cmd, arg)

        def respond(self, resp, *args, **kwargs):
            if a.slow_ms:
                time.sleep(a.slow_ms / 1000.0)
            return super().respond(resp, *args, **kwargs)

        def ftp_MKD(self, path):
            if self.fs.fs2ftp(path) in a.refuse_mkd:
                self.respond("550 Refused by the test.")
                return None
            return super().ftp_MKD(path)

        def ftp_STOR(self, file, mode="w"):
            if a.fail_stor:
                self.respond("553 Upload refused by the test.")
                return None
            return super().ftp_STOR(file, mode)

        def ftp_RETR(self, file):
            if a.fail_retr:
                self.respond("550 Download refused by the test.")
                return None
            return super().ftp_RETR(file)

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    Handler.authorizer = auth
    Handler.banner = "test FTP server ready."
    Handler.auth_failed_timeout = 0.1
    if a.passive_ports:
        first, last = (int(p) for p in a.passive_ports.split("-"))
        Handler.passive_ports = range(first, last + 1)
    if a.throttle:
        # Small pieces, each followed by the time it takes at the rate, and
        # a small receive buffer, so that a transfer really runs that long.
        piece = 4096

        class Throttled(DTPHandler):
            ac_in_buffer_size = piece
            ac_out_buffer_size = piece

            def __init__(self, sock, cmd_channel):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, piece)
                super().__init__(sock, cmd_channel)

            def use_sendfile(self):
                return False

            def recv(self, buffer_size):
                chunk = super().recv(min(buffer_size, piece))
                time.sleep(len(chunk) / a.throttle)
                return chunk

            def send(self, data):
                sent = super().send(data[:piece])
                time.sleep(sent / a.throttle)
                return sent

        Handler.dtp_handler = Throttled

    logging.basicConfig(level=logging.WARNING)
    server = FTPServer(("127.0.0.1", a.port), Handler)
    out("READY %d" % server.socket.getsockname()[1])
    try:
        server.serve_forever(handle_exit=False)
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
