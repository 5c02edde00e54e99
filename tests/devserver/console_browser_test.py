#!/usr/bin/env python3
"""The development server's console page in a real browser.

Starts the devserver with its console, opens the page in headless chromium (driven over the
DevTools protocol on a pipe, no extra packages), checks in as a scripted agent over HTTPS, and
checks that the agent's row appears, that the EXECUTE_COMMAND form queues the typed line for
the next check-in, and that the command's acknowledgement and a reported result appear.

  console_browser_test.py DEVSERVER                     the test (exit 77: skipped)
  console_browser_test.py --screenshot FILE URL         a PNG of the page at URL

Exit 77 (skipped) only when chromium is not installed.
"""
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--disable-default-apps", "--mute-audio",
    "--remote-debugging-pipe",
]


class Browser:
    """One headless chromium spoken to over --remote-debugging-pipe (NUL-ended JSON)."""

    def __init__(self, chromium, profile, width=1400, height=1000):
        os.makedirs(profile, exist_ok=True)
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            # The protocol pipe is fd 3 (commands in) and fd 4 (answers out); moved up first so
            # that neither end is overwritten by the other.
            import fcntl
            high_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            os.setpgrp()

        flags = list(CHROMIUM_FLAGS)
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.proc = subprocess.Popen(
            [chromium, *flags, "--user-data-dir=" + profile,
             "--window-size=%d,%d" % (width, height), "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "wb"))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None
        self.width, self.height = width, height

    def send(self, method, params=None, session=True, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def read(self, deadline):
        import select
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer in time")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed the protocol pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Runtime.enable")
        self.send("Page.enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})
        self.send("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True,
                            "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError("timed out waiting for %s; the page says: %s" % (
            what, self.evaluate("document.querySelector('#live').textContent + ' | ' + "
                                "document.querySelector('#commands').innerText")))

    def page_errors(self):
        return [e for e in self.events if e.get("method") == "Runtime.exceptionThrown"]

    def screenshot(self, path):
        # The whole page, not only the window.
        height = self.evaluate("document.documentElement.scrollHeight")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": max(self.height, int(height)),
                   "deviceScaleFactor": 1, "mobile": False})
        time.sleep(0.3)
        import base64
        shot = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


class Devserver:
    def __init__(self, binary, work):
        self.log_path = os.path.join(work, "devserver.log")
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--zmq-port", "0", "--console-port", "0",
             "--ca-out", os.path.join(work, "ca.pem")],
            stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        self.api = self.console = None
        while time.monotonic() < deadline and not (self.api and self.console):
            text = open(self.log_path).read()
            api = re.search(r"^devserver ready on (\S+)", text, re.M)
            console = re.search(r"^devserver console on (\S+)", text, re.M)
            self.api = api and api.group(1)
            self.console = console and console.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not (self.api and self.console):
            raise RuntimeError("devserver did not start:\n" + open(self.log_path).read())
        self.tls = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))

    def agent(self, path, body=None, method="POST"):
        """One request as the agent makes it (bearer token of the default scenario)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.api + path, data=data, method=method, headers={
            "Authorization": "Bearer dev-token", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


PAYLOAD = {"ipAddress": "127.0.0.1", "hostName": "browser-test-host", "agentVersion": "1.0.0",
           "osPlatform": "unix_debian", "startUp": True, "agentId": 0,
           "macAddress": "00:11:22:33:44:55", "commandIds": []}


def fill_and_submit(browser, form, values):
    """Types into the form's fields the way a person would, then presses its button."""
    for name, value in values.items():
        browser.evaluate("document.querySelector('#%s [name=%s]').focus();"
                         "document.querySelector('#%s [name=%s]').select()" % (form, name, form, name))
        browser.send("Input.insertText", {"text": value})
    box = browser.evaluate("(() => { const r = document.querySelector('#%s button')"
                           ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                           % form)
    for kind in ("mousePressed", "mouseReleased"):
        browser.send("Input.dispatchMouseEvent",
                     {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})
    reply = browser.wait_for("(() => { const t = document.querySelector('#%s .reply').textContent;"
                             " return /queued as command|must|missing/.test(t) ? t : null; })()" % form,
                             "the form's answer")
    match = re.search(r"queued as command (\d+)", reply)
    assert match, "the form was refused: " + reply
    return int(match.group(1))


def run_test(devserver_binary):
    chromium = find_chromium()
    if not chromium:
        print("SKIPPED: chromium is not installed here (scripts/install-deps.sh installs it)")
        return SKIP
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="console-browser-")
    server = browser = None
    try:
        server = Devserver(devserver_binary, work)
        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.open(server.console)
        browser.wait_for("document.readyState === 'complete' && "
                         "document.querySelector('#live').textContent.startsWith('live')",
                         "the page to load and reach the server")
        assert browser.evaluate("document.querySelectorAll('#agents tbody tr').length") == 0

        # The agent's row appears after its check-in, without a reload.
        server.agent("/agent/refresh", PAYLOAD)
        row = browser.wait_for(
            "(() => { const r = document.querySelector('#agents tr[data-agent-id=\"57\"]');"
            " return r && r.textContent; })()", "the agent's row")
        for text in ("browser-test-host", "127.0.0.1", "unix_debian", "1.0.0", "s ago"):
            assert text in row, "%r not in the agent's row: %r" % (text, row)

        # EXECUTE_COMMAND from the form goes out with the next check-in, as typed.
        line = "echo typed in the browser"
        command_id = fill_and_submit(browser, "form-execute_command", {"query": line})
        answer = server.agent("/agent/refresh", dict(PAYLOAD, agentId=57, startUp=False))
        listed = [c for c in answer["commandList"] if c["id"] == command_id]
        assert listed, "command %d not handed out: %s" % (command_id, answer)
        assert listed[0]["workType"] == "EXECUTE_COMMAND"
        assert listed[0]["commandTarget"]["systemActionDetails"]["ssh"] == [{"query": line}]
        server.agent("/agent/command/ack", {"agentId": 57, "commandIds": [command_id]})
        browser.wait_for(
            "(() => { const r = document.querySelector('#commands tr[data-command-id=\"%d\"]');"
            " return r && r.dataset.lastState === 'ACKNOWLEDGED' &&"
            " r.querySelector('.result').textContent.includes('command.log'); })()" % command_id,
            "the command's acknowledgement")
        # The agent posts no outcome for a shell command: nothing may look like a success.
        shell = browser.evaluate(
            "(() => { const r = document.querySelector('#commands tr[data-command-id=\"%d\"] .result');"
            " return {text: r.textContent, ok: r.querySelectorAll('.chip.ok').length}; })()" % command_id)
        assert "no outcome reported" in shell["text"] and shell["ok"] == 0, shell

        # A reported result appears too (UPDATE_CONFIG, whose result the agent posts).
        config_id = fill_and_submit(browser, "form-update_config", {"refreshCycle": "3"})
        answer = server.agent("/agent/refresh", dict(PAYLOAD, agentId=57, startUp=False))
        assert [c["commandTarget"]["refreshCycle"] for c in answer["commandList"]
                if c["id"] == config_id] == [3]
        server.agent("/agent/command/ack", {"agentId": 57, "commandIds": [config_id]})
        server.agent("/agent/command/result", {"agentId": 57, "commandId": config_id,
                                               "success": True})
        browser.wait_for(
            "(() => { const r = document.querySelector('#commands tr[data-command-id=\"%d\"]');"
            " return !!(r && r.querySelector('.result .chip.ok')); })()" % config_id,
            "the command's result")

        # Each state carries its time in the table, not only on hover.
        times = browser.evaluate(
            "[...document.querySelectorAll('#commands tr[data-command-id=\"%d\"] .states .chip .at')]"
            ".map(c => c.textContent)" % config_id)
        assert times and all(re.fullmatch(r"\d\d:\d\d:\d\d", t) for t in times), times

        # The agent's own page: its facts, and the commands that went out with its check-ins.
        browser.evaluate("document.querySelector('#agents a.agent-link').click()")
        page = browser.wait_for(
            "(() => { const p = document.querySelector('#agent-page');"
            " return !p.hidden && document.querySelectorAll('#agent-commands tbody tr').length === 2"
            " && p.textContent; })()", "the agent's page")
        assert "browser-test-host" in page and "unix_debian" in page, page
        assert browser.evaluate("getComputedStyle(document.querySelector('#agents-section')).display") == "none"
        listed = browser.evaluate(
            "[...document.querySelectorAll('#agent-commands tbody tr')].map(r => Number(r.dataset.commandId))")
        assert sorted(listed) == sorted([command_id, config_id]), listed
        browser.evaluate("document.querySelector('#agent-back').click()")
        browser.wait_for("document.querySelector('#agent-page').hidden && "
                         "getComputedStyle(document.querySelector('#agents-section')).display !== 'none'",
                         "the page of all agents again")

        # The timeline has kept up by itself.
        kinds = browser.evaluate(
            "[...document.querySelectorAll('#timeline tr')].map(r => r.dataset.kind)")
        assert kinds.count("check-in") == 3 and "result" in kinds, kinds
        errors = browser.page_errors()
        assert not errors, "the page threw: %s" % errors
        print("ok: agent row, EXECUTE_COMMAND %d acknowledged, UPDATE_CONFIG %d result shown "
              "(%.1f s)" % (command_id, config_id, time.monotonic() - started))
        return 0
    finally:
        if browser:
            browser.close()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


def run_screenshot(path, url):
    chromium = find_chromium()
    if not chromium:
        print("no chromium: no screenshot")
        return SKIP
    profile = tempfile.mkdtemp(prefix="console-shot-")
    browser = Browser(chromium, profile)
    try:
        browser.open(url)
        browser.wait_for("document.readyState === 'complete' && "
                         "document.querySelector('#live').textContent.startsWith('live') && "
                         "document.querySelectorAll('#timeline tr').length > 0",
                         "the page to fill")
        time.sleep(1.5)  # one more poll, so the ages and the timeline are current
        browser.screenshot(path)
        return 0
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--screenshot":
        sys.exit(run_screenshot(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(run_test(sys.argv[1]))
