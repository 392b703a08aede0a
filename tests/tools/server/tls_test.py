#!/usr/bin/env python3
"""End-to-end tests of the server's TLS side: FFmpeg publishing and
watching over https://, what the TLS port refuses (TLS 1.1, plaintext, a
handshake that stalls, an address over its limit), the certificate's
reload on SIGHUP while a viewer plays, and the certificates it refuses at
start-up and on reload.

The certificates are made here with openssl, in the test's own folder.
Every server and client runs on loopback with ports chosen at run time;
every process is ended by its pid.

Usage: tls_test.py --server PATH [unittest arguments, e.g. -k Reload]
"""

import http.server
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

import server_test as st
from access_test import publish_status
from server_test import DEADLINE, Publisher, Server, wait_for

# openssl ca's least configuration, for a certificate with chosen dates.
CA_CONFIG = """[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = p
[p]
commonName = supplied
"""


def openssl(*args, cwd=None):
    result = subprocess.run(["openssl"] + list(args), capture_output=True,
                            text=True, timeout=DEADLINE, cwd=cwd)
    if result.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], result.stderr))


def make_cert(name, serial):
    """A self-signed certificate for 127.0.0.1 and its key, in their own
    folder: (cert, key)."""
    folder = os.path.join(st.WORK, name)
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-set_serial", str(serial))
    return cert, key


def make_expired_cert(name):
    """A certificate that expired in 2020, signed by its own key."""
    folder = os.path.join(st.WORK, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "cfg"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
            "-out", "req.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    openssl("ca", "-batch", "-config", "cfg", "-selfsign", "-keyfile", "key.pem",
            "-in", "req.csr", "-startdate", "20200101000000Z",
            "-enddate", "20200102000000Z", "-out", "cert.pem", cwd=folder)
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


def copy(source, target):
    with open(source, "rb") as f:
        data = f.read()
    with open(target + ".new", "wb") as f:
        f.write(data)
    os.replace(target + ".new", target)


def der_of(cert):
    with open(cert) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def served_cert(port):
    """The certificate a new TLS connection to `port` is shown, as DER."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def closed_within(sock, seconds):
    """True if the server closes `sock` (or resets it) within `seconds`
    without sending a byte of HTTP."""
    sock.settimeout(seconds)
    try:
        data = sock.recv(4096)
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return not data.startswith(b"HTTP/")


class LogWatch(threading.Thread):
    """Collects a server's standard error, line by line, as it comes."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process, self.lines, self.lock = process, [], threading.Lock()

    def run(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line)

    def count(self, pattern):
        with self.lock:
            return sum(1 for line in self.lines if re.search(pattern, line))


class TlsViewer(threading.Thread):
    """GET /live/NAME.ts over TLS, verified against `ca`, counting the
    body's bytes until the server ends it or `stop` is set."""

    def __init__(self, port, name, ca):
        super().__init__(daemon=True)
        self.port, self.name, self.ca = port, name, ca
        self.received = 0
        self.stop = threading.Event()
        self.error = None

    def run(self):
        context = ssl.create_default_context(cafile=self.ca)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    tls.sendall(b"GET /live/%s.ts HTTP/1.1\r\nHost: test\r\n\r\n"
                                % self.name.encode())
                    while not self.stop.is_set():
                        piece = tls.recv(65536)
                        if not piece:
                            break
                        self.received += len(piece)
        except (OSError, ssl.SSLError) as e:
            self.error = e


def stop_server(server, watch):
    server.process.send_signal(signal.SIGTERM)
    status = server.process.wait(DEADLINE)
    watch.join(DEADLINE)
    return status


class Https(unittest.TestCase):
    def test_ffmpeg_publishes_and_watches_and_the_port_refuses_what_is_not_tls_1_2(self):
        clip = st.make_clip("tls.ts", 4)
        cert, key = make_cert("served", 1001)
        with Server("--https", "127.0.0.1:0", "--rtmps", "127.0.0.1:0",
                    "--tls-cert", cert, "--tls-key", key,
                    "--header-timeout", "3", "--max-connections-per-address", "3") as server:
            port = server.https_port
            url = "https://127.0.0.1:%d/live/cam.ts" % port
            publisher = subprocess.Popen(
                ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "mpegts",
                 "-method", "POST", "-ca_file", cert, "-tls_verify", "1", url],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                server.wait_live("cam")
                watched = os.path.join(st.WORK, "watched.ts")
                viewer = st.run(["ffmpeg", "-v", "error", "-y", "-ca_file", cert,
                                 "-tls_verify", "1", "-i", url, "-c", "copy", "-f", "mpegts",
                                 watched])
                self.assertEqual(viewer.returncode, 0, viewer.stderr)
                self.assertGreater(len(st.video_frames(watched)), 25)
                self.assertEqual(st.decode_errors(watched), "")
            finally:
                _, errors = publisher.communicate(timeout=DEADLINE)
            self.assertEqual(publisher.returncode, 0, errors)

            # RTMPS: FFmpeg's client, the same certificate, RTMP's publishers.
            rtmps = subprocess.Popen(
                ["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
                 "-tls_verify", "0", "rtmps://127.0.0.1:%d/live/rcam" % server.rtmps_port],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                self.assertEqual(server.wait_live("rcam")["protocol"], "rtmp")
            finally:
                _, errors = rtmps.communicate(timeout=DEADLINE)
            self.assertEqual(rtmps.returncode, 0, errors)

            # The pages come over TLS as over HTTP.
            pages = st.run(["curl", "-s", "--cacert", cert,
                            "https://127.0.0.1:%d/metrics" % port])
            self.assertIn("livemedia_streams", pages.stdout)

            refused = [
                # label, client command
                ("TLS 1.1", ["curl", "-s", "--cacert", cert, "--tls-max", "1.1",
                             "https://127.0.0.1:%d/" % port]),
                ("no TLS", ["curl", "-s", "http://127.0.0.1:%d/" % port]),
            ]
            for label, command in refused:
                with self.subTest(label):
                    result = st.run(command)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertNotIn("HTTP/", result.stdout)

            with self.subTest("stalled handshake"):
                silent = socket.create_connection(("127.0.0.1", port))
                self.assertTrue(closed_within(silent, DEADLINE))
                silent.close()

            with self.subTest("over the address's limit"):
                held = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
                # The fourth is closed at once, while the three still wait
                # for the handshake's timeout.
                extra = socket.create_connection(("127.0.0.1", port))
                self.assertTrue(closed_within(extra, DEADLINE))
                held[0].setblocking(False)
                with self.assertRaises(BlockingIOError):
                    held[0].recv(1)
                for sock in held + [extra]:
                    sock.close()
            self.assertEqual(server.stop()[0], 0)


class Certificates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.good = make_cert("good", 2001)
        cls.other = make_cert("other", 2002)
        cls.expired = make_expired_cert("expired")
        garbage = os.path.join(st.WORK, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n")
        cls.bad = [
            # label, cert, key, what the log says
            ("expired", cls.expired[0], cls.expired[1], "has expired"),
            ("key does not fit", cls.good[0], cls.other[1], "does not fit"),
            ("unreadable", garbage, cls.good[1], "cannot read a certificate"),
        ]

    def test_a_bad_certificate_or_an_open_public_listener_refuses_the_start(self):
        # The secure default covers the TLS listener: off loopback, no keys.
        cases = [(label, cert, key, reason, "127.0.0.1:0")
                 for label, cert, key, reason in self.bad]
        cases.append(("public, no keys", self.good[0], self.good[1],
                      "refusing to listen on 0.0.0.0", "0.0.0.0:0"))
        for label, cert, key, reason, https in cases:
            with self.subTest(label):
                result = st.run([st.SERVER, "--http", "127.0.0.1:0", "--https", https,
                                 "--tls-cert", cert, "--tls-key", key,
                                 "--rtmp", "off", "--srt", "off"])
                self.assertEqual(result.returncode, 2)
                self.assertIn(reason, result.stderr)

    def test_sighup_reloads_for_new_connections_and_keeps_the_old_on_a_bad_one(self):
        clip = st.make_clip("reload.ts", 30)
        cert = os.path.join(st.WORK, "live-cert.pem")
        key = os.path.join(st.WORK, "live-key.pem")
        copy(self.good[0], cert)
        copy(self.good[1], key)
        with Server("--https", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key) as server:
            watch = LogWatch(server.process)
            watch.start()
            publisher = Publisher(server.port, "cam", clip, rate=os.path.getsize(clip) / 30)
            publisher.start()
            server.wait_live("cam")
            # The viewer trusts only the first certificate: its connection
            # must go on with it across the reload.
            viewer = TlsViewer(server.https_port, "cam", self.good[0])
            viewer.start()
            wait_for(lambda: viewer.received > 0, "the viewer's first bytes")
            self.assertEqual(served_cert(server.https_port), der_of(self.good[0]))

            copy(self.other[0], cert)
            copy(self.other[1], key)
            server.process.send_signal(signal.SIGHUP)
            wait_for(lambda: watch.count(r"TLS certificate reloaded") == 1, "the reload")
            self.assertEqual(served_cert(server.https_port), der_of(self.other[0]))
            before = viewer.received
            wait_for(lambda: viewer.received > before, "the viewer's bytes after the reload")

            for kept, (label, bad_cert, bad_key, reason) in enumerate(self.bad, 1):
                with self.subTest(label):
                    copy(bad_cert, cert)
                    copy(bad_key, key)
                    server.process.send_signal(signal.SIGHUP)
                    wait_for(lambda: watch.count(r"TLS certificate kept: .*" + reason) == 1,
                             "the refusal")
                    self.assertEqual(watch.count(r"TLS certificate kept"), kept)
                    self.assertEqual(served_cert(server.https_port), der_of(self.other[0]))
            self.assertIsNone(viewer.error)
            viewer.stop.set()
            self.assertEqual(stop_server(server, watch), 0)
            publisher.join(DEADLINE)


class EdgeOverTls(unittest.TestCase):
    def test_an_edge_pulls_from_an_https_origin_only_with_a_certificate_it_trusts(self):
        clip = st.make_clip("edge.ts", 6)
        cert, key = make_cert("origin", 3001)
        stranger, _ = make_cert("stranger", 3002)
        with Server("--https", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key) as origin:
            publisher = Publisher(origin.port, "cam", clip, rate=os.path.getsize(clip) / 6)
            publisher.start()
            origin.wait_live("cam")
            cases = [
                # label, CA the edge trusts, status its viewer gets, what its log says
                ("the origin's CA", cert, 200, None),
                ("another CA", stranger, 502, "not trusted"),
            ]
            for label, ca, status, logged in cases:
                with self.subTest(label):
                    with Server("--origin", "https://127.0.0.1:%d" % origin.https_port,
                                "--origin-ca", ca) as edge:
                        watched = os.path.join(st.WORK, "edge-%d.ts" % status)
                        viewer = st.Viewer(edge.port, "cam", watched)
                        viewer.start()
                        viewer.connected.wait(DEADLINE)
                        self.assertEqual(viewer.status, status)
                        if status == 200:
                            viewer.first_bytes.wait(DEADLINE)
                            self.assertTrue(viewer.first_bytes.is_set())
                        self.assertEqual(edge.stop()[0], 0)
                        if logged:
                            self.assertIn(logged, edge.stderr)
            publisher.join(DEADLINE)


class AllowEveryPublish(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class HookOverTls(unittest.TestCase):
    def test_an_https_hook_is_asked_only_with_a_certificate_the_server_trusts(self):
        clip = st.make_clip("hook.ts", 1)
        cert, key = make_cert("hook", 4001)
        stranger, _ = make_cert("hook-stranger", 4002)
        hook = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AllowEveryPublish)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        hook.socket = context.wrap_socket(hook.socket, server_side=True)
        threading.Thread(target=hook.serve_forever, daemon=True).start()
        url = "https://127.0.0.1:%d/publish" % hook.server_address[1]
        try:
            cases = [
                # label, CA the server trusts, publish status, what its log says
                ("the hook's CA", cert, 200, None),
                ("another CA", stranger, 403, "not trusted"),
            ]
            for label, ca, status, logged in cases:
                with self.subTest(label):
                    with Server("--on-publish", url, "--hook-ca", ca) as server:
                        got = publish_status(server.port, "/live/hooked.ts", (), clip)
                        self.assertEqual(200 if got == 204 else got, status)
                        self.assertEqual(server.stop()[0], 0)
                        if logged:
                            self.assertIn(logged, server.stderr)
        finally:
            hook.shutdown()
            hook.server_close()


def main():
    return st.run_tests("livemedia-server-tls-test-", tools=("ffmpeg", "ffprobe", "curl", "openssl"))


if __name__ == "__main__":
    sys.exit(main())
