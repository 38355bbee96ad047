"""The symbol dossier in the real program: a click on an alert row opens the dossier with the symbol's profile,
both histories and a drawn candle chart carrying the ALERT marker on the candle nearest to the alert; Escape
closes it and leaves no chart behind. The local alert server sends generated alerts, one at a time, until one
of a symbol with news, and answers the dossier's queries from its synthetic market; the marked candle is the
fresh alert's own and spans its price."""

import sys
import time
from urllib.parse import quote

from harness import SILENT_STREAMS, E2EError, expect, http_json, main, wait_for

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

    def fresh_alert_with_news():
        # Generated alerts until one whose symbol has news on the server, so that both histories fill. The
        # table also holds the server's history from the start: the alert is known by its event and its row
        # found by symbol and time, never as "the first row".
        def has_news(alert):
            status, page = http_json("GET", f"{server.url}/api/symbols/{quote(alert['symbol'], safe='')}/news"
                                     "?page=1&per_page=1")
            expect(status == 200, f"news history of {alert['symbol']}: {status} {page}")
            return page["total"] >= 1

        state["alert"] = stack.generated_alert(server, has_news)
        alert = state["alert"]
        state["row"] = (f'#alert-tbody tr.alert-row-1[data-symbol="{alert["symbol"]}"]'
                        f'[data-alert-timestamp="{alert["timestamp"]}"]')
        wait_for(lambda: stack.script("return !!document.querySelector(arguments[0])", state["row"]), 10,
                 f"the row of {alert['symbol']} at {alert['timestamp']}")

    def click_opens_dossier():
        alert = state["alert"]
        click(stack, state["row"] + " td.price")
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
        expect(view["title"] == alert["symbol"] and not view["panelHidden"], f"dossier: {view}")
        expect(view["labels"][:3] == ["Company", "Sector", "Industry"] and len(view["labels"]) == 14,
               f"profile labels: {view['labels']}")
        expect(view["values"][0] not in ("", "-"), f"no company name: {view['values']}")
        # Each history shows the server's first page: all of its total up to 50.
        for rows, count in ((view["alerts"], view["alertCount"]), (view["news"], view["newsCount"])):
            expect(count.startswith("(") and count.endswith(")"), f"count text {count!r}")
            expect(rows == min(int(count[1:-1]), 50), f"{rows} rows for {count}: {view}")
        expect(view["alerts"] >= 1 and view["news"] >= 1, f"an empty history for the alert's symbol: {view}")

    def chart_drawn_with_marker():
        alert = state["alert"]
        status = wait_for(lambda: (lambda s: " bars · " in s and s)(
            stack.script("return document.getElementById('dossier-chart-status').textContent")), 30,
            "the chart's status line")
        expect(status.endswith(" bars · 5s") and int(status.split()[0]) > 0, f"status: {status!r}")
        wait_for(lambda: stack.script(CANDLE_PIXELS) > 50, 20, "candles drawn on the chart's canvas")
        chart = stack.async_script(
            "const done = arguments[1];"
            "import('./chart.js').then((c) => done({"
            "  markers: c.chartCandleSeries.markers(),"
            "  bars: c.chartCandleSeries.data().map((b) => [b.time, b.low, b.high]),"
            "  line: c.chartAlertLine && c.chartAlertLine.options().price,"
            "  offset: -new Date().getTimezoneOffset() * 60,"
            "  alert: Math.floor(Date.parse(arguments[0]) / 1000),"
            "}), (e) => done({error: String(e)}));", alert["timestamp"])
        expect("error" not in chart, f"chart module: {chart}")
        markers = chart["markers"]
        expect(len(markers) == 1 and markers[0]["text"] == "ALERT" and markers[0]["shape"] == "arrowDown",
               f"markers: {markers}")
        alert_time = chart["alert"] + chart["offset"]
        nearest = min(chart["bars"], key=lambda b: (abs(b[0] - alert_time), b[0]))
        expect(markers[0]["time"] == nearest[0], f"marker at {markers[0]['time']}, nearest candle {nearest[0]}")
        # The bars reach the fresh alert: its own 5 s candle is drawn and spans the alert's price.
        expect(abs(nearest[0] - alert_time) <= 5, f"nearest candle {nearest[0]} to the alert at {alert_time}")
        expect(nearest[1] <= alert["price"] <= nearest[2], f"candle {nearest} for the price {alert['price']}")
        expect(abs(chart["line"] - alert["price"]) < 1e-9, f"price line {chart['line']} for {alert['price']}")

    def escape_closes_dossier():
        press_escape(stack)
        wait_for(lambda: stack.script(
            "return document.getElementById('dossier-panel').classList.contains('hidden')"), 10,
            "the dossier to close")
        left = stack.script("return document.querySelectorAll('#dossier-chart canvas').length")
        expect(left == 0, f"{left} chart canvases left after closing")
        expect(stack.script("return document.getElementById('settings-modal').classList.contains('hidden')"),
               "Escape opened the settings dialog as well")

    c.run("a fresh alert of a symbol with news appears", fresh_alert_with_news)
    c.run("a click on the row opens the dossier with profile and both histories", click_opens_dossier)
    c.run("the chart is drawn with the ALERT marker on the nearest candle", chart_drawn_with_marker)
    c.run("Escape closes the dossier", escape_closes_dossier)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=SILENT_STREAMS))
