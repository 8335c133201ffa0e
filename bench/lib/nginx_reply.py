"""Prints an nginx location block that answers exactly what URL answers now: its status,
body and header lines (nginx adds Server, Date, Content-Length and Connection itself).

    nginx_reply.py URL LOCATION DIR [--body-only]

LOCATION is what follows the word location, for example "= /health" or "/".
--body-only keeps the status and body with Content-Type application/json and no other header.
A body too long for one nginx configuration token (4 KiB) is written to a file in DIR and
served from there (200 replies only; nginx then adds Last-Modified and Accept-Ranges).
"""
import hashlib
import http.client
import os
import sys
import urllib.parse

ADDED_BY_NGINX = {"date", "content-length", "content-type", "connection", "server", "keep-alive",
                  "transfer-encoding"}


def quoted(text):
    if "$" in text:
        raise SystemExit(f"nginx would read '$' as a variable: {text[:60]}")
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")
    return f'"{escaped}"'


# nginx reads at most 4,096 bytes as one configuration token.
LONGEST_TOKEN = 4000


def main(url, location, folder, body_only=False):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    conn.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""))
    reply = conn.getresponse()
    body = reply.read().decode()
    content_type = "application/json" if body_only else reply.getheader("Content-Type", "text/plain")
    lines = [f"location {location} {{", f"  default_type {quoted(content_type)};"]
    if not body_only:
        for name, value in reply.getheaders():
            if name.lower() not in ADDED_BY_NGINX:
                lines.append(f"  add_header {name} {quoted(value)} always;")
    if len(quoted(body).encode()) < LONGEST_TOKEN:
        lines.append(f"  return {reply.status} {quoted(body)};")
    elif reply.status == 200:
        path = os.path.join(folder, hashlib.sha1(url.encode()).hexdigest() + ".body")
        with open(path, "w") as f:
            f.write(body)
        lines += ["  etag off;", f"  alias {path};"]
    else:
        raise SystemExit(f"the {reply.status} reply of {url} is too long for nginx's return")
    lines.append("}")
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], "--body-only" in sys.argv[4:])
