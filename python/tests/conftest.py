"""Peers for the package's tests, all on loopback: the reference PCS server,
a squid that asks for Basic credentials, and sockets that stall.

The library is the one PCS_LIBRARY names (else the default build's), the
server the one PCS_SERVER names (else the default build's).
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
os.environ.setdefault("PCS_LIBRARY", os.path.join(ROOT, "build", "default", "pcs", "libpcs.so"))
SERVER = os.environ.get("PCS_SERVER", os.path.join(ROOT, "build", "default", "bin", "pcs-server"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import pcs  # noqa: E402
from pcs import client as pcs_client  # noqa: E402

SQUID = "/usr/sbin/squid"
BASIC_HELPER = "/usr/lib/squid/basic_ncsa_auth"
START_LIMIT_S = 30
STOP_LIMIT_S = 20


def wait_until(condition, limit_s=20.0):
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def no_request_in_flight():
    """True once the library has sent the final record of every request."""
    return wait_until(lambda: not pcs_client._runtime._flights)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """A pcs-server process on a free loopback port."""

    def __init__(self, *options):
        self.process = subprocess.Popen(
            [SERVER, "--address", "127.0.0.1", "--port", "0", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("pcs-server listening on "):
            self.stop()
            raise RuntimeError(f"pcs-server did not start: {line}{self.process.stderr.read()}")
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture(scope="session")
def server():
    """The reference server; its Slow service trickles 4 KiB every 20 ms."""
    running = Server("--slow-piece", "4096", "--slow-pause", "20")
    yield running
    running.stop()


@pytest.fixture(scope="session")
def client(server):
    return pcs.Client("127.0.0.1", server.port)


class Squid:
    """A squid on a free loopback port that forwards to loopback only and
    only for a user with the right Basic credentials, its files in a folder
    of its own."""

    def __init__(self, user, password):
        self.user, self.password = user, password
        self.folder = tempfile.mkdtemp(prefix="pcs-squid-")
        self.process = None
        self.port = 0
        hashed = subprocess.run(
            ["openssl", "passwd", "-5", password], check=True, capture_output=True, text=True
        ).stdout.strip()
        self._write("passwd", f"{user}:{hashed}\n")
        as_root = os.geteuid() == 0
        if as_root:
            # Squid will not work as root; it takes this user once it has its port.
            nobody = pwd.getpwnam("nobody")
            os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.folder, 0o755)
        # Squid cannot be told to pick a port itself: one taken meanwhile is
        # met by trying another.
        for _ in range(5):
            if self._launch(free_port(), as_root):
                return
            if "Address already in use" not in self._log():
                break
        log = self._log()
        self.stop()
        raise RuntimeError("squid did not start:\n" + log[-3000:])

    def _write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as file:
            file.write(text)
        os.chmod(path, 0o644)

    def _log(self):
        try:
            with open(os.path.join(self.folder, "cache.log")) as file:
                return file.read()
        except OSError:
            return ""

    def _launch(self, port, as_root):
        folder = self.folder
        user = "cache_effective_user nobody\ncache_effective_group nogroup\n" if as_root else ""
        self._write(
            "squid.conf",
            f"http_port 127.0.0.1:{port}\n{user}"
            "visible_hostname pcs-test-proxy\nworkers 1\n"
            f"pid_filename {folder}/squid.pid\ncache_log {folder}/cache.log\n"
            f"access_log none\ncache_store_log none\nnetdb_filename none\ncoredump_dir {folder}\n"
            "cache deny all\ncache_mem 8 MB\nmemory_pools off\npinger_enable off\n"
            "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
            "client_persistent_connections off\nserver_persistent_connections off\n"
            f"auth_param basic program {BASIC_HELPER} {folder}/passwd\n"
            "auth_param basic children 2 startup=1 idle=1\nauth_param basic realm pcs-test\n"
            "auth_param basic casesensitive on\n"
            "acl to_loopback dst 127.0.0.0/8\nacl authenticated proxy_auth REQUIRED\n"
            "http_access deny CONNECT\nhttp_access deny !to_loopback\n"
            "http_access allow authenticated\nhttp_access deny all\n",
        )
        with open(os.path.join(folder, "squid.err"), "w") as errors:
            # -N: one process in the foreground, that a signal stops; -n: its
            # own name, so that its shared memory does not meet another's.
            self.process = subprocess.Popen(
                [SQUID, "-N", "-f", f"{folder}/squid.conf", "-n", f"pcspy{os.getpid()}x{port}"],
                stdout=subprocess.DEVNULL,
                stderr=errors,
            )
        listening = f"local=127.0.0.1:{port} "
        deadline = time.monotonic() + START_LIMIT_S
        while self.process.poll() is None and time.monotonic() < deadline:
            log = self._log()
            if "Accepting HTTP Socket connections" in log and listening in log:
                self.port = port
                return True
            time.sleep(0.02)
        self._end_process()
        return False

    def _end_process(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def stop(self):
        self._end_process()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def squid():
    proxy = Squid("aladdin", "open sesame")
    yield proxy
    proxy.stop()


class StallingListener:
    """A loopback port that takes connections and never answers: "accept"
    reads the request and keeps silent; "connect" completes no connect at
    all, as its queue of pending connections is kept full."""

    def __init__(self, kind):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.held = []
        self.stopping = False
        if kind == "connect":
            self.socket.listen(0)
            # The queue takes one connection beyond its length of 0; after
            # that the system drops the SYNs of further connects.
            for _ in range(2):
                filler = socket.socket()
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", self.port))
                self.held.append(filler)
            time.sleep(0.1)
        else:
            self.socket.listen(16)
            self.thread = threading.Thread(target=self._accept, daemon=True)
            self.thread.start()

    def _accept(self):
        while not self.stopping:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.held.append(connection)

    def stop(self):
        self.stopping = True
        self.socket.close()
        for held in self.held:
            held.close()


@pytest.fixture
def stalling_listener():
    made = []

    def make(kind):
        made.append(StallingListener(kind))
        return made[-1]

    yield make
    for listener in made:
        listener.stop()


@pytest.fixture(autouse=True)
def unraisable():
    """No exception may be lost in a callback from the library: each test
    fails on one that reached sys.unraisablehook."""
    caught = []
    previous = sys.unraisablehook
    sys.unraisablehook = caught.append
    yield caught
    sys.unraisablehook = previous
    assert not [(u.exc_type, u.exc_value, u.err_msg) for u in caught]
