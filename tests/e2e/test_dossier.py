"""The symbol dossier in the real program: a click on an alert row opens the dossier with the symbol's profile,
both histories and a drawn candle chart carrying the ALERT marker on the candle nearest to the alert; Escape
closes it and leaves no chart behind. The local alert server sends one generated alert and answers the
dossier's queries from its synthetic market."""

import sys
import time

from harness import SILENT_STREAMS, E2EError, expect, main, wait_for

# Pixels of the chart's candle colours (up #26a69a, down #ef5350) in the dossier chart's canvases.
CANDLE_PIXELS = """
let n = 0;
for (const canvas of document.querySelectorAll('#dossier-chart canvas')) {
  if (!canvas.width || !canvas.height) continue;
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
    if ((Math.abs(r - 0x26) < 8 && Math.abs(g - 0xa6) < 8 && Math.abs(b - 0x9a) < 8) ||
        (Math.abs(r - 0xef) < 8 && Math.abs(g - 0x53) < 8 && Math.abs(b - 0x50) < 8)) n += 1;
  }
}
return n;
"""


def element(stack, css):
    found = stack._request("POST", f"/session/{stack.session}/element", {"using": "css selector", "value": css})
    return next(iter(found.values()))


def click(stack, css):
    """A WebDriver click on the first match of `css`, found again when the table re-rendered it meanwhile."""
    for attempt in range(5):
        try:
            stack._request("POST", f"/session/{stack.session}/element/{element(stack, css)}/click", {})
            return
        except E2EError as e:
            if "stale element" not in str(e) or attempt == 4:
                raise
            time.sleep(0.5)


def press_escape(stack):
    keys = [{"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]
    stack._request("POST", f"/session/{stack.session}/actions",
                   {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    stack._request("DELETE", f"/session/{stack.session}/actions")


def checks(stack, c, args):
    server = stack.server
    state = {}

    def alert_row_appears():
        # A generated message may be a news summary that comes before its alert: emit until a row is there.
        def row():
            return stack.script(
                "const r = document.querySelector('#alert-tbody tr.alert-row-1[data-symbol]');"
                "return r && {symbol: r.dataset.symbol, ts: r.dataset.alertTimestamp, price: r.dataset.alertPrice};")
        for _ in range(4):
            server.control("POST", "/control/emit", stream="alerts", count=1)
            try:
                state["row"] = wait_for(row, 10, "an alert row")
                return
            except E2EError:
                continue
        raise E2EError("no alert row after four generated messages")

    def click_opens_dossier():
        row = state["row"]
        click(stack, "#alert-tbody tr.alert-row-1[data-symbol] td.price")
        wait_for(lambda: not stack.script(
            "return document.getElementById('dossier-content').classList.contains('hidden')"), 30,
            "the dossier's content")
        view = stack.script(
            "const cells = [...document.querySelectorAll('#dossier-profile > div')].map(c => c.textContent);"
            "return {title: document.getElementById('dossier-symbol-title').textContent,"
            "  panelHidden: document.getElementById('dossier-panel').classList.contains('hidden'),"
            "  labels: cells.filter((_, i) => i % 2 === 0), values: cells.filter((_, i) => i % 2 === 1),"
            "  alerts: document.querySelectorAll('#dossier-alerts .dossier-alert-item').length,"
            "  alertCount: document.getElementById('dossier-alert-count').textContent,"
            "  news: document.querySelectorAll('#dossier-news .dossier-news-item').length,"
            "  newsCount: document.getElementById('dossier-news-count').textContent};")
        expect(view["title"] == row["symbol"] and not view["panelHidden"], f"dossier: {view}")
        expect(view["labels"][:3] == ["Company", "Sector", "Industry"] and len(view["labels"]) == 14,
               f"profile labels: {view['labels']}")
        expect(view["values"][0] not in ("", "-"), f"no company name: {view['values']}")
        # Each history shows the server's first page: all of its total up to 50.
        for rows, count in ((view["alerts"], view["alertCount"]), (view["news"], view["newsCount"])):
            expect(count.startswith("(") and count.endswith(")"), f"count text {count!r}")
            expect(rows == min(int(count[1:-1]), 50), f"{rows} rows for {count}: {view}")
        expect(view["alerts"] >= 1, f"no alert history for the alert's symbol: {view}")

    def chart_drawn_with_marker():
        row = state["row"]
        status = wait_for(lambda: (lambda s: " bars · " in s and s)(
            stack.script("return document.getElementById('dossier-chart-status').textContent")), 30,
            "the chart's status line")
        expect(status.endswith(" bars · 5s") and int(status.split()[0]) > 0, f"status: {status!r}")
        wait_for(lambda: stack.script(CANDLE_PIXELS) > 50, 20, "candles drawn on the chart's canvas")
        chart = stack.async_script(
            "const done = arguments[1];"
            "import('./chart.js').then((c) => done({"
            "  markers: c.chartCandleSeries.markers(),"
            "  times: c.chartCandleSeries.data().map((b) => b.time),"
            "  line: c.chartAlertLine && c.chartAlertLine.options().price,"
            "  offset: -new Date().getTimezoneOffset() * 60,"
            "  alert: Math.floor(Date.parse(arguments[0]) / 1000),"
            "}), (e) => done({error: String(e)}));", row["ts"])
        expect("error" not in chart, f"chart module: {chart}")
        markers = chart["markers"]
        expect(len(markers) == 1 and markers[0]["text"] == "ALERT" and markers[0]["shape"] == "arrowDown",
               f"markers: {markers}")
        alert_time = chart["alert"] + chart["offset"]
        nearest = min(chart["times"], key=lambda t: (abs(t - alert_time), t))
        expect(markers[0]["time"] == nearest, f"marker at {markers[0]['time']}, nearest candle {nearest}")
        expect(abs(chart["line"] - float(row["price"])) < 1e-9, f"price line {chart['line']} for {row['price']}")

    def escape_closes_dossier():
        press_escape(stack)
        wait_for(lambda: stack.script(
            "return document.getElementById('dossier-panel').classList.contains('hidden')"), 10,
            "the dossier to close")
        left = stack.script("return document.querySelectorAll('#dossier-chart canvas').length")
        expect(left == 0, f"{left} chart canvases left after closing")
        expect(stack.script("return document.getElementById('settings-modal').classList.contains('hidden')"),
               "Escape opened the settings dialog as well")

    c.run("alert row appears", alert_row_appears)
    c.run("a click on the row opens the dossier with profile and both histories", click_opens_dossier)
    c.run("the chart is drawn with the ALERT marker on the nearest candle", chart_drawn_with_marker)
    c.run("Escape closes the dossier", escape_closes_dossier)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=SILENT_STREAMS))
