"""The desktop shell: window, packed page under its security policy, command bridge, navigation rules."""

import http.server
import sys
import threading
import urllib.request

from harness import E2EError, expect, main, wait_for


class RecordingServer:
    """A loopback HTTP server that records the paths asked of it and answers each with a small script."""

    def __init__(self):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = b"window.__e2eForeign = 'ran';"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def checks(stack, c, args):
    version = args.version_text

    def window_title():
        names = wait_for(lambda: [n for n in stack.window_names() if n.startswith("quorvane Monitor")], 20,
                         "the main window")
        expect(names == [f"quorvane Monitor v{version}"], f"window titles: {names}")

    def page_served_from_app_scheme():
        href = stack.script("return location.href")
        expect(href == "quorvane://app/index.html", f"page address {href}")

    def inline_script_admitted_by_policy():
        # The page's one inline script writes the version badge; it runs only if the policy hash matches.
        text = wait_for(lambda: stack.script(
            "const b = document.getElementById('version-badge'); return b && b.textContent"), 20,
            "the version badge")
        expect(text == "v" + version, f"version badge {text!r}")

    def stylesheet_applied():
        # The palette comes from styles.css; an unstyled page keeps the browser's default.
        color = stack.script("return getComputedStyle(document.body).getPropertyValue('--bg-primary').trim()")
        expect(color.lower() == "#1a1a2e", f"--bg-primary is {color!r}")

    def get_version():
        r = stack.invoke("get_version")
        expect(r == {"ok": True, "value": version}, f"get_version: {r}")

    def unknown_command_rejected():
        r = stack.invoke("get_alert")
        expect(not r["ok"] and r["type"] == "string" and "get_alert" in r["error"], f"get_alert: {r}")

    def bad_arguments_rejected():
        cases = [
            ("missing key", {}),
            ("null for a required key", {"enabled": None}),
            ("wrong type", {"enabled": "yes"}),
            ("snake-case is not read", {"Enabled": True}),
        ]
        for label, arguments in cases:
            r = stack.invoke("set_always_on_top", arguments)
            expect(not r["ok"] and r["type"] == "string", f"{label}: {r}")
            expect("set_always_on_top" in r["error"] and "enabled" in r["error"], f"{label}: {r['error']!r}")

    def set_always_on_top():
        for enabled in (True, False):
            r = stack.invoke("set_always_on_top", {"enabled": enabled})
            expect(r == {"ok": True, "value": None}, f"enabled={enabled}: {r}")

    def open_devtools():
        r = stack.invoke("open_devtools")
        expect(r == {"ok": True, "value": None}, f"open_devtools: {r}")
        log = wait_for(lambda: "devtools opened" in stack.app_log() and stack.app_log(), 10, "the log lines")
        expect(log.index("open_devtools command called") < log.index("devtools opened"), "log order")

    def events_reach_the_page():
        # The local server streams alerts; each admitted one reaches listeners as "new-alert", in order.
        r = stack.async_script(
            "const done = arguments[0]; const seen = [];"
            "window.__QUORVANE__.listen('new-alert', (e) => {"
            "  seen.push(e); if (seen.length === 3) done(seen.map((x) => [x.event, typeof x.payload.symbol]));"
            "});"
            "setTimeout(() => done('only ' + seen.length + ' events'), 20000);")
        expect(r == [["new-alert", "string"]] * 3, f"events: {r}")
        alerts = stack.invoke("get_alerts")
        expect(alerts["ok"] and len(alerts["value"]) >= 3, f"get_alerts after events: {str(alerts)[:200]}")

    def assets_have_types_policy_and_404():
        r = stack.async_script(
            "const done = arguments[0];"
            "const info = async (p) => { const x = await fetch(p); return [x.status, x.headers.get('content-type'),"
            "  x.headers.get('content-security-policy')]; };"
            "Promise.all(['index.html', 'styles.css', 'no-such-file.js', '../index.html'].map(info))"
            "  .then(done, e => done(String(e)));")
        expect(isinstance(r, list), f"fetch failed: {r}")
        (html, css, missing, outside) = r
        expect(html[0] == 200 and html[1].startswith("text/html"), f"index.html: {html}")
        expect(css[0] == 200 and css[1].startswith("text/css"), f"styles.css: {css}")
        expect(missing[0] == 404, f"missing file: {missing}")
        expect(outside[0] in (200, 404), f"dot segments: {outside}")
        policy = html[2] or ""
        for part in ("default-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
                     "script-src 'self' 'sha256-"):
            expect(part in policy, f"policy {policy!r} lacks {part!r}")

    def policy_refuses_content_from_elsewhere():
        foreign = RecordingServer()
        try:
            # The server answers when asked directly, so a load that got through would show in its record.
            with urllib.request.urlopen(foreign.url + "/probe", timeout=10) as r:
                expect(b"__e2eForeign" in r.read(), "the recording server does not answer")
            expect(foreign.paths == ["/probe"], f"record {foreign.paths}")
            r = stack.async_script(
                "const [base, done] = arguments; const seen = [];"
                "document.addEventListener('securitypolicyviolation', (e) => {"
                "  seen.push([e.effectiveDirective, e.blockedURI]);"
                "  if (seen.length === 5) setTimeout(() => done({seen, ran: window.__e2eForeign || null,"
                "    inline: window.__e2eInline || null}), 500);"
                "});"
                "const script = document.createElement('script'); script.src = base + '/x.js';"
                "document.head.append(script);"
                "const inline = document.createElement('script'); inline.textContent = 'window.__e2eInline = 1;';"
                "document.head.append(inline);"
                "const img = document.createElement('img'); img.src = base + '/x.png'; document.body.append(img);"
                "const css = document.createElement('link'); css.rel = 'stylesheet'; css.href = base + '/x.css';"
                "document.head.append(css);"
                "fetch(base + '/x.json').catch(() => {});"
                "setTimeout(() => done({seen, timeout: true}), 15000);",
                foreign.url)
            expect(not r.get("timeout"), f"violations reported: {r}")
            # The engine names the element-level directives (script-src-elem); each falls back to the policy's.
            directives = sorted(d.removesuffix("-elem") for d, _ in r["seen"])
            expect(directives == ["connect-src", "img-src", "script-src", "script-src", "style-src"],
                   f"violations {r['seen']}")
            expect(sum(1 for _, uri in r["seen"] if uri.startswith(foreign.url)) == 4, f"violations {r['seen']}")
            expect(r["ran"] is None and r["inline"] is None, f"a refused script ran: {r}")
            expect(foreign.paths == ["/probe"], f"the page reached the other server: {foreign.paths}")
        finally:
            foreign.close()

    def navigation_stays_in_app():
        stack.script(f"location.href = 'http://127.0.0.1:{stack.http_port}/api/alerts/recent'; return null")
        href = wait_for(lambda: stack.script("return document.readyState === 'complete' && location.href"), 10,
                        "the page")
        expect(href == "quorvane://app/index.html", f"navigated to {href}")
        expect("Blocked navigation to http://127.0.0.1" in stack.app_log(), "no log line for the blocked load")

    def close_window_ends_program():
        expect(stack.program_pids(), "program not running")
        try:
            stack.async_script("const done = arguments[0]; window.__QUORVANE__.invoke('close_window');"
                               "setTimeout(() => done(null), 100);")
        except E2EError:
            pass  # the page may go away before the script returns
        wait_for(lambda: not stack.program_pids(), 20, "the program to end")

    c.run("window title", window_title)
    c.run("page served from the app scheme", page_served_from_app_scheme)
    c.run("inline script admitted by the policy hash", inline_script_admitted_by_policy)
    c.run("stylesheet applied", stylesheet_applied)
    c.run("get_version", get_version)
    c.run("unknown command rejected", unknown_command_rejected)
    c.run("missing or mistyped argument rejected", bad_arguments_rejected)
    c.run("set_always_on_top", set_always_on_top)
    c.run("open_devtools", open_devtools)
    c.run("events reach the page", events_reach_the_page)
    c.run("asset types, policy header and 404", assets_have_types_policy_and_404)
    c.run("the security policy refuses scripts, images, styles and requests from elsewhere",
          policy_refuses_content_from_elsewhere)
    c.run("navigation stays in the app", navigation_stays_in_app)
    if args.screenshot:
        stack.screenshot(stack.artifacts + "/screen.png")
    c.run("close_window ends the program", close_window_ends_program)


if __name__ == "__main__":
    sys.exit(main(checks))
