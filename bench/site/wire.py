#!/usr/bin/env python3
"""Bytes on the wire for a first visit to each page, as a browser with an
empty cache fetches it: the HTML, then every style sheet, script, image and
icon it links (and what the style sheets link), each once, with
"Accept-Encoding: gzip, deflate, br". Counts each answer's status line,
header block and body as received (bodies are not decoded).

    wire.py <base URL> <path> [<path> ...]

Prints one line per page and resource: bytes, status, coding, URL.
"""
import gzip
import http.client
import re
import sys
import urllib.parse
from html.parser import HTMLParser

HEADERS = {
    "Accept-Encoding": "gzip, deflate, br",
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) bench-site",
    "Accept": "*/*",
}


class Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.urls = []
        self.icon = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        rel = (a.get("rel") or "").lower().split()
        if tag == "link" and a.get("href") and ({"stylesheet", "icon", "preload", "modulepreload"} & set(rel)):
            self.urls.append(a["href"])
            self.icon = self.icon or "icon" in rel
        elif tag in ("script", "img", "source") and a.get("src"):
            self.urls.append(a["src"])


def fetch(conn, path):
    conn.request("GET", path, headers=HEADERS)
    res = conn.getresponse()
    body = res.read()
    head = len(f"HTTP/1.1 {res.status} {res.reason}\r\n") + 2
    for k, v in res.getheaders():
        head += len(k) + 2 + len(v) + 2
    return res, head + len(body), body


def plain(conn, path, res, body):
    """The body decoded; a brotli body is fetched again uncoded (not counted)."""
    coding = (res.getheader("Content-Encoding") or "").lower()
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "br":
        conn.request("GET", path, headers={**HEADERS, "Accept-Encoding": "identity"})
        return conn.getresponse().read()
    return body


def visit(base, page):
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    res, n, body = fetch(conn, page)
    rows = [(n, res.status, res.getheader("Content-Encoding") or "-", page)]
    parser = Links()
    parser.feed(plain(conn, page, res, body).decode("utf-8", "replace"))
    queue = list(parser.urls)
    if not parser.icon:
        queue.append("/favicon.ico")  # what a browser asks for when a page links no icon
    seen = set()
    while queue:
        ref = urllib.parse.urljoin(base + page, queue.pop(0))
        p = urllib.parse.urlsplit(ref)
        if p.netloc != u.netloc or ref in seen:
            continue
        seen.add(ref)
        path = p.path + ("?" + p.query if p.query else "")
        res, n, body = fetch(conn, path)
        rows.append((n, res.status, res.getheader("Content-Encoding") or "-", path))
        if (res.getheader("Content-Type") or "").startswith("text/css"):
            css = plain(conn, path, res, body).decode("utf-8", "replace")
            # An inline image loads nothing, and may itself hold url(#id).
            css = re.sub(r"url\(\s*(\"data:[^\"]*\"|'data:[^']*')\s*\)", "", css)
            for m in re.finditer(r"url\(\s*['\"]?([^'\")]+)['\"]?\s*\)", css):
                if not m.group(1).startswith(("data:", "#")):
                    queue.append(urllib.parse.urljoin(ref, m.group(1)))
    conn.close()
    return rows


def main():
    base = sys.argv[1].rstrip("/")
    total = 0
    for page in sys.argv[2:]:
        rows = visit(base, page)
        sub = sum(r[0] for r in rows)
        total += sub
        for n, status, coding, path in rows:
            print(f"  {n:>9} {status} {coding:<5} {path}")
        print(f"{page}: {sub} bytes in {len(rows)} answers")
    print(f"TOTAL {total}")


if __name__ == "__main__":
    main()
