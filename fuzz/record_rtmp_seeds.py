#!/usr/bin/env python3
"""Records the RTMP fuzz target's seeds: real publish sessions of FFmpeg's
client and of GStreamer's rtmp2sink, as the bytes each sent to the server.

Each client publishes a one-second clip (H.264 + AAC) to
halvex_rtmp_recorder, which answers with the server's own session layer and
writes what it received. Run it again after the session layer changes what
it answers:

    fuzz/record_rtmp_seeds.py --recorder build/default/tests/tools/server/halvex_rtmp_recorder
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE = 30  # seconds for one recorded session


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
         "-t", "1", "-c:v", "libx264", "-preset", "veryfast", "-g", "5",
         "-pix_fmt", "yuv420p", "-b:v", "60k", "-c:a", "aac", "-b:a", "24k",
         path],
        check=True)


def record(recorder, client_command, seed_path, work):
    flv = os.path.join(work, "out.flv")
    server = subprocess.Popen([recorder, seed_path, flv], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("the recorder did not start")
        url = "rtmp://127.0.0.1:%s/live/seed" % line[1]
        client = subprocess.run([part.replace("URL", url) for part in client_command],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, timeout=DEADLINE)
        if client.returncode != 0:
            raise RuntimeError("the client failed: " + client.stderr[-500:])
        server.wait(timeout=DEADLINE)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    if server.returncode != 0:
        raise RuntimeError("the recorder failed: " + server.stderr.read())
    print("%s: %d bytes" % (os.path.relpath(seed_path), os.path.getsize(seed_path)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--recorder", required=True, help="halvex_rtmp_recorder")
    parser.add_argument("--out", default=os.path.join(HERE, "rtmp-corpus"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        clip = os.path.join(work, "clip.mp4")
        make_clip(clip)
        clients = {
            "ffmpeg_publish": ["ffmpeg", "-loglevel", "error", "-re", "-i", clip,
                               "-c", "copy", "-f", "flv", "URL"],
            "ffmpeg_publish_key": ["ffmpeg", "-loglevel", "error", "-re", "-i", clip,
                                   "-c", "copy", "-f", "flv", "URL?key=s3cret"],
            "gstreamer_rtmp2sink": [
                "gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!",
                "qtdemux", "name=d", "d.video_0", "!", "queue", "!", "h264parse", "!",
                "flvmux", "name=m", "streamable=true", "!", "rtmp2sink", "location=URL",
                "d.audio_0", "!", "queue", "!", "aacparse", "!", "m."],
        }
        for name, command in clients.items():
            record(args.recorder, command, os.path.join(args.out, name), work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
