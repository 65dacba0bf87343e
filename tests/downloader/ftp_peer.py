"""An FTP server on 127.0.0.1 for the download tests (pyftpdlib).

usage: ftp_peer.py ROOT [HOLD_AFTER]
Serves ROOT read-only to the user "test" (password "secret") and to
anonymous users, passive mode, REST supported. Prints "PORT n" once it
listens and appends every command (passwords blanked) to ROOT/commands.log.

With HOLD_AFTER, a RETR from the file's first byte sends that many bytes
and then nothing more until the client closes the data connection (at most
60 s), so that a test can stop a transfer part-way whatever the machine's
speed; a RETR after a REST sends the rest at once. Each such transfer is
appended to ROOT/transfers.log: "RETR NAME from OFFSET: held after N bytes"
when it is held (written before the server reads anything further), and
"RETR NAME from OFFSET: N bytes, complete|aborted" when its data connection
ends (written before the connection is closed, so before the client can
see the end of a complete file).
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

ROOT = sys.argv[1]
HOLD_AFTER = int(sys.argv[2]) if len(sys.argv) > 2 else None
# Longest hold: the client of a test that failed may never close.
HOLD_LIMIT = 60
logging.basicConfig(level=logging.ERROR)


def record(name, line):
    with open(os.path.join(ROOT, name), "a") as log:
        log.write(line + "\n")


class Handler(FTPHandler):
    retr_from = 0

    def pre_process_command(self, line, cmd, arg):
        record("commands.log", "PASS ***" if cmd == "PASS" else line)
        return super().pre_process_command(line, cmd, arg)

    def ftp_RETR(self, file):
        # The restart point that this RETR starts from (the base class resets it).
        self.retr_from = self._restart_position
        return super().ftp_RETR(file)


class HoldingDTPHandler(DTPHandler):
    """Sends a transfer from the first byte only up to HOLD_AFTER bytes,
    then waits, reading only, for the client to close the connection."""

    def __init__(self, sock, cmd_channel):
        self._allowance = None
        self._from = 0
        self._held = False
        self._logged = False
        super().__init__(sock, cmd_channel)

    def use_sendfile(self):
        # Every byte goes through send(), where it is counted.
        return False

    def _line(self, text):
        name = os.path.basename(self.file_obj.name)
        record("transfers.log", "RETR %s from %d: %s" % (name, self._from, text))

    def push_with_producer(self, producer):
        self._from = self.cmd_channel.retr_from
        if HOLD_AFTER is not None and self._from == 0:
            self._allowance = HOLD_AFTER
        super().push_with_producer(producer)

    def send(self, data):
        if self._allowance is not None:
            data = data[:max(0, self._allowance - self.tot_bytes_sent)]
            if not data:
                self._hold()
                return 0
        sent = super().send(data)
        if self._allowance is not None and self.tot_bytes_sent >= self._allowance:
            self._hold()
        return sent

    def _hold(self):
        if self._held:
            return
        self._held = True
        self._line("held after %d bytes" % self.tot_bytes_sent)
        # Only the client's close (end of file on this socket) wakes it now.
        self.modify_ioloop_events(self.ioloop.READ)
        self.call_later(HOLD_LIMIT, self.handle_close)

    def close(self):
        if not self._closed and self.file_obj is not None and not self._logged:
            self._logged = True
            self._line("%d bytes, %s" % (self.tot_bytes_sent, "complete" if self.transfer_finished else "aborted"))
        super().close()


authorizer = DummyAuthorizer()
authorizer.add_user("test", "secret", ROOT, perm="elr")
authorizer.add_anonymous(ROOT, perm="elr")
Handler.authorizer = authorizer
# A refused login is answered at once, not after the default 3 s.
Handler.auth_failed_timeout = 0.1
Handler.dtp_handler = HoldingDTPHandler
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.address[1], flush=True)
server.serve_forever()
