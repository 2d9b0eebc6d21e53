#!/usr/bin/env python3
"""--csv and --html as a person sees them, run on the real binary against loopback only.

  web_views_test.py csv  SERVERLIST SIMNET OUTDIR   the CSV read back with Python's csv parser
  web_views_test.py page SERVERLIST SIMNET OUTDIR   the page rendered by headless Chromium

Both run against the simulator and against fake servers of this script's own whose names are
hostile (markup, formulas, bytes that are not UTF-8). The page test drives Chromium over the
DevTools protocol on a pipe (--remote-debugging-pipe), so no port is opened, and reads the DOM
after the page's script has run; it keeps a screenshot in OUTDIR. Without Chromium it skips
(exit status 77); .ci/run installs it.
"""

import base64
import csv
import io
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# name, map, game type, g_needpass, player lines: what each fake server sends.
HOSTILE = [
    (b"^1<script>document.title='pwned'</script>", b"<iframe srcdoc=x>", b"4", b"1",
     b'5 20 "^2</td><script>alert(1)</script>"\n7 30 "Blitz"\n'),
    (b"<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">", b"q3dm17", b"0",
     b"0", b'1 2 "<b id=inj>x</b>"\n'),
    (b"\"><b id=broke>out</b>", b"=HYPERLINK(\"http://example.invalid\",\"x\")", b"+1", b"0", b""),
    (b"=1+2", b"@SUM(A1:A2)", b"-3", b"0", b""),
    (b"Caf\xe9 \xff\xfe ^^1a,b \"q\"", b"dock\x1b[2J", b"2", b"0", b""),
]
# The texts as the rows hold them: each byte read as Latin-1, controls as '?'.
SHOWN_NAMES = [
    "<script>document.title='pwned'</script>",
    "<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">",
    "\"><b id=broke>out</b>",
    "=1+2",
    "Café ÿþ ^a,b \"q\"",
]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def status_reply(name, map_name, game_type, password, players):
    info = (b"\\sv_hostname\\" + name + b"\\mapname\\" + map_name + b"\\g_gametype\\" + game_type +
            b"\\sv_maxclients\\16\\g_needpass\\" + password)
    return b"\xff\xff\xff\xffstatusResponse\n" + info + b"\n" + players


class FakeServers:
    """UDP sockets on 127.0.0.1 that answer every status request with their reply, and one that
    never answers, for at most 60 seconds."""

    def __init__(self, replies):
        self.sockets = []
        for reply in replies:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.sockets.append((s, reply))
        self.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.silent.bind(("127.0.0.1", 0))
        self.addresses = ["127.0.0.1:%d" % s.getsockname()[1] for s, _ in self.sockets]
        self.silent_address = "127.0.0.1:%d" % self.silent.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        by_fd = {s.fileno(): (s, reply) for s, reply in self.sockets}
        end = time.monotonic() + 60
        while not self.stop.is_set() and time.monotonic() < end:
            ready, _, _ = select.select(list(by_fd), [], [], 0.1)
            for fd in ready:
                s, reply = by_fd[fd]
                data, sender = s.recvfrom(2048)
                if data.startswith(b"\xff\xff\xff\xffgetstatus"):
                    s.sendto(reply, sender)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s, _ in self.sockets:
            s.close()
        self.silent.close()


def run(argv, cwd, timeout=30):
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=False)
    check(done.returncode in (0, 3), "%s ended with %d: %s" % (argv, done.returncode, done.stderr))
    return done.stdout


class Simnet:
    """The simulator on loopback, ended by its pid."""

    def __init__(self, simnet, directory, servers=6):
        self.process = subprocess.Popen(
            [simnet, "--master", "127.0.0.1:0", "--servers", str(servers), "--latency", "5-80",
             "--silent-every", "3", "--lifetime", "30"],
            cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        check(ready, "the simulator did not get ready")
        fields = dict(f.split("=", 1) for f in self.process.stdout.readline().decode().split()[1:])
        self.master = fields["master"]

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


def hostile_servers():
    return FakeServers([status_reply(*server) for server in HOSTILE])


def server_arguments(addresses):
    return ["--server=" + a for a in addresses]


def direct_arguments(fake):
    """Every fake server and the silent one, with one retry; the silent one is listed as not
    answering."""
    return (server_arguments(fake.addresses + [fake.silent_address]) +
            ["--retries=1", "--unanswered"])


# ---------------------------------------------------------------------------------------------
# CSV


def read_csv(data):
    check(data.endswith(b"\r\n"), "the CSV does not end in CR LF")
    check(b"\n" not in data.replace(b"\r\n", b""), "a line of the CSV ends without CR")
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline=""), strict=True))


def test_csv(serverlist, simnet, work):
    header = ["address", "name", "map", "gametype", "players", "max_players", "ping", "password",
              "answered"]
    sim = Simnet(simnet, work)
    try:
        records = read_csv(run([serverlist, "--csv", "--unanswered", "--timeout=1.5", sim.master],
                               work))
        unmatched = run([serverlist, "--csv", "--match=no such server", "--timeout=1",
                         sim.master], work)
        brief = run([serverlist, "--brief", "--match=no such server", "--timeout=1", sim.master],
                    work)
    finally:
        sim.close()
    check(records[0] == header, "header %r" % records[0])
    answered = [r for r in records[1:] if r[8] == "yes"]
    silent = [r for r in records[1:] if r[8] == "no"]
    check(len(answered) == 4 and len(silent) == 2, "simulator rows %r" % records)
    pings = [float(r[6]) for r in answered]
    check(pings == sorted(pings), "not in the order of their pings: %r" % pings)
    for r in answered:
        check(r[1].startswith("Sim Server ") and r[2].startswith("sim_") and r[4] == "8" and
              r[5] == "16" and r[7] == "no", "row %r" % r)
    for r in silent:
        check(r[0].startswith("127.1.0.") and r[1:8] == [""] * 7, "unanswered row %r" % r)
    check(unmatched == b",".join(h.encode() for h in header) + b"\r\n",
          "no row matched, yet %r" % unmatched)
    check(brief.decode().split() == ["PING", "PLAYERS", "MAP", "TYPE", "NAME", "ADDRESS"],
          "--brief with no row matched printed %r" % brief)

    fake = hostile_servers()
    try:
        records = read_csv(run([serverlist, "--csv", "--sort=name"] + direct_arguments(fake),
                               work))
        json_lines = run([serverlist, "--json"] + server_arguments(fake.addresses), work)
        objects = [json.loads(line) for line in json_lines.splitlines()]
    finally:
        fake.close()
    check(records[0] == header and len(records) == 1 + len(HOSTILE) + 1, "rows %r" % records)
    by_address = {r[0]: r for r in records[1:]}
    guarded = ("=", "+", "-", "@")
    for index, address in enumerate(fake.addresses):
        row = by_address[address]
        name = SHOWN_NAMES[index]
        want = "'" + name if name.startswith(guarded) else name
        check(row[1] == want, "name %r, want %r" % (row[1], want))
        check(row[7] == ("yes" if HOSTILE[index][3] == b"1" else "no"), "password %r" % row)
    # The texts are those --json writes (Latin-1), controls shown as '?', formulas guarded.
    for obj in objects:
        if "address" not in obj:
            continue
        row = by_address[obj["address"]]
        for column, key in ((2, "mapname"), (3, "g_gametype")):
            want = "".join("?" if ord(c) < 32 or 127 <= ord(c) < 160 else c for c in obj["info"][key])
            check(row[column] == ("'" + want if want.startswith(guarded) else want),
                  "%s %r, --json %r" % (key, row[column], want))
    names = [r[1].lstrip("'").lower() for r in records[1:] if r[8] == "yes"]
    check(names == sorted(names), "--sort=name gave %r" % names)
    check(by_address[fake.silent_address][1:] == [""] * 7 + ["no"], "the silent server's row")
    print("csv: %d simulator rows and %d hostile ones read back" % (6, len(records) - 1))


# ---------------------------------------------------------------------------------------------
# The page in Chromium


class DevTools:
    """Chromium driven over --remote-debugging-pipe: JSON messages ended by a NUL byte, written to
    its fd 3 and read from its fd 4."""

    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(argv, preexec_fn=fds, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, close_fds=True,
                                        pass_fds=(3, 4))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        self.events = []

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        return self.wait(lambda m: m.get("id") == self.next_id, method)

    def wait(self, matches, what, timeout=20):
        end = time.monotonic() + timeout
        while True:
            for i, message in enumerate(self.events):
                if matches(message):
                    del self.events[i]
                    check("error" not in message, "%s: %r" % (what, message.get("error")))
                    return message.get("result", message.get("params"))
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                self.events.append(json.loads(raw))
            if any(matches(m) for m in self.events):
                continue
            left = end - time.monotonic()
            check(left > 0, "Chromium did not answer %s in time" % what)
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                check(chunk, "Chromium ended while waiting for %s" % what)
                self.buffer += chunk

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": target["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Page.navigate", {"url": url})
        self.wait(lambda m: m.get("method") == "Page.loadEventFired", "the page's load")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        check("exceptionDetails" not in result, "%s: %r" % (expression, result))
        return result["result"].get("value")

    def click(self, selector):
        """A mouse click where a person would click: at the middle of the element."""
        box = self.evaluate("(function(){var r=document.querySelector(%s).getBoundingClientRect();"
                            "return [r.x+r.width/2,r.y+r.height/2];})()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))

    def close(self):
        try:
            self.send("Browser.close", session=False)
            self.process.wait(10)
        except (subprocess.TimeoutExpired, SystemExit, OSError):
            self.process.kill()
            self.process.wait(10)
        os.close(self.to_child)
        os.close(self.from_child)


ROWS = """Array.prototype.map.call(document.querySelectorAll('#servers>tbody>tr'), function(r) {
  return Array.prototype.map.call(r.cells, function(c) {
    return c.cells === undefined && c.querySelector('summary') ?
        c.querySelector('summary').textContent : c.textContent; }); })"""
# Every element's tag: none may come from a server's text.
TAGS = "Array.prototype.map.call(document.querySelectorAll('*'),function(e){return e.localName;})"
ALLOWED_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p", "time", "table",
                "thead", "tbody", "tr", "th", "td", "span", "details", "summary", "dl", "dt", "dd",
                "script"}


def color_of(tools, selector):
    return tools.evaluate("getComputedStyle(document.querySelector(%s)).color" %
                          json.dumps(selector))


def check_page_basics(tools, title_start):
    title = tools.evaluate("document.title")
    check(title.startswith(title_start), "title %r" % title)
    tags = set(tools.evaluate(TAGS))
    check(tags <= ALLOWED_TAGS, "elements made from server text: %r" % (tags - ALLOWED_TAGS))
    check(tools.evaluate("document.scripts.length") == 1, "more than the page's one script")
    # The page's script ran under its policy (it makes the headers focusable), and its style
    # applied (names on a dark ground).
    check(tools.evaluate("document.querySelector('#servers th').tabIndex") == 0,
          "the page's script did not run")
    check(tools.evaluate("getComputedStyle(document.querySelector('h1')).fontFamily") != "",
          "no style")


def sort_by(tools, header, index):
    tools.click("#servers>thead th:nth-child(%d)" % header)
    return [row[index] for row in tools.evaluate(ROWS)]


def test_page(serverlist, simnet, work, outdir):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIP: chromium is not installed (apt-get install chromium; .ci/run installs it)")
        sys.exit(SKIP)
    sim = Simnet(simnet, work, servers=12)
    try:
        page = run([serverlist, "--html", "--unanswered", "--timeout=1.5", sim.master], work)
    finally:
        sim.close()
    with open(os.path.join(work, "sim.html"), "wb") as f:
        f.write(page)
    fake = hostile_servers()
    try:
        hostile = run([serverlist, "--html", "--sort=name"] + direct_arguments(fake), work)
    finally:
        fake.close()
    with open(os.path.join(work, "hostile.html"), "wb") as f:
        f.write(hostile)

    tools = DevTools(chromium, os.path.join(work, "profile"))
    try:
        tools.open("file://" + os.path.join(work, "sim.html"))
        check_page_basics(tools, "Game servers, ")
        rows = tools.evaluate(ROWS)
        check(len(rows) == 8, "simulator rows %r" % rows)
        pings = [float(r[0]) for r in rows]
        check(pings == sorted(pings), "before a click, not in ping order: %r" % pings)
        check(all(r[1] == "8/16" and r[4].startswith("Sim Server ") for r in rows), "%r" % rows)
        silent = tools.evaluate("document.querySelectorAll('#unanswered>tbody>tr').length")
        check(silent == 4, "%r servers listed as not answering" % silent)
        summary = tools.evaluate("document.getElementById('summary').textContent")
        check(summary == "Answered8Listed12Remembered0Did not answer4", "summary %r" % summary)
        # ^1Red^7Fox plays on servers 0, 1, 10 and 11: open its row's players.
        tools.evaluate("(function(){var s=document.querySelector('.c1');"
                       "s.closest('details').open=true;})()")
        check(color_of(tools, "#servers .c1") == "rgb(255, 74, 74)", "^1 is not red")
        check(color_of(tools, "#servers .c7") == "rgb(255, 255, 255)", "^7 is not white")
        check(tools.evaluate("document.querySelector('.c1').textContent+"
                             "document.querySelector('.c1').nextSibling.textContent") == "RedFox",
              "the colour codes are shown")
        tools.screenshot(os.path.join(outdir, "page.png"))
        names = sort_by(tools, 5, 4)
        check(names == sorted(names), "after a click on Name: %r" % names)
        names_again = sort_by(tools, 5, 4)
        check(names_again == sorted(names, reverse=True), "a second click: %r" % names_again)
        pings = [float(p) for p in sort_by(tools, 1, 0)]
        check(pings == sorted(pings), "after a click on Ping: %r" % pings)
        addresses = sort_by(tools, 6, 5)
        check(addresses == sorted(addresses), "after a click on Address: %r" % addresses)

        tools.open("file://" + os.path.join(work, "hostile.html"))
        check_page_basics(tools, "Game servers, ")
        check(tools.evaluate("document.body.hasAttribute('data-pwned')") is False, "a name ran")
        rows = tools.evaluate(ROWS)
        names = [r[4] for r in rows]
        check(sorted(names) == sorted(SHOWN_NAMES), "names %r" % names)
        check(names == sorted(names, key=str.lower), "--sort=name: %r" % names)
        maps = {r[4]: r[2] for r in rows}
        check(maps[SHOWN_NAMES[4]] == "dock?[2J", "a control is shown as %r" % maps[SHOWN_NAMES[4]])
        check(maps[SHOWN_NAMES[0]] == "<iframe srcdoc=x>", "map %r" % maps[SHOWN_NAMES[0]])
        locked = {r[4]: r[6] for r in rows}
        check(locked[SHOWN_NAMES[0]] != "" and locked[SHOWN_NAMES[1]] == "", "password %r" % locked)
        player = tools.evaluate("document.querySelector('.players .c2').textContent")
        check(player == "</td><script>alert(1)</script>", "player %r" % player)
        check(tools.evaluate("document.querySelectorAll('#unanswered>tbody>tr').length") == 1,
              "the silent server")
        players = sort_by(tools, 2, 1)
        check(players == sorted(players, key=lambda p: -int(p.split("/")[0])),
              "after a click on Players: %r" % players)
    finally:
        tools.close()
    print("page: %d simulator rows and %d hostile ones checked in %s; screenshot %s" %
          (8, len(HOSTILE), chromium, os.path.join(outdir, "page.png")))


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("csv", "page"):
        print(__doc__)
        return 2
    mode = sys.argv[1]
    serverlist, simnet, outdir = (os.path.abspath(a) for a in sys.argv[2:])
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="web_views_")
    try:
        if mode == "csv":
            test_csv(serverlist, simnet, work)
        else:
            test_page(serverlist, simnet, work, outdir)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
