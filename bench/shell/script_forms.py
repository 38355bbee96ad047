#!/usr/bin/env python3
"""Cost in JavaScriptCore alone (no web view, no IPC) of the ways a batch of events can reach the page's
listeners in one script evaluation: a batch of 20 "new-alert" rows, evaluated again and again through the
JavaScriptCore GLib API of the installed WebKitGTK, CPU time per event. Forms:

- strings: an array literal of [event, payload-as-JSON-string] pairs, each payload parsed with JSON.parse;
- literal: an array literal of [event, payload] pairs (the payloads as object literals);
- json-single: the whole batch as JSON text in one single-quoted string literal, one JSON.parse (the form the
  bridge uses);
- json-double: the same in a double-quoted string literal (every quote of the JSON escaped).

Needs gcc and the javascriptcoregtk-4.1 development files. Prints one line per form and round.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from common import alert_rows

RUNNER = r"""
#include <jsc/jsc.h>
#include <stdio.h>
#include <time.h>
static double cpu(void) { struct timespec t; clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
int main(int argc, char** argv) {
  int n = atoi(argv[1]), events = atoi(argv[2]);
  JSCContext* ctx = jsc_context_new();
  const char* setup =
      "var total = 0; function handler(e) { total += e.payload.price; }"
      "function call(event, payload) { handler({ event: event, payload: payload }); }"
      "var Q = {"
      " strings: function (b) { for (const it of b) call(it[0], JSON.parse(it[1])); },"
      " literal: function (b) { for (let i = 0; i < b.length; i++) call(b[i][0], b[i][1]); },"
      " text: function (s) { const b = JSON.parse(s); for (let i = 0; i < b.length; i++) call(b[i][0], b[i][1]); } };";
  g_object_unref(jsc_context_evaluate(ctx, setup, -1));
  for (int f = 3; f < argc; f++) {
    gchar* src; gsize len;
    g_file_get_contents(argv[f], &src, &len, NULL);
    for (int i = 0; i < n / 10; i++) g_object_unref(jsc_context_evaluate(ctx, src, len));
    double t0 = cpu();
    for (int i = 0; i < n; i++) g_object_unref(jsc_context_evaluate(ctx, src, len));
    double t = cpu() - t0;
    if (jsc_context_get_exception(ctx)) { printf("%s: exception\n", argv[f]); return 1; }
    printf("%s: %zu bytes, %.2f us per event\n", argv[f], (size_t)len, t / n / events * 1e6);
    g_free(src);
  }
  return 0;
}
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", type=int, default=20)
    p.add_argument("--evaluations", type=int, default=4000)
    p.add_argument("--rounds", type=int, default=2)
    args = p.parse_args()
    payloads = [json.dumps(r, separators=(",", ":")) for r in alert_rows(args.events)]
    pairs = "[" + ",".join('["new-alert",' + x + "]" for x in payloads) + "]"
    forms = {
        "strings": "Q.strings([" + ",".join('["new-alert",' + json.dumps(x) + "]" for x in payloads) + "]);",
        "literal": "Q.literal(" + pairs + ");",
        "json-single": "Q.text('" + pairs.replace("\\", "\\\\").replace("'", "\\'") + "');",
        "json-double": "Q.text(" + json.dumps(pairs) + ");",
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in forms.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        with open(os.path.join(tmp, "runner.c"), "w") as f:
            f.write(RUNNER)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "javascriptcoregtk-4.1"], check=True,
                               capture_output=True, text=True).stdout.split()
        runner = os.path.join(tmp, "runner")
        subprocess.run(["gcc", "-O2", "-w", os.path.join(tmp, "runner.c"), "-o", runner, *flags], check=True)
        os.chdir(tmp)
        for _ in range(args.rounds):
            subprocess.run([runner, str(args.evaluations), str(args.events), *forms], check=True)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
