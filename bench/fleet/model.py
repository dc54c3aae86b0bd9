#!/usr/bin/python3
"""The fleet model: devices whose cron entries fire at the same moment, against a
bucket that serves RATE GETs a second (a token bucket holding one second's worth)
and answers 503 SlowDown to the rest, run in simulated time.

Usage: model.py [--devices N] [--rate R] [--period S] [--periods K] [--spread S]
                [--jitter S] [--attempts N] [--mode legacy|standard|adaptive]

Each run of a device waits a random 0..spread s (VELMORA_START_SPREAD) plus
0..jitter s (cron and process start), then sends the installer's two GETs (the
version object, then the package), each with up to `attempts` attempts and the
installer's back-off: random(0,1) x min(2^(n-1), 20) s before retry n; adaptive
mode adds the wait of its client-side rate limit after a throttling answer (2 s
for a run's first, as RetryPolicy computes for a client with no rate measured,
then one request per 2 s). A run that runs out of attempts fails; the device
runs again the next period. Prints the same columns as summary.py.
"""
import argparse
import heapq
import random

p = argparse.ArgumentParser()
p.add_argument("--devices", type=int, default=100000)
p.add_argument("--rate", type=float, default=5500)
p.add_argument("--period", type=float, default=60)
p.add_argument("--periods", type=int, default=10)
p.add_argument("--spread", type=float, default=0)
p.add_argument("--jitter", type=float, default=1.0)
p.add_argument("--attempts", type=int, default=3)
p.add_argument("--mode", default="legacy")
p.add_argument("--seed", type=int, default=1)
p.add_argument("--label", default="")
args = p.parse_args()
rng = random.Random(args.seed)

tokens, token_time = args.rate, 0.0


def take(t):
    global tokens, token_time
    tokens = min(args.rate, tokens + (t - token_time) * args.rate)
    token_time = t
    if tokens >= 1:
        tokens -= 1
        return True
    return False


requests = throttled = 0
failed = []
installed_at = {}
pending = list(range(args.devices))
for period in range(args.periods):
    if not pending:
        break
    start = period * args.period
    # Event: (time, device, request index 0/1, attempt, adaptive_limited)
    events = [(start + rng.random() * args.spread + rng.random() * args.jitter, d, 0, 1, False)
              for d in pending]
    heapq.heapify(events)
    fails = 0
    while events:
        t, d, req, attempt, limited = heapq.heappop(events)
        requests += 1
        if take(t):
            if req == 0:
                heapq.heappush(events, (t + 0.01, d, 1, 1, limited))
            else:
                installed_at[d] = t
            continue
        throttled += 1
        if attempt >= args.attempts:
            fails += 1
            continue
        pause = rng.random() * min(2 ** (attempt - 1), 20)
        if args.mode == "adaptive":
            pause += 2.0
        heapq.heappush(events, (t + pause, d, req, attempt + 1, True))
    failed.append(fails)
    pending = [d for d in pending if d not in installed_at]

done = len(installed_at)
last = max(installed_at.values()) if done == args.devices else None
label = args.label or f"model {args.mode} attempts={args.attempts} spread={args.spread:g}"
print(f"| {label} | {args.devices} | {args.rate:g} | {args.jitter:g} s | {len(failed)} | "
      f"{' / '.join(str(f) for f in failed)} | {done} | {requests} ({throttled}) | "
      f"{requests / done if done else float('inf'):.2f} | "
      f"{f'{last:.1f} s' if last is not None else 'not all'} |")
