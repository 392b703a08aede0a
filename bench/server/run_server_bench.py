#!/usr/bin/env python3
"""Measures livemedia-server beside the peers Debian packages: nginx with its
RTMP module and GStreamer's tcpserversink, on one clip, in one run.

1. Late viewer's time to the first decoded frame: FFmpeg as a low-probe
   client joins each server at random moments of the key-frame interval.
2. Fan-out: one publisher to many viewers of livemedia-fanout-reader, which
   checks every byte they get; the server's CPU time per Gbit delivered,
   viewers cut and the delivery lag.

Everything runs on loopback, on ports picked at run time, each peer with its
own configuration in a temporary folder; every process it starts is ended
by its pid. Writes bench/server/results.json (every raw figure) and
bench/sections/server.md, the section bench/run_benchmarks.py appends to
BENCHMARKS.md.

    python3 bench/server/run_server_bench.py [--joins 20] [--counts 200,500,1000]
    python3 bench/server/run_server_bench.py --quick      # a smoke run, written under build/
    python3 bench/server/run_server_bench.py --from-results   # rewrite RESULTS.md only
    python3 bench/server/run_server_bench.py --audio-join [--before-server PATH]

--audio-join measures only the join's audio on a clip with AAC (see
audio_join below), beside an earlier build with --before-server, and
writes its own section, bench/sections/server-audio.md.
"""

import argparse
import datetime
import hashlib
import hmac
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "release")
HERE = os.path.join(ROOT, "bench", "server")
SECTION = os.path.join(ROOT, "bench", "sections", "server.md")
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"

KEY_INTERVAL_S = 4
FRAME_RATE = 25
CLIP_SECONDS = 20
VIDEO_KBPS = 3800
# The clip of the largest crowds: 10,000 viewers of it fit in the loopback.
LOW_KBPS = 1000
MAX_VIEWERS = 12000
STREAM = "bench"

# The client every server gets, as a new user runs it: without a low probe,
# FFmpeg spends seconds probing and hides the difference.
CLIENT = ["-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0"]
# The same without nobuffer, which drops the packets read while probing: a
# stream that opens with its key frame loses that frame to the probe.
CLIENTS = [("nobuffer", CLIENT), ("buffered", CLIENT[2:])]
JOIN_TIMEOUT_S = 15


def log(message):
    print(message, file=sys.stderr, flush=True)


class Processes:
    """Every process the run starts, ended by its pid, newest first."""

    def __init__(self):
        self.running = []

    def start(self, command, log_path, **kwargs):
        log("+ " + " ".join(command))
        out = open(log_path, "ab")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", out),
                                   stderr=out, **kwargs)
        out.close()
        self.running.append(process)
        return process

    def stop(self, process, grace=5.0):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def free_port():
    # The peers take a port number, not 0; one freed this instant is the
    # nearest they can get, and a clash shows as a start that fails.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    # Read from the kernel's table rather than by connecting: GStreamer's
    # tcpserversrc takes a single client, and a probe would be it.
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(fields[1] == wanted and fields[3] == "0A"
                   for fields in (line.split() for line in f.readlines()[1:]))


def wait_for_port(port, process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"process {process.pid} ended with {process.returncode} before listening")
        if listening(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def make_clip(path, kbps=VIDEO_KBPS):
    gop = KEY_INTERVAL_S * FRAME_RATE
    subprocess.run([
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate={FRAME_RATE}",
        "-t", str(CLIP_SECONDS),
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
        "-b:v", f"{kbps}k", "-maxrate", f"{kbps}k", "-bufsize", f"{kbps}k",
        "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
        path], check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=bit_rate",
                            "-of", "default=nw=1:nk=1", path], check=True, capture_output=True, text=True)
    keys = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-skip_frame", "nokey",
                           "-show_entries", "frame=pts_time", "-of", "csv=p=0", path],
                          check=True, capture_output=True, text=True)
    key_times = [float(x.strip(",")) for x in keys.stdout.split()]
    return {"bit_rate": int(probe.stdout.strip()), "key_frames_s": key_times}


# --- the servers -----------------------------------------------------------
# Each start returns a dict: publish (format, URL), play URL, the pids whose
# CPU time is the server's, and the processes to end.


def listener_ports(procs, process, scheme, count=2):
    """The ports livemedia-server says it listens on for http and scheme (a
    pattern: "rtmp|srt" with count 3 for both), read from its stdout (which
    is drained from then on); ends it when they do not come within 10 s."""
    lines = []
    ports = {}
    found = threading.Event()

    def drain():
        for raw in process.stdout:
            line = raw.decode(errors="replace")
            lines.append(line)
            match = re.search(r"listening on (http|%s)://127\.0\.0\.1:(\d+)" % scheme, line)
            if match:
                ports[match.group(1)] = int(match.group(2))
            if len(ports) == count:
                found.set()

    threading.Thread(target=drain, daemon=True).start()
    if not found.wait(10):
        procs.stop(process)
        raise RuntimeError(f"livemedia-server printed no http and {scheme} listener lines: {lines!r}")
    return ports


def speaks_srt(binary):
    """Whether this build has the SRT listener: an earlier build given as
    --before-server may predate it (and RTMP's)."""
    shown = subprocess.run([binary, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    return b"--srt " in shown.stdout


def start_livemedia(procs, work, binary, tag, extra=(), env=None):
    log_path = os.path.join(work, f"livemedia-{tag}.log")
    srt = speaks_srt(binary)
    listeners = ["--rtmp", "off", "--srt", "127.0.0.1:0"] if srt else []
    # Room for the largest crowd; the defaults are for a host, not for this.
    process = procs.start([binary, "--http", "127.0.0.1:0"] + listeners +
                          ["--max-viewers", str(MAX_VIEWERS), "--max-connections", str(MAX_VIEWERS + 100)]
                          + list(extra), log_path, stdout=subprocess.PIPE, env=env)
    ports = listener_ports(procs, process, "srt", count=2 if srt else 1)
    url = f"http://127.0.0.1:{ports['http']}/live/{STREAM}.ts"
    return {"publish": ("mpegts", url), "play": url, "cpu_pids": [process.pid], "processes": [process],
            "http_port": ports["http"], "srt_port": ports.get("srt")}


NGINX_CONF = """daemon off;
master_process on;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
load_module {module};
worker_rlimit_nofile 20000;
events {{ worker_connections 8192; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    application live {{
      live on;
{extra}    }}
  }}
}}
"""


def start_nginx(procs, work, wait_key, tag):
    prefix = os.path.join(work, f"nginx-{tag}")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    port = free_port()
    extra = "      wait_key on;\n      wait_video on;\n" if wait_key else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=prefix, module=RTMP_MODULE, port=port, extra=extra))
    process = procs.start(["nginx", "-p", prefix + "/", "-c", conf, "-e", os.path.join(prefix, "error.log")],
                          os.path.join(prefix, "stderr.log"))
    wait_for_port(port, process)
    workers = child_pids(process.pid)
    url = f"rtmp://127.0.0.1:{port}/live/{STREAM}"
    return {"publish": ("flv", url), "play": url, "cpu_pids": [process.pid] + workers, "processes": [process]}


def start_gstreamer(procs, work, tag, key_interval_s=KEY_INTERVAL_S):
    source, sink = free_port(), free_port()
    # The publisher's MPEG-TS in, cut so that each random-access point (which
    # FFmpeg's muxer marks on key frames) starts a buffer, the others flagged
    # as deltas, for latest-keyframe to find; time-min keeps a whole key-frame
    # interval queued so a new client's key frame is there.
    pipeline = (
        f"tcpserversrc host=127.0.0.1 port={source} ! tsparse set-timestamps=true split-on-rai=true ! "
        f"tcpserversink host=127.0.0.1 port={sink} sync-method=latest-keyframe sync=false "
        f"time-min={(key_interval_s + 1) * 1000000000}")
    process = procs.start(["gst-launch-1.0", "-q"] + pipeline.split(), os.path.join(work, f"gst-{tag}.log"))
    wait_for_port(source, process)
    return {"publish": ("mpegts", f"tcp://127.0.0.1:{source}"), "play": f"tcp://127.0.0.1:{sink}",
            "cpu_pids": [process.pid], "processes": [process]}


def start_publisher(procs, work, clip, publish, tag):
    fmt, url = publish
    return procs.start(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                        "-i", clip, "-c", "copy", "-f", fmt, url], os.path.join(work, f"publisher-{tag}.log"))


def first_frame(url, procs, timeout=JOIN_TIMEOUT_S, client=CLIENT):
    """Seconds from the client's start until it exits after its first decoded
    video frame, or None if it failed or timed out."""
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error"] + client + [
        "-i", url, "-frames:v", "1", "-f", "null", "-"]
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    procs.running.append(process)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        procs.stop(process)
        return None
    elapsed = time.monotonic() - start
    procs.running.remove(process)
    return elapsed if process.returncode == 0 else None


def wait_playable(url, procs, publisher, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if publisher.poll() is not None:
            raise RuntimeError(f"the publisher ended with {publisher.returncode}")
        if first_frame(url, procs, timeout=max(1.0, deadline - time.monotonic())) is not None:
            return
        time.sleep(0.2)
    raise RuntimeError(f"{url} gave no frame in {timeout} s")


def serve(procs, work, kind, clip, options, tag):
    if kind == "livemedia":
        server = start_livemedia(procs, work, options.server, tag)
    elif kind == "livemedia-merged":
        server = start_livemedia(procs, work, options.server, tag,
                                 extra=["--merge-writes", str(MERGE_WRITES_MS)])
    elif kind == "nginx":
        server = start_nginx(procs, work, False, tag)
    elif kind == "nginx-wait-key":
        server = start_nginx(procs, work, True, tag)
    else:
        server = start_gstreamer(procs, work, tag)
    publisher = start_publisher(procs, work, clip, server["publish"], tag)
    server["processes"].append(publisher)
    server["publisher"] = publisher
    server["published_at"] = time.monotonic()
    wait_playable(server["play"], procs, publisher)
    return server


def end(procs, server):
    # The publisher first, so that no server sees a viewer of a dead stream.
    for process in reversed(server["processes"]):
        procs.stop(process)


# --- 1. late viewers -------------------------------------------------------

TTFF_TARGETS = [
    ("file", "none: the clip's file on disk (the client's floor)"),
    ("livemedia", "livemedia-server (HTTP, MPEG-TS)"),
    ("nginx", "nginx-rtmp, `live on;`"),
    ("nginx-wait-key", "nginx-rtmp, `live on; wait_key on; wait_video on;`"),
    ("gstreamer", "GStreamer `tcpserversink sync-method=latest-keyframe` (raw TCP)"),
]


def late_viewers(procs, work, clip, options, rng):
    results = {}
    # The client's own floor: the same command on the clip on disk, where no
    # server and no waiting for a key frame are involved.
    floor = {name: [] for name, _ in CLIENTS}
    for _ in range(options.joins):
        for name, client in CLIENTS:
            floor[name].append({"phase_s": 0.0, "seconds": first_frame(clip, procs, client=client)})
    results["file"] = {"joins": floor, "publisher_alive": True}
    for kind, _ in TTFF_TARGETS:
        if kind == "file" or (kind == "livemedia" and not options.server):
            continue
        server = serve(procs, work, kind, clip, options, f"ttff-{kind}")
        # Let a whole key-frame interval pass, so a server that keeps one has it.
        time.sleep(max(0.0, server["published_at"] + KEY_INTERVAL_S + 0.5 - time.monotonic()))
        # The two clients take turns, so that both meet the same moments.
        joins = {name: [] for name, _ in CLIENTS}
        for i in range(options.joins):
            for name, client in CLIENTS:
                time.sleep(rng.uniform(0, KEY_INTERVAL_S))
                phase = (time.monotonic() - server["published_at"]) % KEY_INTERVAL_S
                seconds = first_frame(server["play"], procs, client=client)
                joins[name].append({"phase_s": round(phase, 3), "seconds": seconds})
                log(f"  {kind} {name} join {i + 1}: {seconds if seconds is None else round(seconds, 3)} s")
        alive = server["publisher"].poll() is None
        end(procs, server)
        results[kind] = {"joins": joins, "publisher_alive": alive}
    return results


# --- the access checks' cost ---------------------------------------------------

ACCESS_KEY = "bench-publish-key-0123"
ACCESS_SECRET = "bench-play-secret-0123456789"


def signed_url(url, name, seconds=3600):
    expires = int(time.time()) + seconds
    token = hmac.new(ACCESS_SECRET.encode(), f"{name}:{expires}".encode(), hashlib.sha256).hexdigest()
    return f"{url}?expires={expires}&token={token}"


def access_cost(procs, work, clip, options, rng):
    """The first frame of late viewers (the buffered client) of one server without checks and one
    with a publish key and signed play URLs, both live at once and joined
    in turns, so that both meet the same load and the same phases."""
    servers = {}
    for kind, extra, env in (
            ("open", [], None),
            ("checked", ["--publish-key", f"{STREAM}={ACCESS_KEY}"],
             dict(os.environ, LIVEMEDIA_PLAY_SECRET=ACCESS_SECRET))):
        server = start_livemedia(procs, work, options.server, f"access-{kind}", extra, env)
        fmt_, url = server["publish"]
        publish_url = url + (f"?key={ACCESS_KEY}" if kind == "checked" else "")
        publisher = start_publisher(procs, work, clip, (fmt_, publish_url), f"access-{kind}")
        server["processes"].append(publisher)
        server["publisher"] = publisher
        server["published_at"] = time.monotonic()
        if kind == "checked":
            server["play_url"] = lambda u=url: signed_url(u, STREAM)
        else:
            server["play_url"] = lambda u=url: u
        wait_playable(server["play_url"](), procs, publisher)
        servers[kind] = server
    time.sleep(KEY_INTERVAL_S + 0.5)
    joins = {kind: [] for kind in servers}
    for i in range(options.joins):
        for kind, server in servers.items():
            time.sleep(rng.uniform(0, KEY_INTERVAL_S))
            # A viewer's URL is signed when it joins, as a web back end does.
            # The buffered client: the nobuffer one's own wait would hide
            # the server's part.
            seconds = first_frame(server["play_url"](), procs, client=dict(CLIENTS)["buffered"])
            joins[kind].append(seconds)
            log(f"  access {kind} join {i + 1}: {seconds if seconds is None else round(seconds, 3)} s")
    for server in servers.values():
        end(procs, server)
    summary = {}
    for kind, values in joins.items():
        good = sorted(v for v in values if v is not None)
        summary[kind] = {"joins": values, "failed": len(values) - len(good),
                         "median_s": statistics.median(good) if good else None,
                         "p90_s": good[int(0.9 * (len(good) - 1))] if good else None}
    return summary


# --- 3. late viewers of a stream that came in over SRT ---------------------

def srt_ingest(procs, work, clip, options, rng):
    """One livemedia-server, two streams of the clip at once: one published
    over HTTP, one over SRT; late viewers over HTTP-TS and over SRT join
    each, taking turns, so that every pair meets the same machine."""
    server = start_livemedia(procs, work, options.server, "srt-ingest")
    http, srt = server["http_port"], server["srt_port"]
    names = {"http": "viahttp", "srt": "viasrt"}
    publishes = {"http": ("mpegts", f"http://127.0.0.1:{http}/live/viahttp.ts"),
                 "srt": ("mpegts", f"srt://127.0.0.1:{srt}?streamid=publish:viasrt")}
    published_at = {}
    try:
        for ingest, publish in publishes.items():
            publisher = start_publisher(procs, work, clip, publish, f"srt-ingest-{ingest}")
            server["processes"].append(publisher)
            published_at[ingest] = time.monotonic()
        plays = {}
        for ingest, name in names.items():
            plays[(ingest, "http")] = f"http://127.0.0.1:{http}/live/{name}.ts"
            plays[(ingest, "srt")] = f"srt://127.0.0.1:{srt}?streamid=play:{name}"
        for url in plays.values():
            wait_playable(url, procs, server["processes"][-1])
        time.sleep(KEY_INTERVAL_S + 0.5)
        joins = {f"{ingest}->{viewer}": {name: [] for name, _ in CLIENTS} for ingest, viewer in plays}
        for i in range(options.joins):
            for (ingest, viewer), url in plays.items():
                for name, client in CLIENTS:
                    time.sleep(rng.uniform(0, KEY_INTERVAL_S))
                    phase = (time.monotonic() - published_at[ingest]) % KEY_INTERVAL_S
                    seconds = first_frame(url, procs, client=client)
                    joins[f"{ingest}->{viewer}"][name].append(
                        {"phase_s": round(phase, 3), "seconds": seconds})
                    log(f"  in over {ingest}, viewer over {viewer}, {name} join {i + 1}: "
                        f"{seconds if seconds is None else round(seconds, 3)} s")
        alive = all(p.poll() is None for p in server["processes"])
    finally:
        end(procs, server)
    return {"joins": joins, "publishers_alive": alive}


def render_srt_ingest(results):
    lines = ["| stream in over | viewer over | client | min | median | max | failed |",
             "|---|---|---|---|---|---|---|"]
    for pair, by_client in results["joins"].items():
        ingest, viewer = pair.split("->")
        for name, joins in by_client.items():
            stats, failed, _ = ttff_stats(joins)
            low, median, high = stats if stats else (None, None, None)
            lines.append(f"| {ingest} | {viewer} | {name} | {fmt(low)} | {fmt(median)} | {fmt(high)} "
                         f"| {failed} |")
    return "\n".join(lines) + "\n"


# --- the join's audio --------------------------------------------------------
# A late viewer's time to its first frame on a clip with sound, where the
# join's audio decides what a low-probe client reads first: 640x360 H.264
# (Main profile, with B-frames) + 64 kbit/s AAC, a key frame every 2 s,
# published as the README publishes it (FFmpeg's muxer sends the audio in
# bursts of some 0.37 s). Both FFmpeg clients, here and in an earlier build
# (--before-server), beside GStreamer's latest-keyframe.

AUDIO_KEY_INTERVAL_S = 2
AUDIO_SECTION = os.path.join(ROOT, "bench", "sections", "server-audio.md")


def make_audio_clip(path):
    gop = AUDIO_KEY_INTERVAL_S * FRAME_RATE
    subprocess.run([
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size=640x360:rate={FRAME_RATE}",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-profile:v", "main", "-preset", "veryfast",
        "-pix_fmt", "yuv420p", "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
        "-c:a", "aac", "-b:a", "64k", "-shortest", path], check=True)


# How long the join's burst may take to come in, and the quiet that ends it.
JOIN_BYTES_TIMEOUT_S = 5.0
JOIN_QUIET_S = 0.03


def join_bytes(port):
    """Seconds from an HTTP request of the stream to its first byte, and to
    the last byte of the burst that follows (the join: tables, group, its
    audio), taken as the last byte before JOIN_QUIET_S without any."""
    with socket.create_connection(("127.0.0.1", port), timeout=JOIN_BYTES_TIMEOUT_S) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.monotonic()
        conn.sendall(f"GET /live/{STREAM}.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        if not conn.recv(65536):
            return None, None
        first = last = time.monotonic()
        conn.settimeout(JOIN_QUIET_S)
        while last - start < JOIN_BYTES_TIMEOUT_S:
            try:
                if not conn.recv(65536):
                    break
            except socket.timeout:
                break
            last = time.monotonic()
        return first - start, last - start


def audio_join(procs, work, options, rng):
    clip = os.path.join(work, "audio-clip.mp4")
    make_audio_clip(clip)
    targets = [("after", "livemedia", options.server), ("before", "livemedia", options.before_server),
               ("gstreamer", "gstreamer", None)]
    results = {"clip": {"size": "640x360", "profile": "main", "audio_kbps": 64,
                        "key_interval_s": AUDIO_KEY_INTERVAL_S}, "targets": {}}
    for label, kind, binary in targets:
        if kind == "livemedia" and not binary:
            continue
        if kind == "livemedia":
            server = start_livemedia(procs, work, binary, f"audio-{label}")
        else:
            server = start_gstreamer(procs, work, f"audio-{label}", AUDIO_KEY_INTERVAL_S)
        publisher = start_publisher(procs, work, clip, server["publish"], f"audio-{label}")
        server["processes"].append(publisher)
        published_at = time.monotonic()
        wait_playable(server["play"], procs, publisher)
        time.sleep(max(0.0, published_at + AUDIO_KEY_INTERVAL_S + 0.5 - time.monotonic()))
        joins = {name: [] for name, _ in CLIENTS}
        served = []
        for i in range(options.joins):
            for name, client in CLIENTS:
                time.sleep(rng.uniform(0, AUDIO_KEY_INTERVAL_S))
                phase = (time.monotonic() - published_at) % AUDIO_KEY_INTERVAL_S
                seconds = first_frame(server["play"], procs, client=client)
                joins[name].append({"phase_s": round(phase, 3), "seconds": seconds})
                log(f"  audio {label} {name} join {i + 1}: {seconds if seconds is None else round(seconds, 3)} s")
            if kind == "livemedia":
                time.sleep(rng.uniform(0, AUDIO_KEY_INTERVAL_S))
                first, burst = join_bytes(server["http_port"])
                served.append({"first_byte_s": first, "join_s": burst})
        alive = publisher.poll() is None
        end(procs, server)
        results["targets"][label] = {"joins": joins, "publisher_alive": alive, "served": served}
    # The clients' own floor: the same first frame from a local copy of the clip.
    results["floor"] = {name: [{"phase_s": 0.0, "seconds": first_frame(clip, procs, client=client)}
                               for _ in range(options.joins)] for name, client in CLIENTS}
    return results


def render_audio_join(results, meta):
    audio = results["audio_join"]
    names = {"after": "livemedia-server, this build", "before": f"livemedia-server, before ({meta.get('before', '?')})",
             "gstreamer": "GStreamer `tcpserversink sync-method=latest-keyframe` (raw TCP)"}
    lines = ["## Live server: a late viewer's first frame on a clip with sound", "",
             f"640x360 H.264 (Main profile, B-frames) + 64 kbit/s AAC, a key frame every "
             f"{audio['clip']['key_interval_s']} s, published with `ffmpeg -re -stream_loop -1 -i clip.mp4 -c copy "
             f"-f mpegts URL`. Each join runs `ffmpeg -probesize 32 -analyzeduration 0 -i URL -frames:v 1 -f null -` "
             f"(*buffered*) or the same with `-fflags nobuffer` (*nobuffer*), taking turns, each after a random "
             f"pause within the key-frame interval; the time is from the client's start to its exit after the "
             f"first decoded frame. {meta['joins']} joins per client and server, one run: `{meta['command']}`, "
             f"{meta['date']}, commit {meta['commit']}, {meta['cores']} cores, load {meta['load_before']:.1f} at "
             f"the start.", "",
             "| server | buffered: min / median / max (s) | nobuffer: min / median / max (s) | failed |",
             "|---|---|---|---|"]
    for label in ("after", "before", "gstreamer"):
        if label not in audio["targets"]:
            continue
        joins = audio["targets"][label]["joins"]
        cells, failed = [], 0
        for name, _ in (("buffered", None), ("nobuffer", None)):
            stats, bad, _ = ttff_stats(joins[name])
            failed += bad
            cells.append("–" if stats is None else " / ".join(fmt(v) for v in stats))
        lines.append(f"| {names[label]} | {cells[0]} | {cells[1]} | {failed} |")
    if "floor" in audio:
        cells = []
        for name in ("buffered", "nobuffer"):
            stats, _, _ = ttff_stats(audio["floor"][name])
            cells.append("–" if stats is None else " / ".join(fmt(v) for v in stats))
        lines.append(f"| the same client on a local copy of the clip (its own floor) | {cells[0]} | {cells[1]} | – |")
    served_rows = []
    for label in ("after", "before"):
        served = audio["targets"].get(label, {}).get("served") or []
        firsts = [s["first_byte_s"] * 1000 for s in served if s["first_byte_s"] is not None]
        bursts = [s["join_s"] * 1000 for s in served if s["join_s"] is not None]
        if firsts and bursts:
            served_rows.append(f"| {names[label]} | {fmt(statistics.median(firsts), 2)} / {fmt(max(firsts), 2)} | "
                               f"{fmt(statistics.median(bursts), 2)} / {fmt(max(bursts), 2)} |")
    if served_rows:
        lines += ["", "Where the time goes on the server's side: a plain HTTP request per join round, at a random "
                  "phase, timed to the response's first byte and to the last byte of the join's burst (the last "
                  "before %d ms without any), in ms, median / max:" % round(JOIN_QUIET_S * 1000), "",
                  "| server | first byte | the whole join |", "|---|---|---|"] + served_rows
    lines += ["", "*failed*: no frame within %d s. A low-probe client whose probe ends on an audio packet "
              "that came ahead of the key frame's end finds no picture size and plays the audio alone; "
              "one that probes the key frame with `nobuffer` drops it and waits for the next key frame "
              "(the 2 s step in the figures). The buffered client's slow joins are the young groups: its H.264 "
              "decoder runs a frame thread per core and shows no picture before that many frames are in, which "
              "a group younger than that many frames gets only in real time (with `-threads 1` before `-i` they "
              "do not wait so)." % JOIN_TIMEOUT_S, ""]
    return "\n".join(lines)


def run_audio_join(options):
    results_path = os.path.join(HERE, "results.json")
    try:
        with open(results_path) as f:
            results = json.load(f)
    except OSError:
        results = {}
    meta = {
        "command": " ".join(["python3", "bench/server/run_server_bench.py"] + sys.argv[1:]),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(), "commit": git_commit(), "load_before": os.getloadavg()[0],
        "joins": options.joins, "seed": options.seed, "before": options.before_label,
    }
    procs = Processes()
    work = tempfile.mkdtemp(prefix="halvex-audio-join-bench-")
    try:
        measured = audio_join(procs, work, options, random.Random(options.seed))
    finally:
        procs.stop_all()
    measured["meta"] = meta
    results["audio_join"] = measured
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)
    with open(AUDIO_SECTION, "w") as f:
        f.write(render_audio_join(results, meta))
    shutil.rmtree(work, ignore_errors=True)
    log(f"wrote {AUDIO_SECTION} and {results_path}")
    return 0


# --- 2. fan-out ------------------------------------------------------------

# The merged-write option's window for its row, and the crowds it is
# measured at: a row beside the default's, which stays the headline.
MERGE_WRITES_MS = 40
MERGED_COUNTS = {1000}

FANOUT_TARGETS = [
    ("livemedia", "livemedia-server"),
    ("livemedia-merged", f"livemedia-server `--merge-writes {MERGE_WRITES_MS}`"),
    ("nginx", "nginx-rtmp"),
]


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def merge_readers(parts):
    """One figure set from several reader processes that ran side by side.

    Counts and bytes add up; the server's CPU time is the mean of what each
    reader measured over its own (overlapping) window; a percentile cannot be
    merged, so the lag figures are the worst reader's."""
    if len(parts) == 1:
        return parts[0]
    merged = dict(parts[0])
    for key in ("viewers", "connected", "refused", "cut", "window_bytes", "units_checked",
                "continuity_errors", "viewers_with_errors", "skipped_bytes", "lag_samples"):
        merged[key] = sum(p[key] for p in parts)
    for key in ("connect_s", "lag_p50_ms", "lag_p99_ms", "lag_max_ms"):
        merged[key] = max(p[key] for p in parts)
    merged["server_gone"] = any(p["server_gone"] for p in parts)
    merged["window_s"] = statistics.mean(p["window_s"] for p in parts)
    merged["gbit_per_s"] = round(sum(p["gbit_per_s"] for p in parts), 4)
    merged["server_cpu_s"] = round(statistics.mean(p["server_cpu_s"] for p in parts), 3)
    gbit = merged["gbit_per_s"] * merged["window_s"]
    merged["cpu_s_per_gbit"] = round(merged["server_cpu_s"] / gbit, 4) if gbit > 0 else -1
    merged["readers"] = len(parts)
    return merged


def run_readers(procs, command, count, per_reader, timeout, cpu_pids):
    """Reader processes of at most `per_reader` viewers each, side by side,
    while the server's resident memory is sampled; their merged figures."""
    readers = max(1, -(-count // per_reader)) if per_reader > 0 else 1
    shares = [count // readers + (1 if i < count % readers else 0) for i in range(readers)]
    before = rss_kib(cpu_pids)
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.5):
            peak[0] = max(peak[0], rss_kib(cpu_pids))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    running = []
    try:
        for share in shares:
            part = command + ["--viewers", str(share)]
            log("+ " + " ".join(part))
            done = subprocess.Popen(part, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.running.append(done)
            running.append(done)
        parts = []
        deadline = time.monotonic() + timeout
        for done in running:
            try:
                out, err = done.communicate(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                for other in running:
                    procs.stop(other)
                raise
            procs.running.remove(done)
            if done.returncode != 0:
                raise RuntimeError(f"the reader failed ({done.returncode}): {err.strip()}")
            parts.append(json.loads(out))
    finally:
        stop.set()
        sampler.join()
    figures = merge_readers(parts)
    figures["rss_before_kib"] = before
    figures["rss_peak_kib"] = peak[0]
    figures["rss_per_viewer_kib"] = round((peak[0] - before) / max(1, figures["connected"]), 2)
    return figures


def fan_out(procs, work, clips, options):
    reader = os.path.join(BUILD, "bench", "server", "livemedia-fanout-reader")
    results = {}
    for count in options.counts:
        clip, bit_rate = clips["low"] if count >= options.low_rate_from else clips["high"]
        for kind, _ in FANOUT_TARGETS:
            own = kind.startswith("livemedia")
            if own and not options.server:
                continue
            if kind == "livemedia-merged" and count not in MERGED_COUNTS:
                continue
            if kind == "nginx" and count > options.nginx_max:
                continue
            tag = f"fanout-{kind}-{count}"
            server = serve(procs, work, kind, clip, options, tag)
            if kind == "nginx":
                server["cpu_pids"] = [server["processes"][0].pid] + child_pids(server["processes"][0].pid)
            protocol = "--http" if own else "--rtmp"
            command = [reader, protocol, server["play"],
                       "--warmup", str(options.warmup), "--window", str(options.window)]
            for pid in server["cpu_pids"]:
                command += ["--cpu-pid", str(pid)]
            started = time.monotonic()
            per_reader = options.viewers_per_reader if own else 0
            figures = run_readers(procs, command, count, per_reader,
                                  20 + options.warmup + options.window + 60 + count / 100, server["cpu_pids"])
            figures["clip_bit_rate"] = bit_rate
            figures["publisher_alive"] = server["publisher"].poll() is None
            figures["server_alive"] = server["processes"][0].poll() is None
            figures["reader_wall_s"] = round(time.monotonic() - started, 3)
            log(f"  {kind} x {count}: {json.dumps(figures)}")
            end(procs, server)
            results.setdefault(kind, {})[str(count)] = figures
    return results


def loopback_floor(procs, work):
    """iperf3 over loopback: the sender's CPU seconds per Gbit at a few write sizes."""
    if shutil.which("iperf3") is None:
        return None
    floor = {}
    for length in ("18K", "128K"):
        port = free_port()
        server = procs.start(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], os.path.join(work, f"iperf3-{length}.log"))
        wait_for_port(port, server)
        done = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "5", "-l", length, "-J"],
                              capture_output=True, text=True, timeout=30)
        procs.stop(server)
        report = json.loads(done.stdout)
        end_ = report["end"]
        seconds = end_["sum_sent"]["seconds"]
        gbit = end_["sum_sent"]["bytes"] * 8 / 1e9
        cpu_s = end_["cpu_utilization_percent"]["host_total"] / 100 * seconds
        floor[length] = {"gbit_per_s": round(gbit / seconds, 3), "sender_cpu_s_per_gbit": round(cpu_s / gbit, 4)}
        log(f"  iperf3 -l {length}: {json.dumps(floor[length])}")
    return floor


# --- TLS fan-out -------------------------------------------------------------

TLS_READER = os.path.join(HERE, "tls_fanout_reader.py")
TLS_SECTION = os.path.join(ROOT, "bench", "sections", "server-tls.md")


def tls_fan_out(procs, work, clip, options):
    """One livemedia-server with --https, one publisher; for each count, the
    same Python readers over http:// and then https://. Python's readers,
    not the C++ one, so that both schemes are read alike."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    log_path = os.path.join(work, "livemedia-tls.log")
    process = procs.start([options.server, "--http", "127.0.0.1:0", "--https", "127.0.0.1:0",
                           "--tls-cert", cert, "--tls-key", key, "--rtmp", "off", "--srt", "off",
                           # The crowd connects from one address at once.
                           "--max-connections-per-address", "0",
                           "--max-viewers", str(MAX_VIEWERS),
                           "--max-connections", str(MAX_VIEWERS + 100)],
                          log_path, stdout=subprocess.PIPE)
    ports = listener_ports(procs, process, "https")
    plain = f"http://127.0.0.1:{ports['http']}/live/{STREAM}.ts"
    server = {"processes": [process]}
    publisher = start_publisher(procs, work, clip, ("mpegts", plain), "tls")
    server["processes"].append(publisher)
    wait_playable(plain, procs, publisher)
    results = {}
    try:
        for count in options.counts:
            for scheme, port in (("http", ports["http"]), ("https", ports["https"])):
                url = f"{scheme}://127.0.0.1:{port}/live/{STREAM}.ts"
                command = [sys.executable, TLS_READER, "--url", url, "--warmup", str(options.warmup),
                           "--window", str(options.window), "--cpu-pid", str(process.pid)]
                parts = run_tls_readers(procs, command, count, options.tls_viewers_per_reader,
                                        30 + options.warmup + options.window)
                results.setdefault(str(count), {})[scheme] = parts
                log(f"  {scheme} x {count}: {json.dumps(parts)}")
    finally:
        end(procs, server)
    return results


def run_tls_readers(procs, command, count, per_reader, timeout):
    readers = max(1, -(-count // per_reader))
    shares = [count // readers + (1 if i < count % readers else 0) for i in range(readers)]
    running = [subprocess.Popen(command + ["--viewers", str(share)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for share in shares]
    procs.running.extend(running)
    parts = []
    for done in running:
        out, err = done.communicate(timeout=timeout)
        procs.running.remove(done)
        if done.returncode != 0:
            raise RuntimeError(f"the TLS reader failed ({done.returncode}): {err.strip()}")
        parts.append(json.loads(out))
    gbit_per_s = sum(p["gbit_per_s"] for p in parts)
    window = statistics.mean(p["window_s"] for p in parts)
    cpu = statistics.mean(p["server_cpu_s"] for p in parts)
    return {"viewers": count, "readers": readers,
            "connected": sum(p["connected"] for p in parts),
            "ended": sum(p["ended"] for p in parts),
            "gbit_per_s": round(gbit_per_s, 4), "window_s": round(window, 3),
            "server_cpu_s": round(cpu, 3),
            "cpu_s_per_gbit": round(cpu / (gbit_per_s * window), 4) if gbit_per_s > 0 else -1}


def render_tls(results):
    meta = results["meta"]
    lines = ["### livemedia-server: fan-out over TLS beside plain HTTP", "",
             f"`{meta['command']}` on {meta['date']}, commit {meta['commit']}, {meta['cores']} cores "
             f"(load {meta['load_before']:.1f} before). One publisher of the "
             f"{meta['clip']['bit_rate'] / 1e6:.2f} Mbit/s clip, N viewers read by "
             "`tls_fanout_reader.py` (Python asyncio, the same for both schemes), "
             f"{meta['warmup_s']:g} s of warm-up, then a {meta['window_s']:g} s window. "
             "HTTPS goes through the TLS front: the handshake and the encryption, and a copy of "
             "every byte through a local socket pair to the unchanged HTTP viewer.", "",
             "| viewers | scheme | connected | Gbit/s delivered | server CPU s | "
             "server CPU s per Gbit |",
             "|---:|---|---:|---:|---:|---:|"]
    for count, schemes in results["tls_fan_out"].items():
        for scheme in ("http", "https"):
            f = schemes[scheme]
            lines.append(f"| {count} | {scheme} | {f['connected']} | {fmt(f['gbit_per_s'])} | "
                         f"{fmt(f['server_cpu_s'])} | {fmt(f['cpu_s_per_gbit'])} |")
        plain, tls = schemes["http"]["cpu_s_per_gbit"], schemes["https"]["cpu_s_per_gbit"]
        if plain > 0 and tls > 0:
            lines.append(f"| {count} | https / http | | | | {tls / plain:.2f}x |")
    return "\n".join(lines) + "\n"


# --- the report ------------------------------------------------------------


def fmt(value, digits=3):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}g}" if value != 0 else "0"


def ttff_stats(joins):
    times = sorted(j["seconds"] for j in joins if j["seconds"] is not None)
    failed = sum(1 for j in joins if j["seconds"] is None)
    phases = [j["phase_s"] for j in joins]
    if not times:
        return None, failed, phases
    return (times[0], statistics.median(times), times[-1]), failed, phases


def render(results):
    meta = results["meta"]
    lines = []
    add = lines.append
    add("## Live server: late viewers and fan-out")
    add("")
    add(f"Generated by `{meta['command']}` on {meta['date']}, {meta['cores']} cores (`nproc`), at commit "
        f"{meta['commit']}; 1-minute load average {meta['load_before']:.1f} as the run began and "
        f"{meta['load_after']:.1f} at its end (the machine is shared). One run, every server on the same clip: "
        f"{meta['clip']['width']}x{meta['clip']['height']} H.264 at {FRAME_RATE} frames/s, video only "
        f"(with an audio track, the low-probe client opens nginx-rtmp's FLV before its video track appears "
        f"and never decodes a frame), "
        f"a key frame every {KEY_INTERVAL_S} s, {meta['clip']['bit_rate'] / 1e6:.2f} Mbit/s, "
        f"made with FFmpeg's lavfi at run time and published by `ffmpeg -re -stream_loop -1 -c copy`. "
        f"Peers from Debian's packages: {meta['peers']}.")
    add("")
    ttff = results.get("late_viewers", {})
    if ttff:
        add("### Late viewer's time to the first decoded frame")
        add("")
        earlier = meta.get("late_viewers_run")
        if earlier:
            add(f"From an earlier run, kept when only the fan-out was run again: `{earlier['command']}` on "
                f"{earlier['date']} at commit {earlier['commit']}.")
            add("")
        add(f"Each join runs `ffmpeg {' '.join(CLIENT)} -i URL -frames:v 1 -f null -` (the *nobuffer* client) "
            f"or the same without `-fflags nobuffer` (the *buffered* client), taking turns, each after a pause "
            f"drawn uniformly from 0 to {KEY_INTERVAL_S} s; {meta['joins']} joins of each per server. The time "
            f"is from starting the process until it exits after its first decoded frame (FFmpeg's own start "
            f"and exit included, the same for every server). `nobuffer` makes FFmpeg drop the packets it read "
            f"while probing; with `-probesize 32` the probe reads the first video packet, so a server that "
            f"opens with the key frame sees that key frame dropped and the client decode from the next one.")
        add("")
        add("| server | client | joins | min / median / max, s | median / key-frame interval | failed | "
            "phases joined, s |")
        add("|---|---|---|---|---|---|---|")
        medians = {}
        for kind, label in TTFF_TARGETS:
            if kind not in ttff:
                continue
            for name, _ in CLIENTS:
                joins = ttff[kind]["joins"][name]
                stats, failed, phases = ttff_stats(joins)
                if stats:
                    medians[(kind, name)] = stats[1]
                    span = " / ".join(f"{x:.3f}" for x in stats)
                    ratio = f"{stats[1] / KEY_INTERVAL_S:.3f}"
                else:
                    span, ratio = "–", "–"
                spread = "–" if kind == "file" else f"{min(phases):.2f} to {max(phases):.2f}"
                add(f"| {label} | {name} | {len(joins)} | {span} | {ratio} | {failed} | {spread} |")
        add("")
        for name, _ in CLIENTS:
            own = medians.get(("livemedia", name))
            if own is None:
                continue
            bar = KEY_INTERVAL_S / 10
            add(f"- {name} client: median at most 1/10 of the interval ({bar:.2f} s): {own:.3f} s, "
                f"{'met' if own <= bar else 'not met'}.")
            peer = medians.get(("gstreamer", name))
            if peer:
                add(f"- {name} client: within 1.5x GStreamer's median ({peer:.3f} s): {own / peer:.2f}x, "
                    f"{'met' if own / peer <= 1.5 else 'not met'}.")
            peer = medians.get(("nginx", name))
            if peer:
                add(f"- {name} client: nginx-rtmp's median ({peer:.3f} s) is {peer / own:.1f}x this server's.")
            floor = medians.get(("file", name))
            if floor:
                add(f"- {name} client: this server's median is {1000 * (own - floor):.0f} ms above the client's "
                    f"floor on the file ({floor:.3f} s).")
        add("")
    fan = results.get("fan_out", {})
    if fan:
        add("### Fan-out")
        add("")
        earlier = meta.get("fan_out_run")
        if earlier:
            add(f"From an earlier run, kept when only the late viewers were run again: `{earlier['command']}` "
                f"on {earlier['date']} at commit {earlier['commit']}.")
            add("")
        window = meta["window_s"]
        warmup = meta["warmup_s"]
        add(f"One publisher, N viewers of `livemedia-fanout-reader` in one process. Once every viewer is "
            f"connected and {fmt(warmup)} s of warm-up have passed, a {fmt(window)} s window is measured: "
            f"the bytes the viewers received on the wire, and the user + system CPU time of the server's "
            f"processes from `/proc/PID/stat` (for nginx its master and worker, `worker_processes 1`). "
            f"CPU per Gbit is CPU seconds / Gbit delivered, which is also cores per Gbit/s. "
            f"A viewer is *cut* when the server ends it before the window does. HTTP viewers check every MPEG-TS "
            f"packet's continuity counter per PID; RTMP viewers (librtmp, one thread each) check the FLV tag "
            f"framing and that video timestamps never go back. *Delivery lag*: for each clock reading a viewer "
            f"gets in the window (a PCR, read as its packet arrives, or an RTMP video timestamp, read once "
            f"librtmp has the whole tag), its arrival time minus its media time, "
            f"less the smallest such difference that viewer saw; so a reading that arrives as punctually as "
            f"that viewer's best has lag 0, and lag grows as the server falls behind the media clock. "
            f"*Of viewers x published rate* sets the bytes delivered against every connected viewer getting the "
            f"clip's mean bit rate for the whole window (wire overhead, MPEG-TS's or RTMP's, included; "
            f"a window is not a whole number of key-frame intervals, so a few percent either way is noise).")
        add("")
        add(f"From {fmt(fan_low_from(results))} viewers on, the publisher sends a clip of the same kind at "
            f"{LOW_KBPS} kbit/s (its measured rate is in the table), and the HTTP viewers are spread over reader "
            f"processes of at most {meta.get('viewers_per_reader', 0):,} viewers each, so that no reader is the "
            f"limit; their bytes add up, the server's CPU time is the mean of the readers' overlapping windows, "
            f"and the lag columns are the worst reader's. *RSS per viewer*: the server's peak resident memory "
            f"while the readers ran, less its resident memory before they connected, per connected viewer "
            f"(the shared group included).")
        add("")
        add("| server | viewers | clip Mbit/s | connected | cut | Gbit/s delivered | of viewers x published rate | "
            "server CPU s per Gbit | RSS per viewer, KiB | connect s | lag p50 / p99 / max, ms | continuity errors |")
        add("|---|---|---|---|---|---|---|---|---|---|---|---|")
        counts = sorted({int(c) for per in fan.values() for c in per})
        for count in counts:
            for kind, label in FANOUT_TARGETS:
                f = fan.get(kind, {}).get(str(count))
                if not f:
                    continue
                cpu = f["cpu_s_per_gbit"] if f["cpu_s_per_gbit"] >= 0 else None
                lag = " / ".join(fmt(f[k]) for k in ("lag_p50_ms", "lag_p99_ms", "lag_max_ms"))
                bit_rate = f.get("clip_bit_rate", meta["clip"]["bit_rate"])
                expected = f["connected"] * bit_rate / 1e9
                share = f"{100 * f['gbit_per_s'] / expected:.0f} %" if expected > 0 else "–"
                add(f"| {label} | {count:,} | {bit_rate / 1e6:.2f} | {f['connected']:,} | {f['cut']:,} | "
                    f"{f['gbit_per_s']:.3f} | {share} | {fmt(cpu)} | {f.get('rss_per_viewer_kib', 0):.1f} | "
                    f"{fmt(f.get('connect_s'), 2)} | {lag} | {f['continuity_errors']:,} |")
        add("")
        if "livemedia" in fan and "nginx" in fan:
            for count in counts:
                own, peer = fan["livemedia"].get(str(count)), fan["nginx"].get(str(count))
                if own and peer and own["cpu_s_per_gbit"] > 0 and peer["cpu_s_per_gbit"] > 0:
                    ratio = own["cpu_s_per_gbit"] / peer["cpu_s_per_gbit"]
                    add(f"- {count:,} viewers: CPU per Gbit {ratio:.2f}x nginx-rtmp's "
                        f"({'met' if ratio <= 0.5 else 'not met'}: at most 0.5x nginx's).")
        merged = fan.get("livemedia-merged", {})
        for count in counts:
            row, plain = merged.get(str(count)), fan.get("livemedia", {}).get(str(count))
            if row and plain and row["cpu_s_per_gbit"] > 0 and plain["cpu_s_per_gbit"] > 0:
                peer = fan.get("nginx", {}).get(str(count))
                versus = (f", {row['cpu_s_per_gbit'] / peer['cpu_s_per_gbit']:.2f}x nginx-rtmp's"
                          if peer and peer["cpu_s_per_gbit"] > 0 else "")
                add(f"- {count:,} viewers with `--merge-writes {MERGE_WRITES_MS}` (off by default; a network "
                    f"thread holds its viewers' live packets up to {MERGE_WRITES_MS} ms to write them together): "
                    f"CPU per Gbit {row['cpu_s_per_gbit'] / plain['cpu_s_per_gbit']:.2f}x the default's{versus}, "
                    f"for lag p99 {fmt(row['lag_p99_ms'])} ms against {fmt(plain['lag_p99_ms'])} ms. Measured one "
                    f"after the other, not side by side: the ratio carries the machine's drift between the two.")
        top = fan.get("livemedia", {}).get(str(max(counts))) if counts else None
        if top:
            add(f"- {max(counts):,} viewers: {top['cut']} cut, {top['refused']} refused "
                f"({'met' if top['cut'] == 0 and top['refused'] == 0 else 'not met'}: none cut).")
            bit_rate = top.get("clip_bit_rate", meta["clip"]["bit_rate"])
            share = top["gbit_per_s"] / (top["connected"] * bit_rate / 1e9) if top["connected"] else 0
            add(f"- {max(counts):,} viewers: {100 * share:.0f} % of the full rate, lag p99 {fmt(top['lag_p99_ms'])} ms "
                f"({'met' if share >= 0.95 and top['lag_p99_ms'] <= 50 else 'not met'}: full rate, p99 at most "
                f"50 ms); all connected in {fmt(top['connect_s'], 2)} s "
                f"({'met' if top['connect_s'] <= 10 else 'not met'}: within 10 s); "
                f"{top.get('rss_per_viewer_kib', 0):.1f} KiB of RSS per viewer "
                f"({'met' if top.get('rss_per_viewer_kib', 1e9) <= 16 else 'not met'}: at most 16 KiB).")
        floor = results.get("loopback_floor")
        if floor:
            add("- The floor, `iperf3` over loopback for 5 s: " + "; ".join(
                f"{length} writes {v['gbit_per_s']:.1f} Gbit/s at {v['sender_cpu_s_per_gbit']:.4f} sender "
                f"CPU s per Gbit" for length, v in floor.items()) + ".")
            own = fan.get("livemedia", {}).get("1000")
            best = min(v["sender_cpu_s_per_gbit"] for v in floor.values())
            if own and own["cpu_s_per_gbit"] > 0 and best > 0:
                add(f"- 1,000 viewers: this server's CPU per Gbit is {own['cpu_s_per_gbit'] / best:.1f}x the floor.")
        add("")
    add(f"Raw figures: `bench/server/results.json`. Reproduce: `{meta['command']}`.")
    return "\n".join(lines) + "\n"


def fan_low_from(results):
    return results["meta"].get("low_rate_from")


def git_commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def package_versions():
    names = ["nginx-light", "libnginx-mod-rtmp", "gstreamer1.0-plugins-bad", "ffmpeg", "librtmp1"]
    found = []
    for name in names:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout:
            found.append(f"{name} {out.stdout}")
    return ", ".join(found)


# --- 3. RTMP ingest (its own section, bench/sections/server-rtmp.md) --------

RTMP_SECTION = os.path.join(ROOT, "bench", "sections", "server-rtmp.md")
RTMP_RESULTS = os.path.join(HERE, "rtmp-results.json")
# The 50 publishers' clip: 4 Mbit/s asked of the encoder.
RTMP_KBPS = 4300
# The buffered client: the nobuffer one drops the key frame it reads while
# probing, which at the start of a stream is the only one for a whole
# interval.
FIRST_CLIENT = CLIENTS[1][1]


def start_livemedia_rtmp(procs, work, binary, tag):
    """livemedia-server with HTTP, RTMP and SRT on free ports."""
    log_path = os.path.join(work, f"livemedia-{tag}.log")
    process = procs.start([binary, "--http", "127.0.0.1:0", "--rtmp", "127.0.0.1:0", "--srt", "127.0.0.1:0"],
                          log_path, stdout=subprocess.PIPE)
    ports = listener_ports(procs, process, "rtmp|srt", 3)
    return {"http": ports["http"], "rtmp": ports["rtmp"], "srt": ports["srt"], "cpu_pids": [process.pid],
            "processes": [process],
            "publish": lambda name: ("flv", f"rtmp://127.0.0.1:{ports['rtmp']}/live/{name}"),
            "play": lambda name: f"http://127.0.0.1:{ports['http']}/live/{name}.ts"}


# How a publisher reaches a port of the server over each ingest protocol.
INGEST_URLS = {
    "rtmp": lambda port, name: ("flv", f"rtmp://127.0.0.1:{port}/live/{name}"),
    "http": lambda port, name: ("mpegts", f"http://127.0.0.1:{port}/live/{name}.ts"),
    "srt": lambda port, name: ("mpegts", f"srt://127.0.0.1:{port}?streamid=publish:{name}"),
}


def start_nginx_rtmp(procs, work, tag):
    server = start_nginx(procs, work, False, tag)
    base = server["play"].rsplit("/", 1)[0]
    server["publish"] = lambda name: ("flv", f"{base}/{name}")
    server["play"] = lambda name: f"{base}/{name}"
    return server


class FirstByteRelay:
    """A loopback relay in front of a server's RTMP port that notes when the
    publisher's first byte arrives; one connection."""

    def __init__(self, upstream_port):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.upstream_port = upstream_port
        self.first_byte = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))

        def pump(source, sink, note):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    if note and self.first_byte is None:
                        self.first_byte = time.monotonic()
                    sink.sendall(data)
            except OSError:
                pass
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client, False), daemon=True).start()
        pump(client, upstream, True)

    def close(self):
        self.listener.close()


class FirstDatagramRelay:
    """The same for SRT: a loopback UDP relay for one caller that notes when
    its first datagram arrives."""

    def __init__(self, upstream_port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.connect(("127.0.0.1", upstream_port))
        self.upstream_port = upstream_port
        self.first_byte = None
        self.closed = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        caller = None
        while not self.closed:
            try:
                ready, _, _ = select.select([self.listener, self.upstream], [], [], 0.2)
                for sock in ready:
                    if sock is self.listener:
                        data, caller = self.listener.recvfrom(65536)
                        if self.first_byte is None:
                            self.first_byte = time.monotonic()
                        self.upstream.send(data)
                    elif caller is not None:
                        self.listener.sendto(self.upstream.recv(65536), caller)
            except OSError:
                pass
        self.listener.close()
        self.upstream.close()

    def close(self):
        self.closed = True


def first_byte_to_frame(procs, work, clip, start, runs, tag, protocol="rtmp"):
    """Seconds from the publisher's first byte (over `protocol`) until a
    viewer that kept trying from before the publish decodes its first frame."""
    server = start(tag)
    figures = []
    try:
        for i in range(runs):
            name = f"first{i}"
            if protocol == "srt":
                relay = FirstDatagramRelay(server["srt"])
            else:
                relay = FirstByteRelay(server.get(protocol) or
                                       int(server["publish"](name)[1].split(":")[2].split("/")[0]))
            fmt, url = INGEST_URLS[protocol](relay.port, name)
            publisher = procs.start(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                                     "-c", "copy", "-f", fmt, url], os.path.join(work, f"pub-{tag}-{i}.log"))
            deadline = time.monotonic() + 20
            done = None
            while done is None and time.monotonic() < deadline:
                if first_frame(server["play"](name), procs, timeout=max(1.0, deadline - time.monotonic()),
                               client=FIRST_CLIENT) is not None:
                    done = time.monotonic()
            seconds = None if done is None or relay.first_byte is None else round(done - relay.first_byte, 3)
            log(f"  {tag} run {i + 1}: {seconds} s")
            figures.append(seconds)
            procs.stop(publisher)
            relay.close()
    finally:
        end(procs, server)
    return figures


def late_joins(procs, server, name, publisher_started, joins, rng):
    time.sleep(max(0.0, publisher_started + KEY_INTERVAL_S + 0.5 - time.monotonic()))
    results = {n: [] for n, _ in CLIENTS}
    for _ in range(joins):
        for n, client in CLIENTS:
            time.sleep(rng.uniform(0, KEY_INTERVAL_S))
            phase = (time.monotonic() - publisher_started) % KEY_INTERVAL_S
            seconds = first_frame(server["play"](name), procs, client=client)
            results[n].append({"phase_s": round(phase, 3), "seconds": seconds})
    return results


def cpu_seconds(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def many_publishers(procs, work, clip, server, count, warmup, window, tag):
    """The server's CPU while `count` publishers send the clip at its rate."""
    publishers = []
    for i in range(count):
        publishers.append(procs.start(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                       "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv",
                                       server["publish"](f"p{i}")[1]],
                                      os.path.join(work, f"pub-{tag}-{i}.log")))
    time.sleep(warmup)
    before, started = cpu_seconds(server["cpu_pids"]), time.monotonic()
    time.sleep(window)
    used, elapsed = cpu_seconds(server["cpu_pids"]) - before, time.monotonic() - started
    alive = sum(1 for p in publishers if p.poll() is None)
    live = None
    if "http" in server:
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{server['http']}/api/streams", timeout=10) as r:
            live = len(json.loads(r.read())["streams"])
    for p in publishers:
        procs.stop(p)
    return {"publishers": count, "alive": alive, "live_streams": live,
            "cpu_cores": round(used / elapsed, 4), "window_s": round(elapsed, 3)}


def rtmp_ingest(procs, work, options, rng):
    clip = os.path.join(work, "rtmp-clip.mp4")
    info = make_clip(clip, RTMP_KBPS)
    results = {"clip": {"bit_rate": info["bit_rate"], "key_interval_s": KEY_INTERVAL_S}}
    livemedia = lambda tag: start_livemedia_rtmp(procs, work, options.server, tag)
    nginx = lambda tag: start_nginx_rtmp(procs, work, tag)
    results["first_byte_to_frame"] = {
        "livemedia": first_byte_to_frame(procs, work, clip, livemedia, options.rtmp_runs, "first-livemedia"),
        "livemedia-srt": first_byte_to_frame(procs, work, clip, livemedia, options.rtmp_runs,
                                             "first-livemedia-srt", "srt"),
        "livemedia-http": first_byte_to_frame(procs, work, clip, livemedia, options.rtmp_runs,
                                              "first-livemedia-http", "http"),
        "nginx": first_byte_to_frame(procs, work, clip, nginx, options.rtmp_runs, "first-nginx"),
    }
    late = {}
    for kind in ("livemedia-http", "livemedia-rtmp", "livemedia-srt", "nginx"):
        server = nginx(f"late-{kind}") if kind == "nginx" else livemedia(f"late-{kind}")
        if kind in ("livemedia-http", "livemedia-srt"):
            protocol = kind.split("-")[1]
            publish = INGEST_URLS[protocol](server[protocol], "late")
        else:
            publish = server["publish"]("late")
        publisher = start_publisher(procs, work, clip, publish, f"late-{kind}")
        started = time.monotonic()
        server["processes"].append(publisher)
        wait_playable(server["play"]("late"), procs, publisher)
        late[kind] = {"joins": late_joins(procs, server, "late", started, options.rtmp_joins, rng),
                      "publisher_alive": publisher.poll() is None}
        log(f"  late {kind}: {json.dumps(late[kind])}")
        end(procs, server)
    results["late_viewers"] = late
    cpu = {}
    kinds = ["livemedia", "nginx"] + (["livemedia-before"] if options.before_server else [])
    for kind in kinds:
        if kind == "nginx":
            server = nginx(f"cpu-{kind}")
        else:
            binary = options.before_server if kind == "livemedia-before" else options.server
            server = start_livemedia_rtmp(procs, work, binary, f"cpu-{kind}")
        if kind == "nginx":
            server["cpu_pids"] = [server["processes"][0].pid] + child_pids(server["processes"][0].pid)
        cpu[kind] = many_publishers(procs, work, clip, server, options.rtmp_publishers, options.warmup,
                                    options.window, f"cpu-{kind}")
        log(f"  cpu {kind}: {json.dumps(cpu[kind])}")
        end(procs, server)
    results["publishers_cpu"] = cpu
    return results


def render_rtmp(results):
    meta = results["meta"]
    rtmp = results["rtmp"]
    lines = []
    add = lines.append
    add("## Live server: RTMP and SRT ingest beside nginx-rtmp")
    add("")
    add(f"Generated by `{meta['command']}` on {meta['date']}, {meta['cores']} cores (`nproc`), at commit "
        f"{meta['commit']}; 1-minute load average {meta['load_before']:.1f} as the run began and "
        f"{meta['load_after']:.1f} at its end (the machine is shared). One run, both servers on the same clip: "
        f"1280x720 H.264 at {FRAME_RATE} frames/s, video only, a key frame every {KEY_INTERVAL_S} s, "
        f"{rtmp['clip']['bit_rate'] / 1e6:.2f} Mbit/s, published by `ffmpeg -re -c copy -f flv rtmp://...`. "
        f"livemedia-server's viewers use HTTP-TS, nginx-rtmp's (Debian's libnginx-mod-rtmp, `live on;`) RTMP, "
        f"both through `ffmpeg {' '.join(CLIENT)} -i URL -frames:v 1 -f null -`. "
        f"Peers: {meta['peers']}.")
    add("")
    add("### From a publisher's first byte to a new viewer's first frame")
    add("")
    add("A loopback relay in front of the server (TCP for RTMP and HTTP, UDP for SRT) notes the publisher's "
        "first byte; a viewer started "
        "before the publish tries again at once until it decodes a frame (against livemedia-server the "
        "attempts before the stream is live get 404 in a few ms each; nginx-rtmp keeps a player of a "
        "stream not yet published waiting). The time is from the first byte until that viewer exits "
        f"after its first decoded frame, with the buffered client (`ffmpeg {' '.join(FIRST_CLIENT)}`: the "
        f"nobuffer one drops the key frame it reads while probing, and at a stream's start the next is "
        f"{KEY_INTERVAL_S} s later).")
    add("")
    add("| server | runs | min / median / max, s | failed |")
    add("|---|---|---|---|")
    medians = {}
    for kind, label in (("livemedia", "livemedia-server (RTMP in, HTTP-TS out)"),
                        ("livemedia-srt", "livemedia-server (SRT in, HTTP-TS out)"),
                        ("livemedia-http", "livemedia-server (HTTP MPEG-TS in, HTTP-TS out)"),
                        ("nginx", "nginx-rtmp (RTMP in, RTMP out)")):
        if kind not in rtmp["first_byte_to_frame"]:
            continue
        runs = rtmp["first_byte_to_frame"][kind]
        times = sorted(x for x in runs if x is not None)
        failed = len(runs) - len(times)
        if times:
            medians[kind] = statistics.median(times)
            span = f"{times[0]:.3f} / {medians[kind]:.3f} / {times[-1]:.3f}"
        else:
            span = "–"
        add(f"| {label} | {len(runs)} | {span} | {failed} |")
    add("")
    add("### A late viewer's time to its first frame, by ingest protocol")
    add("")
    add(f"As in the late-viewer table above: joins after a pause drawn from 0 to {KEY_INTERVAL_S} s, "
        f"{meta['rtmp_joins']} of each client per server, from starting the client to its exit after the "
        f"first decoded frame.")
    add("")
    add("| server, ingest | client | joins | min / median / max, s | failed |")
    add("|---|---|---|---|---|")
    late_medians = {}
    for kind, label in (("livemedia-http", "livemedia-server, HTTP (MPEG-TS) in"),
                        ("livemedia-rtmp", "livemedia-server, RTMP in"),
                        ("livemedia-srt", "livemedia-server, SRT in"),
                        ("nginx", "nginx-rtmp, RTMP in")):
        entry = rtmp["late_viewers"].get(kind)
        if not entry:
            continue
        for name, _ in CLIENTS:
            stats, failed, _ = ttff_stats(entry["joins"][name])
            if stats:
                late_medians[(kind, name)] = stats[1]
            span = " / ".join(f"{x:.3f}" for x in stats) if stats else "–"
            add(f"| {label} | {name} | {len(entry['joins'][name])} | {span} | {failed} |")
    add("")
    for name, _ in CLIENTS:
        over_http = late_medians.get(("livemedia-http", name))
        for protocol in ("RTMP", "SRT"):
            over = late_medians.get((f"livemedia-{protocol.lower()}", name))
            if over and over_http:
                add(f"- {name} client: a late viewer of a stream that came in over {protocol} starts in a median "
                    f"{over:.3f} s, over HTTP {over_http:.3f} s ({over / over_http:.2f}x).")
    add("")
    add("### CPU for many RTMP publishers")
    add("")
    cpu = rtmp["publishers_cpu"]
    add(f"{meta['rtmp_publishers']} `ffmpeg -re -stream_loop -1 -c copy -f flv` publishers of the clip at once, "
        f"each to its own stream; after {fmt(meta['warmup_s'])} s of warm-up, the user + system CPU time of the "
        f"server's processes (`/proc/PID/stat`; nginx: master and worker) over a {fmt(meta['window_s'])} s "
        f"window. livemedia-server demuxes each FLV stream and remuxes it to MPEG-TS for its viewers; "
        f"nginx-rtmp passes the FLV tags on as they are.")
    add("")
    add("| server | publishers | alive at the end | live streams | CPU, cores | per publisher, % of a core |")
    add("|---|---|---|---|---|---|")
    before = f"livemedia-server, before ({meta.get('before_label', 'main')})"
    for kind, label in (("livemedia", "livemedia-server"), ("livemedia-before", before), ("nginx", "nginx-rtmp")):
        entry = cpu.get(kind)
        if not entry:
            continue
        live = "–" if entry["live_streams"] is None else str(entry["live_streams"])
        add(f"| {label} | {entry['publishers']} | {entry['alive']} | {live} | {entry['cpu_cores']:.3f} | "
            f"{100 * entry['cpu_cores'] / entry['publishers']:.2f} |")
    own, peer = cpu.get("livemedia"), cpu.get("nginx")
    if own and peer and peer["cpu_cores"] > 0:
        ratio = own["cpu_cores"] / peer["cpu_cores"]
        add("")
        add(f"- CPU per publisher: {ratio:.1f}x nginx-rtmp's ({'met' if ratio <= 1.0 else 'not met'}: "
            f"at most nginx's).")
    earlier = cpu.get("livemedia-before")
    if own and earlier and earlier["cpu_cores"] > 0:
        add(f"- Against the earlier build ({meta.get('before_label', 'main')}): "
            f"{own['cpu_cores'] / earlier['cpu_cores']:.2f}x its CPU.")
    return "\n".join(lines) + "\n"


def keep_unmeasured(results, path):
    """A partial run (--only) rewrites the figures it measured and keeps the
    others from the file it replaces; late viewers or fan-out figures kept
    from an earlier run say which run that was."""
    try:
        with open(path) as f:
            earlier = json.load(f)
    except (OSError, ValueError):
        return
    earlier_meta = earlier.get("meta", {})
    for key, value in earlier.items():
        if key == "meta" or key in results:
            continue
        results[key] = value
        if key in ("late_viewers", "fan_out"):
            run = earlier_meta.get(f"{key}_run") or {
                k: earlier_meta.get(k) for k in ("date", "commit", "command")}
            results["meta"][f"{key}_run"] = run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--joins", type=int, default=20)
    parser.add_argument("--counts", default="200,500,1000")
    parser.add_argument("--warmup", type=float, default=5.0)
    parser.add_argument("--window", type=float, default=15.0)
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--low-rate-from", type=int, default=5000,
                        help="from this many viewers on, the fan-out publishes a clip of %d kbit/s" % LOW_KBPS)
    parser.add_argument("--viewers-per-reader", type=int, default=2500,
                        help="HTTP viewers per reader process, so that the readers are not the limit")
    parser.add_argument("--nginx-max", type=int, default=3000,
                        help="the largest crowd nginx-rtmp is measured with")
    parser.add_argument("--only", choices=["late", "fanout", "rtmp", "srt", "access"],
                        help="rtmp: only the RTMP ingest figures, into their own section; "
                        "srt: late viewers of streams published over HTTP and over SRT, "
                        "watched over both; written to srt-results.json, not to the section; "
                        "access: the first frame with and without publish keys and signed URLs, "
                        "written to access-results.json")
    parser.add_argument("--tls", action="store_true",
                        help="only the fan-out over https:// beside http:// (--counts, default 500), "
                        "into tls-results.json and bench/sections/server-tls.md")
    parser.add_argument("--tls-viewers-per-reader", type=int, default=100,
                        help="viewers per Python reader process in the --tls fan-out")
    parser.add_argument("--rtmp-runs", type=int, default=5, help="first-byte-to-frame runs per server")
    parser.add_argument("--rtmp-joins", type=int, default=10, help="late joins of each client per ingest")
    parser.add_argument("--rtmp-publishers", type=int, default=50)
    parser.add_argument("--server", default=os.path.join(BUILD, "tools", "server", "livemedia-server"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--quick", action="store_true", help="5 joins, 20 and 50 viewers, short windows; "
                        "writes under build/ instead of bench/server/")
    parser.add_argument("--from-results", action="store_true")
    parser.add_argument("--audio-join", action="store_true",
                        help="measure only the join on a clip with sound (see the module's notes)")
    parser.add_argument("--before-server", help="with --audio-join or --only rtmp: an earlier build's "
                        "livemedia-server, measured beside this one")
    parser.add_argument("--before-label", default="main",
                        help="with --before-server: what the earlier build is, for the table")
    options = parser.parse_args()
    if options.audio_join:
        return run_audio_join(options)
    out_dir = os.path.join(BUILD, "server-bench") if options.quick else HERE
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(os.path.dirname(SECTION), exist_ok=True)
    results_path = os.path.join(out_dir, "results.json")
    # The benchmark report (bench/run_benchmarks.py) appends bench/sections/*.md.
    report_path = os.path.join(out_dir, "server.md") if options.quick else SECTION
    render_results = render
    if options.tls:
        results_path = os.path.join(out_dir, "tls-results.json")
        report_path = os.path.join(out_dir, "server-tls.md") if options.quick else TLS_SECTION
        render_results = render_tls
        if options.counts == parser.get_default("counts"):
            options.counts = "500"
    if options.only == "rtmp":
        # Its own files, so that the other figures stay those of their run.
        results_path = os.path.join(out_dir, "rtmp-results.json")
        report_path = os.path.join(out_dir, "server-rtmp.md") if options.quick else RTMP_SECTION
        render_results = render_rtmp
    if options.from_results:
        with open(results_path) as f:
            results = json.load(f)
        with open(report_path, "w") as f:
            f.write(render_results(results))
        return 0
    if options.quick:
        options.joins, options.counts, options.warmup, options.window = 5, "20,50", 2.0, 4.0
        options.rtmp_runs, options.rtmp_joins, options.rtmp_publishers = 2, 2, 5
    options.counts = [int(x) for x in options.counts.split(",") if x]

    if shutil.which("nginx") is None or not os.path.exists(RTMP_MODULE) or shutil.which("gst-launch-1.0") is None:
        log("needs nginx with libnginx-mod-rtmp and gstreamer1.0-tools (-plugins-base, -good, -bad)")
        return 2
    if not options.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        targets = ["livemedia-fanout-reader"]
        if os.path.isdir(os.path.join(ROOT, "tools", "server")):
            targets.append("livemedia-server")
        subprocess.run(["cmake", "--build", BUILD, "-j", "6", "--target"] + targets, cwd=ROOT, check=True)
    if not os.path.exists(options.server):
        log(f"no livemedia-server at {options.server}: measuring the peers only")
        options.server = None

    argv = [a for a in sys.argv[1:] if a not in ("--no-build",)]
    meta = {
        "command": " ".join(["python3", "bench/server/run_server_bench.py"] + argv),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(),
        "commit": git_commit(),
        "load_before": os.getloadavg()[0],
        "peers": package_versions(),
        "joins": options.joins,
        "warmup_s": options.warmup,
        "window_s": options.window,
        "seed": options.seed,
        "low_rate_from": options.low_rate_from,
        "viewers_per_reader": options.viewers_per_reader,
        "rtmp_joins": options.rtmp_joins,
        "rtmp_publishers": options.rtmp_publishers,
        "before_label": options.before_label,
    }
    procs = Processes()
    work = tempfile.mkdtemp(prefix="halvex-server-bench-")
    results = {"meta": meta}
    finished = False
    try:
        if options.tls:
            if not options.server:
                raise RuntimeError("the TLS figures need livemedia-server")
            clip = os.path.join(work, "clip-low.mp4")
            info = make_clip(clip, LOW_KBPS)
            meta["clip"] = {"bit_rate": info["bit_rate"]}
            results["tls_fan_out"] = tls_fan_out(procs, work, clip, options)
        elif options.only == "rtmp":
            if not options.server:
                raise RuntimeError("the RTMP figures need livemedia-server")
            results["rtmp"] = rtmp_ingest(procs, work, options, random.Random(options.seed))
        else:
            clip = os.path.join(work, "clip.mp4")
            info = make_clip(clip)
            meta["clip"] = {"width": 1280, "height": 720, "bit_rate": info["bit_rate"],
                            "key_frames_s": info["key_frames_s"]}
            if options.only == "access":
                access = access_cost(procs, work, clip, options, random.Random(options.seed))
                meta["load_after"] = os.getloadavg()[0]
                with open(os.path.join(out_dir, "access-results.json"), "w") as f:
                    json.dump({"meta": meta, "access": access}, f, indent=1)
                for kind, figures in access.items():
                    log(f"{kind}: median {fmt(figures['median_s'])} s, p90 {fmt(figures['p90_s'])} s, "
                        f"{figures['failed']} failed of {options.joins}")
                finished = True
                return 0
        if options.only in (None, "late") and not options.tls:
            results["late_viewers"] = late_viewers(procs, work, clip, options, random.Random(options.seed))
        if options.only in (None, "fanout") and not options.tls:
            low = os.path.join(work, "clip-low.mp4")
            clips = {"high": (clip, info["bit_rate"])}
            if any(c >= options.low_rate_from for c in options.counts):
                clips["low"] = (low, make_clip(low, LOW_KBPS)["bit_rate"])
            results["fan_out"] = fan_out(procs, work, clips, options)
            results["loopback_floor"] = loopback_floor(procs, work)
        if options.only == "srt" and options.server:
            results["srt_ingest"] = srt_ingest(procs, work, clip, options, random.Random(options.seed))
        finished = True
    finally:
        procs.stop_all()
        meta["load_after"] = os.getloadavg()[0]
        if finished:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log(f"logs kept in {work}")
    if options.only == "srt":
        srt_path = os.path.join(out_dir, "srt-results.json")
        with open(srt_path, "w") as f:
            json.dump(results, f, indent=1)
        if "srt_ingest" in results:
            print(render_srt_ingest(results["srt_ingest"]))
        log(f"wrote {srt_path}")
        return 0
    if options.only and not options.quick and not options.tls and options.only != "rtmp":
        keep_unmeasured(results, results_path)
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)
    with open(report_path, "w") as f:
        f.write(render_results(results))
    log(f"wrote {report_path} and {results_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
