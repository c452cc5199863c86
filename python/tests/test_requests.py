"""Requests through the package to a real pcs-server on loopback."""

import concurrent.futures
import random
import threading

import pytest
from conftest import free_port, no_request_in_flight

import pcs

# Replies longer than this are received into a spool file.
MEMORY_REPLY_LIMIT = 10240
# A limit that the library's own (30 s connect, 60 s a byte) would overrun.
LIMIT_GUARD_S = 15


def blob(count):
    """What the server's Blob and Slow services reply to `count`."""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    return (letters * (count // 26 + 1))[:count]


@pytest.mark.parametrize(
    "body, reply",
    [
        (b"hello", b"hello"),
        (bytes(range(256)) * 3, bytes(range(256)) * 3),  # NULs and high bytes pass whole
        ("grüße", "grüße".encode("utf-8")),
        (bytearray(b"bytes-like"), b"bytes-like"),
    ],
)
def test_echo_replies_with_the_body(client, body, reply):
    assert client.send("Echo", body) == reply


@pytest.mark.parametrize("count", [MEMORY_REPLY_LIMIT, MEMORY_REPLY_LIMIT + 1, 5_000_000])
def test_long_replies_come_whole_with_progress(client, count):
    progress = []
    future = client.submit("Blob", str(count), on_progress=lambda done, total: progress.append((done, total)))
    assert future.result() == blob(count)
    assert progress, "no progress record"
    assert all(total == count for _, total in progress)
    done = [d for d, _ in progress]
    assert done == sorted(done) and done[-1] == count


@pytest.mark.parametrize(
    "server_name, port, service, data, error",
    [
        ("127.0.0.1", None, "Nope", b"x", pcs.NoSuchServiceError),
        ("127.0.0.1", None, "Blob", b"not a count", pcs.ExchangeError),
        ("127.0.0.1", "closed", "Echo", b"x", pcs.ConnectError),
    ],
)
def test_failures_raise_their_error(server, server_name, port, service, data, error):
    port = server.port if port is None else free_port()
    with pytest.raises(error) as raised:
        pcs.Client(server_name, port).send(service, data)
    assert raised.value.code == error.code < 0
    assert raised.value.text == pcs.failure_text(error.code)
    assert raised.value.text in str(raised.value)


def test_a_request_without_server_is_not_taken(server):
    with pytest.raises(pcs.BadRequestError) as refused:
        pcs.Client("", server.port).submit("Echo", b"x")
    assert refused.value.code == -1


def test_every_failure_code_has_a_sentence():
    texts = [pcs.failure_text(code) for code in range(-8, 0)]
    assert all(texts) and len(set(texts)) == len(texts)
    assert pcs.failure_text(12345)
    assert pcs.version()


def test_a_second_client_with_other_start_up_settings_is_refused(client):
    with pytest.raises(pcs.SettingsError):
        pcs.Client("127.0.0.1", 1, proxy="127.0.0.1:3128")


def test_cancel_in_flight_ends_the_request(client):
    started = threading.Event()
    future = client.submit("Slow", "5000000", on_progress=lambda done, total: started.set())
    assert started.wait(LIMIT_GUARD_S)
    assert future.cancel()
    assert future.cancelled() and future.cancel()
    with pytest.raises(concurrent.futures.CancelledError):
        future.result()
    assert no_request_in_flight()


def test_cancel_after_the_reply_changes_nothing(client):
    future = client.submit("Echo", b"done")
    assert future.result() == b"done"
    assert not future.cancel()
    assert future.result() == b"done" and not future.cancelled()


@pytest.mark.parametrize(
    "stall, limits, service, error",
    [
        ("connect", {"connect_timeout": 0.3}, "Echo", pcs.ConnectError),
        ("accept", {"read_timeout": 0.3}, "Echo", pcs.ExchangeError),
        ("server", {"timeout": 0.5}, "Slow", pcs.AbortedError),
    ],
)
def test_limits_end_a_stalled_request_with_their_code(
    server, stalling_listener, stall, limits, service, error
):
    timeout = limits.pop("timeout", None)
    port = server.port if stall == "server" else stalling_listener(stall).port
    client = pcs.Client("127.0.0.1", port, **limits)
    future = client.submit(service, "5000000", timeout=timeout)
    with pytest.raises(error):
        future.result(LIMIT_GUARD_S)


def test_the_log_hook_tells_why_a_connect_failed(client):
    lines = []
    pcs.set_log(lines.append)
    try:
        with pytest.raises(pcs.ConnectError):
            pcs.Client("127.0.0.1", free_port()).send("Echo", b"x")
    finally:
        pcs.set_log(None)
    assert any("refused" in line for line in lines), lines


def test_an_exception_in_on_progress_ends_the_request_and_is_raised(client):
    class Stop(Exception):
        pass

    def on_progress(done, total):
        raise Stop(done)

    future = client.submit("Slow", "5000000", on_progress=on_progress)
    with pytest.raises(Stop):
        future.result(LIMIT_GUARD_S)
    assert no_request_in_flight()


def test_a_raising_log_hook_is_reported_not_lost(client, unraisable):
    def hook(line):
        raise RuntimeError("hook")

    pcs.set_log(hook)
    try:
        with pytest.raises(pcs.ConnectError):
            pcs.Client("127.0.0.1", free_port()).send("Echo", b"x")
    finally:
        pcs.set_log(None)
    assert unraisable and all(u.exc_type is RuntimeError for u in unraisable)
    unraisable.clear()


def test_concurrent_futures_with_random_cancels_each_end_once(client):
    rng = random.Random(20240518)
    endings = {}
    endings_lock = threading.Lock()

    def ended(future):
        with endings_lock:
            endings[future] = endings.get(future, 0) + 1

    futures = []
    expected = {}
    for i in range(200):
        if i % 2:
            count = rng.randrange(1, 60000)
            future = client.submit("Slow", str(count))
            expected[future] = blob(count)
        else:
            future = client.submit("Echo", f"request {i}")
            expected[future] = f"request {i}".encode()
        future.add_done_callback(ended)
        futures.append(future)

    # Cancels at random moments, many of them racing the reply.
    cancelled = set()
    for future in rng.sample(futures, 100):
        threading.Event().wait(rng.random() * 0.005)
        if future.cancel():
            cancelled.add(future)

    concurrent.futures.wait(futures, LIMIT_GUARD_S * 4)
    assert no_request_in_flight()
    assert all(endings.get(future) == 1 for future in futures)
    for future in futures:
        if future in cancelled:
            assert future.cancelled()
        else:
            # Not cancelled, or its reply won the race: the reply, never -4.
            assert future.result() == expected[future]
