#!/usr/bin/env python3
"""The benchmark's verdicts: medians over rounds, ratios and goals.

    report.py <tmp folder>

Reads what bench/run.sh left in the folder:
  runs.tsv      one line per wrk run: kind, case, server, connections, round,
                req/s, p50 ms, p99 ms, CPU µs per request, the share of
                the machine other processes used meanwhile (%),
                requests, answers that were not 2xx plus socket errors;
  search.tsv    HTTP search checks: case, posts, status, seconds;
  db.out, db.rc the output of bench/db's search program (RESULT lines) and
                its exit status (124: stopped by the time limit);
  startup.out   the output of startup.py (STARTUP lines).
Prints a block per case with its goal and whether it is met, then the
summary table. Exits 1 when a case failed (an answer that was not 2xx, a
socket error, a missing figure), 0 otherwise, goals met or not.
"""
import collections
import os
import re
import statistics
import sys

tmp = sys.argv[1]
failed = []   # case names whose answers were not all 2xx or that did not run
summary = []  # (case, ours, theirs, ratio, goal, verdict)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, digits=2):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def verdict(ok):
    return "met" if ok else "NOT met"


Run = collections.namedtuple(
    "Run", "kind case server conns round rps p50 p99 cpu others requests bad")
runs = []
path = os.path.join(tmp, "runs.tsv")
if os.path.exists(path):
    for line in open(path, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) != 12:
            continue
        num = [None if v in ("", "-") else float(v) for v in f[5:]]
        runs.append(Run(f[0], f[1], f[2], int(f[3]), int(f[4]), *num))


def select(case, server, conns=None):
    return [r for r in runs if r.case == case and r.server == server and
            (conns is None or r.conns == conns)]


def check_answers(name, rs):
    bad = sum(r.bad or 0 for r in rs)
    if not rs or any(r.rps is None for r in rs):
        failed.append(name)
        print(f"  FAILED: no figures (see the logs in the run's folder)")
        return False
    if bad > 0:
        failed.append(name)
        print(f"  FAILED: {bad:.0f} answers were not 2xx or ended in a socket error")
        return False
    return True


def paired(case, conns, rps_goal, p99_goal, cpu_goal):
    name = f"{case}, -c{conns}"
    ours, theirs = select(case, "nabix", conns), select(case, "nginx", conns)
    goals = [f"req/s >= {rps_goal}x nginx"]
    if p99_goal:
        goals.append(f"p99 <= {p99_goal}x nginx's")
    if cpu_goal:
        goals.append(f"CPU per request <= {cpu_goal}x nginx's")
    print(f"\n== {name}   goal: " + "; ".join(goals))
    print(f"  {'':6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'CPU us/req':>11} "
          f"{'others':>7}   req/s per round")
    for label, rs in (("nabix", ours), ("nginx", theirs)):
        per_round = " ".join(fmt(r.rps) for r in sorted(rs, key=lambda r: r.round))
        print(f"  {label:6} {fmt(median(r.rps for r in rs)):>10} "
              f"{fmt(median(r.p50 for r in rs)):>8} {fmt(median(r.p99 for r in rs)):>8} "
              f"{fmt(median(r.cpu for r in rs), 1):>11} "
              f"{fmt(median(r.others for r in rs), 0):>6}%   {per_round}")
    ok_answers = check_answers(name, ours) & check_answers(name + " (nginx)", theirs)

    # Ratios per round (the pair ran back to back), then their median.
    by_round = {r.round: r for r in theirs}
    rps_ratio = median(o.rps / by_round[o.round].rps for o in ours
                       if o.round in by_round and o.rps and by_round[o.round].rps)
    p99_ratio = median(o.p99 / by_round[o.round].p99 for o in ours
                       if o.round in by_round and o.p99 and by_round[o.round].p99)
    cpu_ratio = median(o.cpu / by_round[o.round].cpu for o in ours
                       if o.round in by_round and o.cpu and by_round[o.round].cpu)
    print(f"  ratio  {fmt(rps_ratio):>10} {'':8} {fmt(p99_ratio):>8} {fmt(cpu_ratio):>11}")
    checks = [("req/s", rps_ratio, lambda x: x >= rps_goal)]
    if p99_goal:
        checks.append(("p99", p99_ratio, lambda x: x <= p99_goal))
    if cpu_goal:
        checks.append(("CPU", cpu_ratio, lambda x: x <= cpu_goal))
    parts = []
    all_ok = ok_answers
    for label, value, test in checks:
        ok = value is not None and test(value)
        all_ok = all_ok and ok
        parts.append(f"{label} {verdict(ok)} ({fmt(value)})")
    print("  goal: " + "; ".join(parts))
    summary.append((f"{name}: req/s", fmt(median(r.rps for r in ours)),
                    fmt(median(r.rps for r in theirs)), fmt(rps_ratio), f">= {rps_goal}",
                    verdict(ok_answers and rps_ratio is not None and rps_ratio >= rps_goal)))
    summary.append((f"{name}: p99 ms", fmt(median(r.p99 for r in ours)),
                    fmt(median(r.p99 for r in theirs)), fmt(p99_ratio),
                    f"<= {p99_goal}" if p99_goal else "-",
                    verdict(p99_ratio is not None and p99_ratio <= p99_goal) if p99_goal else "-"))
    if cpu_goal:
        summary.append((f"{name}: CPU us/req", fmt(median(r.cpu for r in ours), 1),
                        fmt(median(r.cpu for r in theirs), 1), fmt(cpu_ratio), f"<= {cpu_goal}",
                        verdict(cpu_ratio is not None and cpu_ratio <= cpu_goal)))


print("\n#### Figures (medians over rounds)")
print("others: the share of the machine's CPU that processes other than the two servers and"
      " wrk used during the run; figures taken while it is high are noisy.")
pair_cases = [("/health", 0.9, 2, 1.5), ("10 KB file", 0.9, 2, None), ("1 MB file", 0.9, None, None)]
for case, rps_goal, p99_goal, cpu_goal in pair_cases:
    for conns in sorted({r.conns for r in runs if r.case == case}):
        paired(case, conns, rps_goal, p99_goal, cpu_goal)

# The authenticated read: ours alone, nginx has nothing like it.
for conns in sorted({r.conns for r in runs if r.case == "admin read"}):
    rs = select("admin read", "nabix", conns)
    name = f"admin read, -c{conns}"
    print(f"\n== {name} (GET /api/admin/options with a bearer token)   goal: all answers 2xx")
    print(f"  nabix req/s {fmt(median(r.rps for r in rs))}, p50 {fmt(median(r.p50 for r in rs))} ms,"
          f" p99 {fmt(median(r.p99 for r in rs))} ms, CPU {fmt(median(r.cpu for r in rs), 1)} us/req")
    ok = check_answers(name, rs)
    print(f"  goal: {verdict(ok)}")
    summary.append((f"{name}: req/s", fmt(median(r.rps for r in rs)), "-", "-", "2xx", verdict(ok)))

# /health while logins run.
alone, during = select("/health alone", "nabix"), select("/health during logins", "nabix")
logins = select("logins", "nabix")
if alone or during:
    name = "/health during 64 logins"
    print(f"\n== {name}   goal: req/s >= 0.5x /health alone (same wrk)")
    by_round = {r.round: r for r in alone}
    ratio = median(d.rps / by_round[d.round].rps for d in during
                   if d.round in by_round and d.rps and by_round[d.round].rps)
    print(f"  /health alone          {fmt(median(r.rps for r in alone)):>10} req/s, "
          f"p99 {fmt(median(r.p99 for r in alone))} ms")
    print(f"  /health during logins  {fmt(median(r.rps for r in during)):>10} req/s, "
          f"p99 {fmt(median(r.p99 for r in during))} ms")
    bad_logins = sum(r.bad or 0 for r in logins)
    print(f"  logins                 {fmt(median(r.rps for r in logins)):>10} req/s, "
          f"p99 {fmt(median(r.p99 for r in logins))} ms, answers not 2xx: {bad_logins:.0f} "
          "(a full hashing queue answers 503)")
    ok = check_answers(name, alone) & check_answers(name, during)
    ok = ok and ratio is not None and ratio >= 0.5
    print(f"  ratio {fmt(ratio)}; goal: {verdict(ok)}")
    summary.append((f"{name}: req/s", fmt(median(r.rps for r in during)),
                    fmt(median(r.rps for r in alone)) + " alone", fmt(ratio), ">= 0.5",
                    verdict(ok)))

# Search through HTTP: a short check that answers are 200 (the limiter allows
# 30 a minute per client); latencies come from the in-process program.
path = os.path.join(tmp, "search.tsv")
if os.path.exists(path):
    rows = collections.defaultdict(list)
    for line in open(path, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) == 4:
            rows[(f[0], int(f[1]))].append((f[2], float(f[3])))
    print("\n== search through HTTP (/api/search, a few requests each)   goal: all answers 200")
    for (case, posts), answers in sorted(rows.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        bad = [s for s, _ in answers if s != "200"]
        ms = median(t * 1000 for _, t in answers)
        # The later answers may come from the server's short-lived result cache.
        print(f"  {case:28} {posts:6} posts: first {fmt(answers[0][1] * 1000)} ms, median "
              f"{fmt(ms)} ms over {len(answers)}"
              + (f", FAILED statuses {' '.join(bad)}" if bad else ""))
        if bad:
            failed.append(f"search {case} at {posts}")
        summary.append((f"HTTP search {case}, {posts} posts: first ms",
                        fmt(answers[0][1] * 1000), "-", "-", "200",
                        verdict(not bad)))

# The in-process search and index figures.
path = os.path.join(tmp, "db.out")
if os.path.exists(path):
    print("\n== search and index update in process (bench/db)   goals at 20,000 posts: search for"
          " a whole word p99 < 10 ms, index update p99 < 5 ms")
    found = False
    for line in open(path, encoding="utf-8"):
        m = re.match(r"RESULT case=(.*?) posts=(\d+) p50_ms=([\d.]+) p99_ms=([\d.]+)"
                     r"(?: goal_ms=([\d.]+) met=(\w+))?", line)
        if not m:
            continue
        found = True
        case, posts, p50, p99, goal, met = m.groups()
        print(f"  {case:38} {posts:>6} posts: p50 {p50} ms, p99 {p99} ms"
              + (f"; goal p99 < {goal} ms: {verdict(met == 'yes')}" if goal else ""))
        summary.append((f"{case}, {posts} posts: p99 ms", p99, "-", "-",
                        f"< {goal}" if goal else "-", verdict(met == "yes") if goal else "-"))
    rc_path = os.path.join(tmp, "db.rc")
    rc = open(rc_path).read().strip() if os.path.exists(rc_path) else "0"
    if rc == "124":
        failed.append("search and index (bench/db)")
        print("  FAILED: the program did not finish in time (BENCH_DB_TIMEOUT)")
    elif not found:
        failed.append("search and index (bench/db)")
        print(f"  FAILED: the program gave no figures (exit status {rc})")

path = os.path.join(tmp, "startup.out")
if os.path.exists(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r"STARTUP median_ms=([\d.]+) max_ms=([\d.]+) runs=(\d+)", text)
    posts = open(os.path.join(tmp, "startup.posts")).read().strip() \
        if os.path.exists(os.path.join(tmp, "startup.posts")) else "?"
    print(f"\n== start-up to the first answer, existing folder with {posts} posts"
          "   goal: <= 150 ms")
    if m:
        med = float(m.group(1))
        print(f"  median {m.group(1)} ms, slowest {m.group(2)} ms over {m.group(3)} starts; "
              f"goal: {verdict(med <= 150)}")
        summary.append((f"start-up, {posts} posts: ms", m.group(1), "-", "-", "<= 150",
                        verdict(med <= 150)))
    else:
        failed.append("start-up")
        print("  FAILED: the server did not answer")

print("\n#### Summary")
print(f"| {'case':58} | {'nabix':>12} | {'nginx':>16} | {'ratio':>6} | {'goal':>7} | verdict |")
print(f"|{'-' * 60}|{'-' * 14}|{'-' * 18}|{'-' * 8}|{'-' * 9}|---------|")
for row in summary:
    print(f"| {row[0]:58} | {row[1]:>12} | {row[2]:>16} | {row[3]:>6} | {row[4]:>7} | {row[5]:7} |")
met = sum(1 for r in summary if r[5] == "met")
goals = sum(1 for r in summary if r[5] in ("met", "NOT met"))
print(f"\ngoals met: {met} of {goals}")
if failed:
    print("FAILED cases: " + ", ".join(failed))
    sys.exit(1)
