"""Requests through a real squid that wants Basic credentials, named by the
Client or by the system's proxy settings. Each case runs in a process of its
own, as the proxy belongs to the library's start-up settings."""

import json
import os
import subprocess
import sys

import pytest
from conftest import ROOT

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proxy_host.py")
REPLIES = ["through 0", "through 1"]
RIGHT = ["aladdin", "open sesame"]


@pytest.mark.parametrize(
    "user, password, answers, outcomes, asked",
    [
        # The start-up credentials are right: nothing is asked.
        ("aladdin", "open sesame", None, REPLIES, []),
        # None given: asked once; the second request keeps the answer.
        (None, None, [RIGHT], REPLIES, [["", ""]]),
        # A wrong answer is asked about again, with the wrong credentials in use.
        (None, None, [["aladdin", "open says me"], RIGHT], REPLIES,
         [["", ""], ["aladdin", "open says me"]]),
        # Giving up, or having no callback at all, ends with the proxy's refusal.
        ("aladdin", "wrong", [], ["ProxyAuthError"] * 2,
         [["aladdin", "wrong"], ["aladdin", "wrong"]]),
        (None, None, None, ["ProxyAuthError"] * 2, []),
        # An exception in the callback ends the request with it.
        (None, None, ["raise", "raise"], ["Refused"] * 2, [["", ""], ["", ""]]),
    ],
)
def test_the_proxy_question_is_answered_by_on_credentials(
    server, squid, user, password, answers, outcomes, asked
):
    case = {
        "server_port": server.port,
        "proxy_port": squid.port,
        "user": user,
        "password": password,
        "answers": answers,
    }
    assert run_host(case) == {"outcomes": outcomes, "asked": asked}


def run_host(case, environment=None):
    """What proxy_host.py printed for the case, in an environment of its own."""
    environment = dict(environment or os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    run = subprocess.run(
        [sys.executable, HOST, json.dumps(case)],
        capture_output=True, text=True, timeout=120, env=environment,
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    return json.loads(run.stdout)


SETTINGS = ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy")


@pytest.mark.parametrize(
    "http_proxy, no_proxy, outcomes",
    [
        # squid asks for credentials that none were given for; localhost
        # goes straight.
        ("squid", "localhost", ["ProxyAuthError", "through 1"]),
        (None, None, ["through 0", "through 1"]),
        ("http://127.0.0.1:99999", None, ["ConnectError", "ConnectError"]),
    ],
)
def test_the_systems_proxy_is_asked_for_each_request(server, squid, http_proxy, no_proxy, outcomes):
    environment = {name: value for name, value in os.environ.items() if name not in SETTINGS}
    if http_proxy is not None:
        environment["http_proxy"] = (
            f"http://127.0.0.1:{squid.port}" if http_proxy == "squid" else http_proxy
        )
    if no_proxy is not None:
        environment["no_proxy"] = no_proxy
    case = {
        "server_port": server.port,
        "user": None,
        "password": None,
        "answers": None,
        "system": True,
        "hosts": ["127.0.0.1", "localhost"],
    }
    assert run_host(case, environment) == {"outcomes": outcomes, "asked": []}
