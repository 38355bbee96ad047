"""The news and pattern panes in the real program against the local alert server: both panes fill from the
server's streams and history; a double-click on a news row opens the article view with the server's body;
the scripted article's markup runs nothing, and its link and "Open Original" go to the desktop's browser
through the shell."""

import sys
import time

from harness import expect, main, wait_for

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
SCRIPTED_ID = "xss-test-article"


def checks(stack, c, args):
    server = stack.server

    def js(source, *a):
        return stack.script(source, *a)

    def session(method, path, body=None):
        return stack._request(method, f"/session/{stack.session}{path}", body)

    def pointer(css, clicks=1):
        """Real input: the mouse moves onto the element's centre and clicks `clicks` times in a row."""
        element = session("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]
        actions = [{"type": "pointerMove", "duration": 0, "origin": {ELEMENT: element}, "x": 0, "y": 0}]
        for _ in range(clicks):
            actions += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        session("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
        session("DELETE", "/actions")

    def count(css):
        return js("return document.querySelectorAll(arguments[0]).length", css)

    def view():
        return js("const b = document.getElementById('news-modal-content');"
                  "return {shown: !document.getElementById('news-modal').classList.contains('hidden'),"
                  "  title: document.getElementById('news-modal-headline').textContent,"
                  "  text: b.textContent, html: b.innerHTML,"
                  "  link: document.getElementById('news-modal-url').getAttribute('href')}")

    def body_text(html):
        """The text a reader sees of server HTML (scripts and styles are not text)."""
        return js("const d = new DOMParser().parseFromString(arguments[0], 'text/html');"
                  "d.querySelectorAll('script, style').forEach((n) => n.remove());"
                  "return d.body.textContent", html)

    def squeeze(text):
        return " ".join(text.split())

    def open_article(article_id):
        pointer(f'#news-list .news-item[data-article-id="{article_id}"] .news-headline', clicks=2)
        return wait_for(lambda: (lambda v: v["shown"] and v["text"] != "Loading..." and v)(view()), 30,
                        f"the article view of {article_id}")

    def close_view():
        pointer("#news-modal-close")
        wait_for(lambda: not view()["shown"], 10, "the article view to close")

    def panes_fill():
        wait_for(lambda: count("#news-list .news-item") >= 5 and count("#pattern-list .pattern-item") >= 3, 90,
                 "news rows and pattern lines")
        rows = js("return [...document.querySelectorAll('#news-list .news-item')].slice(0, 5).map((r) =>"
                  " [...r.children].map((s) => s.textContent))")
        for badge, _symbols, headline, when in rows:
            expect(badge and headline and len(when) == 19, f"news row: {rows}")
        lines = js("return [...document.querySelectorAll('#pattern-list .pattern-item')].slice(0, 3).map((r) =>"
                   " [...r.children].map((s) => s.textContent))")
        for symbol, mark, _type, price, tier, _time in lines:
            expect(symbol and mark in "▲▼●" and price.startswith("@$") and len(tier) == 1, f"pattern line: {lines}")

    def double_click_opens_the_server_body():
        # Paused, the list stays as it is while the pointer moves onto a row.
        pointer("#pause-news")
        article_id = js("const r = [...document.querySelectorAll('#news-list .news-item')]"
                        ".find((x) => x.dataset.articleId !== arguments[0]); return r && r.dataset.articleId",
                        SCRIPTED_ID)
        expected = stack.value("fetch_article_content", {"articleId": article_id})
        expect(expected["content"], f"the server has no body for {article_id}: {expected}")
        shown = open_article(article_id)
        expect(shown["title"] == expected["headline"], f"title {shown['title']!r}, server {expected['headline']!r}")
        expect(squeeze(shown["text"]) == squeeze(body_text(expected["content"])),
               f"body {shown['text'][:200]!r}, server {expected['content'][:200]!r}")
        expect(shown["html"].count("<") >= 2, f"the body is not shown as HTML: {shown['html'][:200]!r}")
        close_view()
        pointer("#pause-news")

    def scripted_article_runs_nothing_and_links_go_to_the_browser():
        title = stack.title()
        page = js("return location.href")
        sent = server.send("news", {"type": "Article", "data": {
            "article_id": SCRIPTED_ID, "source": "benzinga", "symbols": ["AAPL"],
            "headline": "Markup Test: Article Body With Embedded Script", "summary": None,
            "url": "https://news.example.com/benzinga/" + SCRIPTED_ID, "author": None,
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "created_at": None}})
        expect(sent == 1, "the news stream is not connected")
        # The server's history holds the same article (half an hour old): when it is among the recent articles
        # the page loaded at its start, the list shows it twice, and the live one is opened.
        wait_for(lambda: count(f'#news-list .news-item[data-article-id="{SCRIPTED_ID}"]') >= 1, 20, "the scripted row")
        pointer("#pause-news")
        shown = open_article(SCRIPTED_ID)
        expect("Safe opening paragraph" in shown["text"] and "Closing paragraph" in shown["text"], shown["text"])
        inside = js("const b = document.getElementById('news-modal-content');"
                    "return {scripts: b.querySelectorAll('script').length,"
                    "  handlers: [...b.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,"
                    "  links: [...b.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('target')])}")
        time.sleep(1)
        expect(inside["scripts"] == 0 and inside["handlers"] == 0, f"markup left in the body: {inside}")
        expect(inside["links"] == [["https://example.com/more", "_blank"]], f"links: {inside}")
        expect(js("return [window.__scriptRan, window.__onerrorRan].filter((x) => x !== undefined).length") == 0
               and stack.title() == title, f"the article's script ran (title {stack.title()!r})")
        # A link of the body and "Open Original" open in the desktop's browser; the page stays where it is.
        pointer("#news-modal-content a")
        wait_for(lambda: "https://example.com/more" in stack.opened_urls(), 20, "the body's link in the browser")
        pointer("#news-modal-url")
        wait_for(lambda: "https://news.example.com/benzinga/" + SCRIPTED_ID in stack.opened_urls(), 20,
                 "Open Original in the browser")
        expect(js("return location.href") == page, "the page navigated away")
        close_view()
        pointer("#pause-news")

    c.run("the news and pattern panes fill from the server", panes_fill)
    c.run("a double-click on a news row opens the article view with the server's body", double_click_opens_the_server_body)
    c.run("the scripted article runs nothing; its links go to the desktop's browser",
          scripted_article_runs_nothing_and_links_go_to_the_browser)


if __name__ == "__main__":
    sys.exit(main(checks, server_options=("--news-rate", "1", "--pattern-rate", "1")))
