"""Clients of the PCS library: requests as futures, over the C interface.

The library runs once per process: it is started with the first Client, and
its start-up settings (the HTTP proxy and its credentials) hold for every
request of the process from then on. A later Client must ask for the same
settings, or it gets SettingsError; the server, port and credentials callback
are each Client's own.
"""

import atexit
import concurrent.futures
import ctypes
import itertools
import threading

from . import _native
from .errors import Error, StartError, error_class

# The proxy of a Client that asks the system's proxy settings for each request.
SYSTEM_PROXY = "system"

# How long the end of the process waits for requests it cancelled to end.
_EXIT_WAIT_SECONDS = 10.0


class SettingsError(RuntimeError):
    """A Client asked for start-up settings other than those the library
    already runs with in this process."""


def _milliseconds(name, seconds):
    """A limit in seconds as the library's milliseconds; 0 asks for the
    library's own limit."""
    if seconds is None:
        return 0
    if seconds <= 0:
        raise ValueError(f"{name} must be positive, not {seconds!r}")
    return min(max(1, round(seconds * 1000)), 0xFFFFFFFF)


def _as_bytes(data):
    if isinstance(data, str):
        return data.encode("utf-8")
    return bytes(memoryview(data))


def _proxy_address(proxy):
    """(host, port) of a proxy given as "host:port", "[v6]:port", "host"
    (port 80) or a (host, port) pair."""
    if isinstance(proxy, tuple):
        host, port = proxy
        return str(host), int(port)
    text = str(proxy)
    host, port = text, 80
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            raise ValueError(f"bad proxy address {proxy!r}")
        host, rest = text[1:close], text[close + 1 :]
        if rest:
            if not rest.startswith(":"):
                raise ValueError(f"bad proxy address {proxy!r}")
            port = int(rest[1:])
    elif text.count(":") == 1:
        host, port = text.split(":")
        port = int(port)
    return host, port


class _Flight:
    """One request between pcs_submit and its final record."""

    def __init__(self, future, on_progress, on_credentials):
        self.future = future
        self.on_progress = on_progress
        self.on_credentials = on_credentials
        self.id = None
        # An exception from one of the request's Python callbacks; the future
        # ends with it.
        self.failure = None
        self.cancel_asked = False


class _Runtime:
    """The one library of the process and the requests in flight on it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._ended = threading.Condition(self._lock)
        self._library = None
        self._settings = None
        self._flights = {}
        self._tokens = itertools.count(1)
        # Every request has this one callback; its user data names the
        # flight. Held here for the life of the process, as the library may
        # call it at any time until the final record of the last request.
        self._dispatch = _native.CALLBACK(self._on_record)
        self._log_hook = None

    @property
    def library(self):
        with self._lock:
            if self._library is None:
                self._library = _native.load()
            return self._library

    def failure_text(self, code):
        return self.library.pcs_failure_text(code).decode("utf-8", "replace")

    def error(self, code):
        return error_class(code)(code, self.failure_text(code))

    def start(self, settings):
        library = self.library
        with self._lock:
            if self._settings is not None:
                if settings != self._settings:
                    raise SettingsError(
                        "the PCS library already runs in this process with other "
                        f"start-up settings: {self._describe(self._settings)}"
                    )
                return
            proxy, user, password = settings
            block = _native.Settings()
            block.nLinkMode = _native.LINK_LAN
            block.nProxyPort = 80
            if proxy == SYSTEM_PROXY:
                block.bBehindProxy = _native.PROXY_SYSTEM
            elif proxy is not None:
                host, port = proxy
                block.bBehindProxy = _native.PROXY_FIXED
                block.pszProxyHost = host.encode("utf-8")
                block.nProxyPort = port
            if user is not None:
                block.pszProxyUser = user.encode("utf-8")
            if password is not None:
                block.pszProxyPassword = password.encode("utf-8")
            if library.pcs_start(ctypes.byref(block)) != 1:
                raise StartError(0, "the PCS library did not start")
            self._settings = settings
            atexit.register(self._end_in_flight)

    @staticmethod
    def _describe(settings):
        proxy, user, _ = settings
        if proxy is None:
            return "no proxy"
        if proxy == SYSTEM_PROXY:
            return "the system's proxy" + (f" as {user}" if user is not None else "")
        return f"proxy {proxy[0]}:{proxy[1]}" + (f" as {user}" if user is not None else "")

    def submit(self, request, future, on_progress, on_credentials):
        flight = _Flight(future, on_progress, on_credentials)
        # Listed before the call: the final record may come before pcs_submit
        # returns.
        with self._lock:
            token = next(self._tokens)
            self._flights[token] = flight
        request.callback = self._dispatch
        request.user_data = token
        taken = ctypes.c_uint64(0)
        result = self.library.pcs_submit(ctypes.byref(request), ctypes.byref(taken))
        if result != 0:
            with self._lock:
                del self._flights[token]
            raise self.error(result)
        with self._lock:
            flight.id = taken.value
            cancel_now = flight.cancel_asked
        if cancel_now:
            self.library.pcs_cancel(flight.id)
        return flight

    def cancel(self, flight):
        """True when the library had the request in flight and now ends it."""
        with self._lock:
            if flight.id is None:
                flight.cancel_asked = True
                return True
            request_id = flight.id
        return self.library.pcs_cancel(request_id) == 1

    def set_log(self, handler):
        library = self.library
        if handler is None:
            library.pcs_set_log(_native.LOG_CALLBACK(), None)
            self._log_hook = None
            return

        def hook(_user, line):
            handler(line.decode("utf-8", "replace").rstrip("\n"))

        hook_function = _native.LOG_CALLBACK(hook)
        library.pcs_set_log(hook_function, None)
        # The library may still be inside the previous hook on another thread,
        # so earlier hooks stay alive too.
        self._log_hook = (hook_function, self._log_hook)

    def _on_record(self, pointer):
        record = pointer.contents
        with self._lock:
            flight = self._flights.get(record.pUserData)
        if flight is None:
            return
        reason = record.nReason
        if reason == _native.REASON_PROGRESS:
            self._on_progress(flight, record.progress)
        elif reason == _native.REASON_PROXYAUTH:
            self._on_credentials(flight, record.proxyAuth)
        elif reason == _native.REASON_REPLY:
            reply = record.reply
            body = ctypes.string_at(reply.pData, reply.nDataLen) if reply.nDataLen else b""
            self._finish(record.pUserData, flight, body, None)
        elif reason == _native.REASON_FAILURE:
            self._finish(record.pUserData, flight, None, record.failure.nResult)

    def _on_progress(self, flight, fields):
        if flight.on_progress is None or flight.failure is not None:
            return
        try:
            flight.on_progress(fields.nDone, fields.nTotal)
        except BaseException as error:  # noqa: B036 - it must not reach the library
            flight.failure = error
            self.cancel(flight)

    def _on_credentials(self, flight, fields):
        if flight.on_credentials is None or flight.failure is not None:
            return
        try:
            answer = flight.on_credentials(
                fields.szProxyUser.decode("utf-8", "replace"),
                fields.szProxyPassword.decode("utf-8", "replace"),
            )
            if answer is None:
                return
            user, password = (_as_bytes(text) for text in answer)
            for text in (user, password):
                if len(text) >= _native.PROXY_TEXT_SIZE or b"\0" in text:
                    raise ValueError(
                        "proxy credentials must be at most "
                        f"{_native.PROXY_TEXT_SIZE - 1} bytes each, without NUL"
                    )
            fields.szProxyUser = user
            fields.szProxyPassword = password
            fields.bRetry = 1
        except BaseException as error:  # noqa: B036 - it must not reach the library
            flight.failure = error

    def _finish(self, token, flight, body, code):
        with self._lock:
            del self._flights[token]
            self._ended.notify_all()
        future = flight.future
        # A future that its holder cancelled has ended already; the record
        # that follows the cancel finds it done.
        try:
            if flight.failure is not None:
                future.set_exception(flight.failure)
            elif code is not None:
                future.set_exception(self.error(code))
            else:
                future.set_result(body)
        except concurrent.futures.InvalidStateError:
            pass

    def _end_in_flight(self):
        """At the end of the process: no library thread may call into an
        interpreter that is going away, so every request still in flight is
        cancelled and its final record awaited."""
        with self._lock:
            flights = list(self._flights.values())
        for flight in flights:
            self.cancel(flight)
        with self._lock:
            self._ended.wait_for(lambda: not self._flights, _EXIT_WAIT_SECONDS)
            hooked = self._log_hook is not None
        if hooked:
            self.set_log(None)


_runtime = _Runtime()


class RequestFuture(concurrent.futures.Future):
    """The outcome of one request: its reply body, or the Error it failed
    with. It stays pending (never running) until the request's final record.
    cancel() is True unless the outcome is in already: the future is then
    cancelled and the library ends the request, if it is still in flight."""

    def __init__(self):
        super().__init__()
        self._flight = None
        self._cancelling = threading.Lock()

    def cancel(self):
        with self._cancelling:
            if self.done():
                return self.cancelled()
            # Cancelled before the library is asked: its final record, which
            # may come before pcs_cancel returns, then finds the future ended.
            if self._flight is None or not super().cancel():
                return False
            # Tells concurrent.futures.wait and as_completed too, as an
            # executor would for a call it never ran.
            self.set_running_or_notify_cancel()
        _runtime.cancel(self._flight)
        return True


class Client:
    """Sends requests to the services of one PCS server.

    proxy is "host:port" or (host, port) of an HTTP proxy for every request,
    or "system" (SYSTEM_PROXY): each request then goes through the proxy the
    system's settings choose for it (on Linux http_proxy and no_proxy, the
    desktop's settings and PAC files as libproxy reads them; on Windows the
    user's proxy settings), or straight where they say so. proxy_user and
    proxy_password are the credentials for the proxy (Basic or Digest, as it
    asks). These are the library's start-up settings, shared by the whole
    process (see the module's text). on_credentials(user, password), called when the proxy
    asks for credentials with those in use, returns a new (user, password)
    to try again with, which later requests keep using, or None to give up.
    connect_timeout and read_timeout (seconds) limit the connect and the wait
    for each byte of the reply; None keeps the library's own limits.
    """

    def __init__(
        self,
        server,
        port=8080,
        proxy=None,
        proxy_user=None,
        proxy_password=None,
        on_credentials=None,
        *,
        connect_timeout=None,
        read_timeout=None,
    ):
        self.server = server
        self.port = int(port)
        if not 0 < self.port < 65536:
            raise ValueError(f"port must be 1 to 65535, not {port!r}")
        self.on_credentials = on_credentials
        self._connect_ms = _milliseconds("connect_timeout", connect_timeout)
        self._byte_ms = _milliseconds("read_timeout", read_timeout)
        address = proxy if proxy in (None, SYSTEM_PROXY) else _proxy_address(proxy)
        _runtime.start((address, proxy_user, proxy_password))

    def submit(self, service, data, on_progress=None, *, timeout=None):
        """Hands the request to the library and returns its RequestFuture at
        once. on_progress(done, total) is called, on a library thread, for
        each block of the reply body as it arrives. timeout (seconds) limits
        the whole request. An Error when the library did not take it.

        Python callbacks (on_progress, on_credentials, the future's done
        callbacks) run on library threads; an exception from on_progress or
        on_credentials ends the request, and the future raises it."""
        body = _as_bytes(data)
        buffer = ctypes.create_string_buffer(body, len(body))
        request = _native.Request()
        request.size = ctypes.sizeof(_native.Request)
        request.host = str(self.server).encode("utf-8")
        request.port = self.port
        request.service = str(service).encode("utf-8")
        request.body = ctypes.cast(buffer, ctypes.c_void_p)
        request.body_length = len(body)
        request.connect_limit_ms = self._connect_ms
        request.byte_limit_ms = self._byte_ms
        request.request_limit_ms = _milliseconds("timeout", timeout)
        future = RequestFuture()
        future._flight = _runtime.submit(request, future, on_progress, self.on_credentials)
        return future

    def send(self, service, data, timeout=None):
        """The reply body of one request; raises the Error it failed with."""
        future = self.submit(service, data, timeout=timeout)
        try:
            return future.result()
        except BaseException:
            if not future.done():
                future.cancel()
            raise


def version():
    """The library's version."""
    return _runtime.library.pcs_version().decode("utf-8", "replace")


def failure_text(code):
    """The library's sentence for a failure code."""
    return _runtime.failure_text(code)


def set_log(handler):
    """Sends the library's trace lines, and a line on the cause of each
    failed request, to handler(line) instead of the library's default
    output; None restores that. The handler runs on library threads."""
    _runtime.set_log(handler)


__all__ = ["Client", "RequestFuture", "SettingsError", "Error", "failure_text", "set_log", "version"]
