#!/usr/bin/env python3
"""Where a consume's first fetches go, from an agent's "stage timing" lines.

Run the agent with VELLUMTIDE_LOG_LEVEL=debug (for instance `VELLUMTIDE_LOG_LEVEL=debug
vt_agent_bench --target=agent --keep`, whose folder keeps the agent's log as agent.out), then

    cold_start.py AGENT_LOG [--fetches=N] [--window=MS]

prints the first N fetches (default 3): partitions, lookup, plan, gathering and the write of the
answer, and the agent's time from each fetch's start to the end of its gathering; then every
stage of the first WINDOW ms (default 0: none) after the first fetch began, in order of start,
each with its start, duration and end in ms from that point and its attributes.
"""
import json
import sys

COMMON = {"time", "level", "msg", "stage", "began_us", "took_us", "git_commit", "git_time",
          "git_modified", "go_os", "go_arch", "process_generation", "hostname_fqdn",
          "hostname_short", "private_ips", "num_vcpus"}


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    fetches, window = 3, 0.0
    for a in argv[2:]:
        if a.startswith("--fetches="):
            fetches = int(a.split("=", 1)[1])
        elif a.startswith("--window="):
            window = float(a.split("=", 1)[1])
        else:
            sys.exit(__doc__)
    with open(argv[1]) as f:
        stages = [json.loads(line) for line in f if '"stage timing"' in line]
    starts = [e["began_us"] for e in stages if e["stage"] == "fetch_topics_and_acls"]
    if not starts:
        sys.exit("no fetch in the log: was it written at debug level?")
    t0 = min(starts)
    ms = lambda us: (us - t0) / 1000.0
    per = {}
    for e in stages:
        if "fetch" in e and e["stage"].startswith("fetch_"):
            per.setdefault(e["fetch"], {})[e["stage"]] = e
    # A fetch's answer is written by the server, which names its correlation ID, not the fetch:
    # the writes of Fetch answers (API key 1) are taken in order.
    writes = sorted((e for e in stages if e["stage"] == "response_write" and e.get("api_key") == 1),
                    key=lambda e: e["began_us"])
    for i, n in enumerate(sorted(per)[:fetches]):
        s = per[n]
        took = lambda k: s[k]["took_us"] / 1000.0 if k in s else float("nan")
        begin = s["fetch_topics_and_acls"]["began_us"]
        end = s["fetch_gather"]["began_us"] + s["fetch_gather"]["took_us"] if "fetch_gather" in s else begin
        w = writes[i] if i < len(writes) else None
        print(f"fetch {n}: at {ms(begin):7.2f} ms, {s.get('fetch_plan', {}).get('partitions', '?')} "
              f"partitions, lookup {took('fetch_pointer_lookup'):.2f}, plan {took('fetch_plan'):.2f}, "
              f"gathering {took('fetch_gather'):.2f}, in the agent {(end - begin) / 1000.0:.2f} ms"
              + (f"; answer of {w.get('bytes')} bytes written in {w['took_us'] / 1000.0:.2f} ms"
                 if w else ""))
    for e in sorted(stages, key=lambda e: e["began_us"]):
        b = ms(e["began_us"])
        if b < 0 or b > window:
            continue
        attrs = {k: v for k, v in e.items() if k not in COMMON}
        print(f"{b:8.2f} +{e['took_us'] / 1000.0:7.2f} = {b + e['took_us'] / 1000.0:8.2f} "
              f"{e['stage']:28s} {attrs}")


if __name__ == "__main__":
    main(sys.argv)
