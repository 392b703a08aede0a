#!/usr/bin/env python3
"""End-to-end tests of livemedia-server's HTTP layer: requests framed to be
read one way by a proxy and another by the server, HEAD, and a server that
runs out of file descriptors.

Built on server_test.py's helpers; the same rules: loopback only, ports
picked at run time, every process ended by its pid.

Usage: http_layer_test.py --server PATH [--work DIR] [unittest arguments, e.g. -k Framing]
"""

import http.client
import os
import re
import select
import shutil
import socket
import sys
import time
import unittest

import server_test as st


def exchange(port, data, timeout=5.0):
    """Sends raw bytes; returns (status or None, whole reply, closed by the
    server within the timeout)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    reply, closed = b"", False
    try:
        try:
            sock.sendall(data)
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                piece = sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not piece:
                closed = True
                break
            reply += piece
    finally:
        sock.close()
    match = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
    return (int(match.group(1)) if match else None), reply, closed


def stderr_until(server, pattern, timeout=st.DEADLINE):
    """Reads the server's standard error until a line matches; returns what
    was read (the rest is read at its stop)."""
    seen = ""
    end = time.monotonic() + timeout
    fd = server.process.stderr.fileno()
    while time.monotonic() < end and not re.search(pattern, seen):
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            piece = os.read(fd, 65536).decode(errors="replace")
            if not piece:
                break
            seen += piece
    if not re.search(pattern, seen):
        raise AssertionError("the server never said %r; it said ...%r" % (pattern, seen[-500:]))
    return seen


def sanitized(program, symbol):
    """Whether `program` was built with the sanitizer check `symbol`."""
    with open(program, "rb") as f:
        return symbol in f.read()


def publish(fields, body):
    return b"POST /live/cam9.ts HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + body


def get(target, version=b"1.1", fields=b"Host: x\r\nConnection: close\r\n"):
    return b"GET " + target + b" HTTP/" + version + b"\r\n" + fields + b"\r\n"


class Framing(unittest.TestCase):
    """A request a proxy could frame otherwise is refused and its connection
    closed; the forms a client may rightly send are served."""

    CHUNKED = b"Transfer-Encoding: chunked\r\n"
    CASES = [
        # label, bytes sent, status expected (the server closes after each)
        ("no Host", get(b"/", fields=b""), 400),
        ("two Hosts", get(b"/", fields=b"Host: a\r\nHost: b\r\n"), 400),
        ("two Hosts before HTTP/1.1", get(b"/", b"1.0", b"Host: a\r\nHost: b\r\n"), 400),
        ("a coding without chunked", publish(b"Transfer-Encoding: gzip\r\n", b"abc"), 400),
        ("a coding before chunked",
         publish(b"Transfer-Encoding: gzip, chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n"), 400),
        ("chunked twice", publish(CHUNKED * 2, b"3\r\nabc\r\n0\r\n\r\n"), 400),
        ("chunked and a Content-Length",
         publish(CHUNKED + b"Content-Length: 3\r\n", b"3\r\nabc\r\n0\r\n\r\n"), 400),
        ("a negative chunk size", publish(CHUNKED, b"-5\r\nabcde\r\n"), 400),
        ("an overflowing chunk size", publish(CHUNKED, b"10000000000000000\r\nabc\r\n"), 400),
        ("HTTP/1.0 without Host", get(b"/api/streams", b"1.0", b""), 200),
        ("absolute form", get(b"http://example.com/api/streams"), 200),
        ("absolute form, scheme in capitals", get(b"HTTP://example.com:8080/metrics?x=1"), 200),
        ("absolute form of an unknown path", get(b"http://example.com/nothing"), 404),
    ]

    def test_each_request_gets_its_answer(self):
        with st.Server() as server:
            for label, data, status in self.CASES:
                with self.subTest(label):
                    got, reply, closed = exchange(server.port, data)
                    self.assertEqual(got, status, reply[:200])
                    self.assertTrue(closed, reply[:200])
            metrics = server.metrics()
            self.assertGreaterEqual(metrics['livemedia_refusals_total{reason="bad_request"}'], 9)
            self.assertEqual(metrics["livemedia_streams"], 0, "no publish started")
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


class Head(unittest.TestCase):
    def test_head_is_get_without_the_body(self):
        clip = st.make_clip("joins.ts", 6)
        with st.Server() as server:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            try:
                for path in ("/", "/metrics", "/watch/cam1", "/assets/watch.js"):
                    with self.subTest(path):
                        conn.request("GET", path)
                        got = conn.getresponse()
                        body = got.read()
                        conn.request("HEAD", path)
                        head = conn.getresponse()
                        self.assertEqual(head.status, 200)
                        self.assertEqual(head.read(), b"")
                        self.assertEqual(head.getheader("Content-Type"), got.getheader("Content-Type"))
                        if path != "/metrics":  # its figures move
                            self.assertEqual(int(head.getheader("Content-Length")), len(body))
                # The connection is still in step: nothing was sent after a header.
                conn.request("GET", "/api/streams")
                self.assertEqual(conn.getresponse().status, 200)
            finally:
                conn.close()
            status, reply, _ = exchange(server.port, b"HEAD /live/cam1.ts HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status, 404)
            self.assertTrue(reply.endswith(b"\r\n\r\n"), reply)
            publisher = st.Publisher(server.port, "cam1", clip, rate=os.path.getsize(clip) / 6)
            publisher.start()
            server.wait_live("cam1")
            status, reply, closed = exchange(server.port, b"HEAD /live/cam1.ts HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status, 200)
            self.assertIn(b"Content-Type: video/mp2t\r\n", reply)
            self.assertTrue(reply.endswith(b"\r\n\r\n") and closed, reply)
            self.assertEqual(server.streams()["cam1"]["viewers"], 0)
            publisher.join(st.DEADLINE)
            self.assertEqual(publisher.status, 200)
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)


@unittest.skipUnless(shutil.which("prlimit"), "needs prlimit (util-linux)")
class Descriptors(unittest.TestCase):
    """The open-file limit: the server pauses accepting instead of spinning,
    and its default connection limit stays under it."""

    def test_out_of_descriptors_accepting_pauses_and_resumes(self):
        if sanitized(st.SERVER, b"__ubsan_handle_dynamic_type_cache_miss"):
            # UBSan's vptr check probes memory through a pipe, which it
            # cannot open once the process is out of descriptors.
            self.skipTest("UBSan misreports once its process is out of descriptors")
        # All from one address: its limit of connections still sending a
        # header is lifted, so that the descriptors run out first.
        with st.Server("--max-connections", "1000", "--max-connections-per-address", "0",
                       wrapper=["prlimit", "--nofile=96:96", "--"]) as server:
            socks = []
            try:
                for _ in range(120):
                    socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                said = stderr_until(server, r"accepting pauses")
            finally:
                for sock in socks:
                    sock.close()
            st.wait_for(lambda: server.get("/api/streams")[0] == 200, "accepting again")
            status, _ = server.stop()
            said += server.stderr
            self.assertEqual(status, 0, said)
            st.assert_pauses_once_per_starvation(self, said)

    def test_the_default_connection_limit_follows_the_open_file_limit(self):
        # 100 descriptors leave room for 36 connections.
        with st.Server(wrapper=["prlimit", "--nofile=100:100", "--"]) as server:
            socks = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
                     for _ in range(40)]
            try:
                st.wait_for(lambda: exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                             timeout=2)[0] == 503, "a 503 at the limit")
            finally:
                for sock in socks:
                    sock.close()
            status, _ = server.stop()
            self.assertEqual(status, 0, server.stderr)
            self.assertNotIn("accepting pauses", server.stderr)


if __name__ == "__main__":
    # server_test's main sets its globals and runs this module's cases.
    sys.exit(st.main())
