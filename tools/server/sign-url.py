#!/usr/bin/env python3
"""Signs a livemedia-server play URL for a server run with a play secret.

  LIVEMEDIA_PLAY_SECRET=... sign-url.py http://HOST:PORT/watch/NAME
  sign-url.py --secret-file FILE --ttl 600 http://HOST:PORT/live/NAME.ts
  sign-url.py 'srt://HOST:PORT?streamid=play:NAME'
  sign-url.py --secret-file FILE http://HOST:PORT/live/NAME/index.m3u8

prints the URL with ?expires=UNIX&token=HEX added (an SRT viewer's stream
id becomes play:NAME:UNIX:HEX), the token being
HMAC-SHA256(SECRET, "NAME:UNIX") in hex. The secret comes from a file (its
first line) or the environment, never from the command line, which every
user of the machine can read. Exit status: 0, or 2 for bad usage.
"""

import argparse
import hashlib
import hmac
import os
import re
import sys
import time
import urllib.parse

ENVIRONMENT = "LIVEMEDIA_PLAY_SECRET"
# The paths that play a stream, and where the name stands in them.
NAMED_PATHS = [re.compile(p) for p in (r"^/watch/([A-Za-z0-9_-]{1,64})$",
                                       r"^/live/([A-Za-z0-9_-]{1,64})\.(?:ts|jpg)$",
                                       r"^/live/([A-Za-z0-9_-]{1,64})/index\.m3u8$")]


def token(secret, name, expires):
    return hmac.new(secret.encode(), ("%s:%d" % (name, expires)).encode(),
                    hashlib.sha256).hexdigest()


SRT_PLAY = re.compile(r"^play:([A-Za-z0-9_-]{1,64})$")


def sign_srt(parts, secret, expires):
    query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    ids = [v for k, v in query if k == "streamid"]
    match = SRT_PLAY.match(ids[0]) if len(ids) == 1 else None
    if not match:
        raise ValueError("an SRT play URL is srt://HOST:PORT?streamid=play:NAME")
    name = match.group(1)
    signed = "play:%s:%d:%s" % (name, expires, token(secret, name, expires))
    query = [(k, signed if k == "streamid" else v) for k, v in query]
    return urllib.parse.urlunsplit(parts._replace(
        query=urllib.parse.urlencode(query, safe=":")))


def sign(url, secret, expires):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "srt":
        return sign_srt(parts, secret, expires)
    for pattern in NAMED_PATHS:
        match = pattern.match(parts.path)
        if match:
            break
    else:
        raise ValueError("not a play URL of a stream (/watch/NAME, /live/NAME.ts, "
                         "/live/NAME.jpg, /live/NAME/index.m3u8): " + url)
    query = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
             if k not in ("expires", "token")]
    query += [("expires", str(expires)), ("token", token(secret, match.group(1), expires))]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="the play URL: /watch/NAME, /live/NAME.ts, ...")
    parser.add_argument("--secret-file", help="the play secret's file (default: $%s)"
                        % ENVIRONMENT)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--ttl", type=int, default=3600,
                       help="seconds from now the URL is good for (default: 3600)")
    group.add_argument("--expires", type=int, help="the Unix time it is good until")
    args = parser.parse_args()
    if args.secret_file:
        try:
            with open(args.secret_file) as f:
                secret = f.readline().rstrip("\r\n")
        except OSError as e:
            parser.error("cannot read the secret file: %s" % e.strerror)
    else:
        secret = os.environ.get(ENVIRONMENT, "")
    if not secret:
        parser.error("no play secret: give --secret-file or set " + ENVIRONMENT)
    expires = args.expires if args.expires is not None else int(time.time()) + args.ttl
    try:
        print(sign(args.url, secret, expires))
    except ValueError as e:
        parser.error(str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
