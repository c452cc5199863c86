"""PCS for Python: requests to the services of a PCS server through the PCS
client library, as concurrent.futures futures.

    import pcs

    client = pcs.Client("pcs.example.org", 8080)
    reply = client.send("Echo", b"hello")           # b"hello", or a pcs.Error
    future = client.submit("Blob", b"5000000", on_progress=print)
    body = future.result()

    # Each request through the proxy the system's settings choose for it.
    client = pcs.Client("pcs.example.org", 8080, proxy=pcs.SYSTEM_PROXY)

The library (libpcs.so, on Windows pcsclient.dll) is the one that PCS_LIBRARY
names, else a copy beside this package, else the one the system's loader
finds.
"""

from .client import (
    SYSTEM_PROXY,
    Client,
    RequestFuture,
    SettingsError,
    failure_text,
    set_log,
    version,
)
from .errors import (
    AbortedError,
    BadRequestError,
    BadVersionError,
    ConnectError,
    Error,
    ExchangeError,
    NoSuchServiceError,
    OfflineError,
    ProxyAuthError,
    StartError,
)

__version__ = "0.1.0"

__all__ = [
    "AbortedError",
    "BadRequestError",
    "BadVersionError",
    "Client",
    "ConnectError",
    "Error",
    "ExchangeError",
    "NoSuchServiceError",
    "OfflineError",
    "ProxyAuthError",
    "RequestFuture",
    "SYSTEM_PROXY",
    "SettingsError",
    "StartError",
    "failure_text",
    "set_log",
    "version",
]
