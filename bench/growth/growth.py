#!/usr/bin/env python3
"""Requests and verdicts of the growth benchmark (bench/growth/run.sh).

    growth.py measure <url> <posts> <samples> <samples.tsv>
    growth.py report <samples.tsv> <startup.tsv>

measure: signs in (bench / bench-password-1), sends each case one request
at a time over one kept-alive connection, a first answer unmeasured and then
<samples> measured ones (the posts case: 200 distinct posts, each answer
the first for its post), and appends "case<TAB>posts<TAB>ms<TAB>status"
lines.
report: the median and p99 of each case at each size, the ratio of the
medians (largest size over smallest), the goals and whether they are met,
one RESULT line per case. Exits 1 when an answer was not 2xx or a case has
no figures at some size.
"""
import http.client
import json
import statistics
import sys
import time
import urllib.parse

# (case, goal in ms for the median at the largest size, or None)
LIST_GOAL_MS = 30
SITEMAP_GOAL_MS = 50
RATIO_GOAL = 3
SEARCH_SAMPLES = 25


def summary(query):
    return "/api/admin/posts/summary?page_size=15&" + query


def cases(posts):
    last_list_page = max(1, (posts * 95 // 100 + 14) // 15)
    last_sitemap_part = max(1, (posts * 95 * 9 // 1000 + 999) // 1000)
    return [
        ("summary page 1", summary("page=1"), LIST_GOAL_MS),
        ("summary page 3000", summary("page=3000"), LIST_GOAL_MS),
        ("summary last page", summary(f"page={last_list_page}"), LIST_GOAL_MS),
        ("summary published+en", summary("status=published&lang=en"), LIST_GOAL_MS),
        ("summary published+de (none)", summary("status=published&lang=de"), LIST_GOAL_MS),
        ("summary draft, page 50", summary("status=draft&page=50"), LIST_GOAL_MS),
        ("summary lang zh-CN, page 200", summary("lang=zh-CN&page=200"), LIST_GOAL_MS),
        ("summary keyword=server (none)", summary("keyword=server"), LIST_GOAL_MS),
        ("summary keyword=ka", summary("keyword=ka&page=20"), LIST_GOAL_MS),
        ("summary keyword=tabe", summary("keyword=tabe"), LIST_GOAL_MS),
        ("summary pages", summary("type=page&page=2"), LIST_GOAL_MS),
        ("summary pages, drafts", summary("type=page&status=draft"), LIST_GOAL_MS),
        ("summary all=1", "/api/admin/posts/summary?all=1", None),
        ("posts page 1", "/api/admin/posts?page=1&page_size=15", LIST_GOAL_MS),
        ("posts page 3000", "/api/admin/posts?page=3000&page_size=15", LIST_GOAL_MS),
        ("sitemap posts-1", "/sitemap/posts-1.xml", SITEMAP_GOAL_MS),
        ("sitemap last part", f"/sitemap/posts-{last_sitemap_part}.xml", SITEMAP_GOAL_MS),
        ("sitemap index", "/sitemap.xml", None),
        ("home (page cache)", "/", None),
        ("home (uncached)", "/", None),
        ("feed", "/feed", None),
    ]


class Client:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)

    def call(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        t0 = time.perf_counter()
        self.conn.request(method, path, body=data, headers=h)
        res = self.conn.getresponse()
        payload = res.read()
        ms = (time.perf_counter() - t0) * 1000
        return res.status, payload, ms


def document(n):
    text = (f"Paragraph of save {n}: the system keeps words, marks and links together while "
            "editors write another sentence about caching, search and templates.")
    return {"type": "doc", "content": [
        {"type": "heading", "attrs": {"level": 2},
         "content": [{"type": "text", "text": f"Section {n}"}]}] + [
        {"type": "paragraph", "content": [{"type": "text", "text": text}]} for _ in range(4)]}


def measure(url, posts, samples, out_path):
    client = Client(url)
    status, body, _ = client.call("POST", "/api/auth/login",
                                  {"username": "bench", "password": "bench-password-1"})
    if status != 200:
        sys.exit(f"growth bench: sign-in answered {status}")
    admin = {"Authorization": "Bearer " + json.loads(body)["token"]}
    out = open(out_path, "a", encoding="utf-8")

    def record(case, status, ms):
        out.write(f"{case}\t{posts}\t{ms:.3f}\t{status}\n")

    def run(case, path, headers=None):
        times = []
        status, _, _ = client.call("GET", path, headers=headers)  # the first, unmeasured
        for _ in range(samples):
            status, _, ms = client.call("GET", path, headers=headers)
            record(case, status, ms)
            times.append(ms)
        print(f"{case:32} median {statistics.median(times):8.2f} ms  max {max(times):8.2f} ms"
              f"  ({path}, last status {status})")

    for case, path, _ in cases(posts):
        if case == "home (uncached)":
            # The page cache never serves a request with credentials.
            run(case, path, {"Authorization": "Bearer none"})
        elif path.startswith("/api/admin/"):
            run(case, path, admin)
        else:
            run(case, path)

    # 200 distinct published posts, the first answer for each.
    links = []
    page = 1
    while len(links) < 200:
        status, body, _ = client.call(
            "GET", f"/api/admin/posts/summary?status=published&page_size=100&page={page}", headers=admin)
        items = json.loads(body)["data"]["items"] if status == 200 else []
        if not items:
            break
        links += [i["permalink"] for i in items if i.get("permalink")]
        page += 1
    times = []
    for link in links[:200]:
        status, _, ms = client.call("GET", urllib.parse.quote(link, safe="/?=&%"))
        record("post (first answer)", status, ms)
        times.append(ms)
    if times:
        print(f"{'post (first answer)':32} median {statistics.median(times):8.2f} ms  max "
              f"{max(times):8.2f} ms  ({len(times)} posts)")

    # The public search, within its limiter's 30 requests a minute.
    times = []
    words = ["system", "zephyrine", "数据库", "absentword"]
    for i in range(min(samples, SEARCH_SAMPLES) + 1):
        q = urllib.parse.urlencode({"q": words[i % len(words)],
                                    "lang": "zh-CN" if i % len(words) == 2 else "en"})
        status, _, ms = client.call("GET", "/api/search?" + q)
        if i == 0:
            continue
        record("search", status, ms)
        times.append(ms)
    print(f"{'search':32} median {statistics.median(times):8.2f} ms  max {max(times):8.2f} ms")

    # Saves: a create, then an update of the same post.
    times = []
    for i in range(samples // 2 + 1):
        status, body, ms = client.call("POST", "/api/admin/posts", {
            "title": f"Growth post {i}", "status": "published", "content_json": document(i)},
            admin)
        if i > 0:
            record("save", status, ms)
            times.append(ms)
        if status != 200:
            continue
        post_id = json.loads(body)["data"]["id"]
        status, _, ms = client.call("PUT", f"/api/admin/posts/{post_id}",
                                    {"content_json": document(i + 1000)}, admin)
        if i > 0:
            record("save", status, ms)
            times.append(ms)
    print(f"{'save':32} median {statistics.median(times):8.2f} ms  max {max(times):8.2f} ms")


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


def report(samples_path, startup_path):
    rows = {}
    bad = {}
    for line in open(samples_path, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) != 4:
            continue
        key = (f[0], int(f[1]))
        rows.setdefault(key, []).append(float(f[2]))
        if not f[3].startswith("2"):
            bad[key] = bad.get(key, 0) + 1
    sizes = sorted({posts for _, posts in rows})
    small, large = sizes[0], sizes[-1]
    goals = {case: goal for case, _, goal in cases(large)}
    names = list(goals) + ["post (first answer)", "search", "save"]
    failed = []
    results = []
    met = total_goals = 0
    print(f"#### Growth: {small:,} and {large:,} posts (milliseconds, one request at a time)")
    print(f"| {'request':32} | {'p50 small':>9} | {'p99 small':>9} | {'p50 large':>9} | "
          f"{'p99 large':>9} | {'ratio':>6} | goal")
    print(f"|{'-' * 34}|{'-' * 11}|{'-' * 11}|{'-' * 11}|{'-' * 11}|{'-' * 8}|------")
    for case in names:
        a, b = rows.get((case, small)), rows.get((case, large))
        if not a or not b:
            failed.append(case)
            print(f"| {case:32} | FAILED: no figures at some size")
            continue
        for size in (small, large):
            if bad.get((case, size)):
                failed.append(f"{case} at {size}")
        a50, a99, b50, b99 = (statistics.median(a), percentile(a, 0.99), statistics.median(b),
                              percentile(b, 0.99))
        ratio = b50 / a50 if a50 > 0 else float("inf")
        goal = goals.get(case)
        verdict = "-"
        if goal:
            ok_abs = b50 < goal
            ok_ratio = ratio <= RATIO_GOAL
            total_goals += 2
            met += ok_abs + ok_ratio
            verdict = (f"< {goal} ms: {'met' if ok_abs else 'NOT met'}; "
                       f"<= {RATIO_GOAL}x: {'met' if ok_ratio else 'NOT met'}")
        print(f"| {case:32} | {a50:9.2f} | {a99:9.2f} | {b50:9.2f} | {b99:9.2f} | {ratio:6.2f} | "
              f"{verdict}")
        ident = case.replace(" ", "_").replace(",", "").replace("(", "").replace(")", "")
        results.append(f"RESULT case=growth_{ident} small={small} large={large} small_p50_ms={a50:.3f} "
              f"small_p99_ms={a99:.3f} large_p50_ms={b50:.3f} large_p99_ms={b99:.3f} "
              f"ratio={ratio:.2f}" + (f" goal_ms={goal} met={'yes' if b50 < goal else 'no'} "
                                      f"ratio_met={'yes' if ratio <= RATIO_GOAL else 'no'}"
                                      if goal else ""))
    for line in open(startup_path, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) == 3:
            print(f"start-up at {int(f[1]):,} posts ({f[0]}): {f[2]} ms")
            results.append(f"RESULT case=growth_startup_{f[0]} posts={f[1]} ms={f[2]}")
    print("\n".join(results))
    print(f"\ngoals met: {met} of {total_goals}")
    if failed:
        print("FAILED cases: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1] == "measure":
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        report(sys.argv[2], sys.argv[3])
