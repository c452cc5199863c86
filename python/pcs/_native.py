"""The library's C interface as ctypes sees it: its records, its functions,
and where the shared library is found.

Nothing here knows about futures or clients; this module only mirrors
<pcs/pcs.h>, so that a change of the header is a change of this file alone.
"""

import ctypes
import os
import sys

# Reason codes: nReason of a callback record.
REASON_FAILURE = 0
REASON_PROGRESS = 1
REASON_REPLY = 2
REASON_LINK = 3
REASON_PROXYAUTH = 4

# Link modes: nLinkMode of the settings.
LINK_LAN = 2

# Proxy settings: bBehindProxy of the settings.
PROXY_NONE = 0
PROXY_FIXED = 1
PROXY_SYSTEM = 2

# Room for a proxy user name or password, NUL included.
PROXY_TEXT_SIZE = 256


class FailureFields(ctypes.Structure):
    _fields_ = [("nResult", ctypes.c_int32)]


class ProgressFields(ctypes.Structure):
    _fields_ = [
        ("nResult", ctypes.c_int32),
        ("nPhase", ctypes.c_int32),
        ("pData", ctypes.c_void_p),
        ("nDone", ctypes.c_uint32),
        ("nTotal", ctypes.c_uint32),
    ]


class ReplyFields(ctypes.Structure):
    _fields_ = [
        ("nResult", ctypes.c_int32),
        ("pData", ctypes.c_void_p),
        ("nDataLen", ctypes.c_uint32),
    ]


class LinkFields(ctypes.Structure):
    _fields_ = [("nResult", ctypes.c_int32)]


class ProxyAuthFields(ctypes.Structure):
    _fields_ = [
        ("szProxyUser", ctypes.c_char * PROXY_TEXT_SIZE),
        ("szProxyPassword", ctypes.c_char * PROXY_TEXT_SIZE),
        ("bRetry", ctypes.c_int32),
    ]


class Variants(ctypes.Union):
    _fields_ = [
        ("failure", FailureFields),
        ("progress", ProgressFields),
        ("reply", ReplyFields),
        ("link", LinkFields),
        ("proxyAuth", ProxyAuthFields),
    ]


class CallbackRecord(ctypes.Structure):
    _anonymous_ = ("variant",)
    _fields_ = [
        ("nReason", ctypes.c_int32),
        ("pUserData", ctypes.c_void_p),
        ("variant", Variants),
    ]


# The library calls back with the C calling convention on every platform.
CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(CallbackRecord))
LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class Settings(ctypes.Structure):
    _fields_ = [
        ("nReserved", ctypes.c_int32),
        ("hInstance", ctypes.c_void_p),
        ("nLinkMode", ctypes.c_int32),
        ("pfnCallback", CALLBACK),
        ("pUserData", ctypes.c_void_p),
        ("bBehindProxy", ctypes.c_int32),
        ("pszProxyHost", ctypes.c_char_p),
        ("nProxyPort", ctypes.c_uint32),
        ("pszProxyUser", ctypes.c_char_p),
        ("pszProxyPassword", ctypes.c_char_p),
    ]


class Request(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_uint32),
        ("service", ctypes.c_char_p),
        ("body", ctypes.c_void_p),
        ("body_length", ctypes.c_uint32),
        ("callback", CALLBACK),
        ("user_data", ctypes.c_void_p),
        ("connect_limit_ms", ctypes.c_uint32),
        ("byte_limit_ms", ctypes.c_uint32),
        ("request_limit_ms", ctypes.c_uint32),
    ]


if sys.platform == "win32":
    LIBRARY_NAME = "pcsclient.dll"
elif sys.platform == "darwin":
    LIBRARY_NAME = "libpcs.dylib"
else:
    LIBRARY_NAME = "libpcs.so"


def _candidates():
    """Where the library may be, in the order it is looked for: the path
    that PCS_LIBRARY names, a copy installed beside this package, then the
    system's own search (an installed prefix on the loader's path)."""
    named = os.environ.get("PCS_LIBRARY")
    if named:
        return [named], True
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    found = [beside] if os.path.exists(beside) else []
    found.append(LIBRARY_NAME)
    if sys.platform != "win32":
        found.append(LIBRARY_NAME + ".0")
    return found, False


def load():
    """The library with its functions declared. OSError when it cannot be
    loaded, saying where it was looked for."""
    paths, named = _candidates()
    failures = []
    for path in paths:
        try:
            library = ctypes.CDLL(path)
            break
        except OSError as error:
            failures.append(f"{path}: {error}")
    else:
        hint = "" if named else " (set PCS_LIBRARY to the path of the library)"
        raise OSError("the PCS library cannot be loaded" + hint + ": " + "; ".join(failures))

    library.pcs_start.argtypes = [ctypes.POINTER(Settings)]
    library.pcs_start.restype = ctypes.c_int32
    library.pcs_submit.argtypes = [ctypes.POINTER(Request), ctypes.POINTER(ctypes.c_uint64)]
    library.pcs_submit.restype = ctypes.c_int32
    library.pcs_cancel.argtypes = [ctypes.c_uint64]
    library.pcs_cancel.restype = ctypes.c_int32
    library.pcs_set_log.argtypes = [LOG_CALLBACK, ctypes.c_void_p]
    library.pcs_set_log.restype = None
    library.pcs_failure_text.argtypes = [ctypes.c_int32]
    library.pcs_failure_text.restype = ctypes.c_char_p
    library.pcs_version.argtypes = []
    library.pcs_version.restype = ctypes.c_char_p
    return library
