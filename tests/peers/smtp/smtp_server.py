#!/usr/bin/python3
"""SMTP server for the mail tests (Debian: python3-aiosmtpd; run with /usr/bin/python3).

  --mode plain     no TLS at all, AUTH LOGIN/PLAIN allowed over clear text
  --mode starttls  STARTTLS offered and required before AUTH/MAIL
  --mode smtps     implicit TLS from the first byte
  --mode silent    accepts TCP connections and never says anything
  --hang-data      never answers the end of DATA (any mode but silent)

Every accepted message is saved in MAILDIR as NNNN.eml (the raw bytes) and
NNNN.json (envelope and session facts, written last); every QUIT is appended
to MAILDIR/quit.log. Prints "READY <port>" once listening.
"""
import argparse, asyncio, json, logging, os, signal, socket, ssl, sys, threading, warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

p = argparse.ArgumentParser()
p.add_argument("--mode", choices=["plain", "starttls", "smtps", "silent"], required=True)
p.add_argument("--host", default="127.0.0.1")
p.add_argument("--port", type=int, required=True)   # aiosmtpd cannot bind port 0
p.add_argument("--user", default="ups")
p.add_argument("--password", default="secret")
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--maildir", default="./mail")
p.add_argument("--hang-data", action="store_true")
a = p.parse_args()

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())

if a.mode == "silent":
    srv = socket.create_server((a.host, a.port))
    held = []                                     # keep accepted sockets open

    def hold():
        while True:
            held.append(srv.accept())
    threading.Thread(target=hold, daemon=True).start()
    print("READY", a.port, flush=True)
    stop.wait()
    sys.exit(0)

os.makedirs(a.maildir, exist_ok=True)
lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        if a.hang_data:
            await asyncio.sleep(3600)
        with lock:
            n = len([f for f in os.listdir(a.maildir) if f.endswith(".eml")]) + 1
            base = os.path.join(a.maildir, "%04d" % n)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)   # the bytes after dot-unstuffing
            with open(base + ".tmp", "w") as f:
                json.dump({"mail_from": envelope.mail_from,
                           "rcpt_tos": envelope.rcpt_tos,
                           "auth_user": (session.login_data or b"").decode(),
                           "tls": server.transport.get_extra_info("ssl_object") is not None},
                          f)
            os.rename(base + ".tmp", base + ".json")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        with lock, open(os.path.join(a.maildir, "quit.log"), "a") as f:
            f.write("QUIT\n")
        return "221 Bye"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (auth_data.login == a.user.encode() and auth_data.password == a.password.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


tls = None
if a.mode in ("starttls", "smtps"):
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)

kw = dict(hostname=a.host, port=a.port, server_hostname="localhost",
          authenticator=authenticator, auth_required=True)
if a.mode == "plain":
    kw.update(auth_require_tls=False)             # AUTH over clear text
elif a.mode == "starttls":
    kw.update(tls_context=tls, require_starttls=True)
else:  # smtps: aiosmtpd does not count implicit TLS as TLS for AUTH
    kw.update(ssl_context=tls, auth_require_tls=False)

warnings.simplefilter("ignore")                   # "Requiring AUTH while not requiring TLS"
logging.getLogger("mail.log").setLevel(logging.ERROR)

ctl = Controller(Handler(), **kw)
ctl.start()
print("READY", a.port, flush=True)
stop.wait()
ctl.stop()
