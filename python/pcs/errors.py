"""The ways a request can fail, one exception class per failure code."""


class Error(Exception):
    """A request failed, or was not taken. `code` is the library's failure
    code (negative), `text` the library's sentence for it."""

    code = None

    def __init__(self, code, text):
        self.code = code
        self.text = text
        super().__init__(f"{text} (PCS code {code})")


class BadRequestError(Error):
    """The request was incomplete: no server host name, say."""

    code = -1


class OfflineError(Error):
    """The network link is down."""

    code = -2


class ConnectError(Error):
    """The connection to the server (or the proxy) did not complete."""

    code = -3


class AbortedError(Error):
    """The request was cancelled, or its connection is gone."""

    code = -4


class BadVersionError(Error):
    """The server refused the protocol version, or is no PCS server."""

    code = -5


class NoSuchServiceError(Error):
    """The server has no service of the requested name."""

    code = -6


class ExchangeError(Error):
    """Any other failed exchange, or no resources for the request."""

    code = -7


class ProxyAuthError(Error):
    """The proxy asked for credentials and no new attempt was made."""

    code = -8


class StartError(Error):
    """The library did not start."""


_BY_CODE = {
    cls.code: cls
    for cls in (
        BadRequestError,
        OfflineError,
        ConnectError,
        AbortedError,
        BadVersionError,
        NoSuchServiceError,
        ExchangeError,
        ProxyAuthError,
    )
}


def error_class(code):
    """The class for a failure code; the base class for a code this package
    does not know yet."""
    return _BY_CODE.get(code, Error)
