"""An FTP server on 127.0.0.1 for the download tests (pyftpdlib).

usage: ftp_peer.py ROOT [BYTES_PER_SECOND]
Serves ROOT read-only to the user "test" (password "secret") and to
anonymous users, passive mode, REST supported. With BYTES_PER_SECOND the
data connections are throttled to that rate. Prints "PORT n" once it
listens and appends every command (passwords blanked) to ROOT/commands.log.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

ROOT = sys.argv[1]
logging.basicConfig(level=logging.ERROR)


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(os.path.join(ROOT, "commands.log"), "a") as log:
            log.write("%s\n" % ("PASS ***" if cmd == "PASS" else line))
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_user("test", "secret", ROOT, perm="elr")
authorizer.add_anonymous(ROOT, perm="elr")
Handler.authorizer = authorizer
# A refused login is answered at once, not after the default 3 s.
Handler.auth_failed_timeout = 0.1
if len(sys.argv) > 2:
    dtp = ThrottledDTPHandler
    dtp.read_limit = int(sys.argv[2])
    Handler.dtp_handler = dtp
server = FTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.address[1], flush=True)
server.serve_forever()
