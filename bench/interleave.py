#!/usr/bin/env python3
"""Interleaved whole-run benchmark of ppmtool beside its floors and peer commands.

Reads a plan (tab-separated lines: OPERATION, NAME, OUTPUT, COMMAND) and, for each operation in
the order they first appear, runs all of its commands round after round: one untimed warm-up
round in plan order (it brings the files into the page cache; a command that fails there is left
out with a line saying so, as is one that fails in a later round), then ROUNDS timed rounds of
one run of every command each, in an order shuffled anew every round by a generator with a fixed
seed, and never starting with the command that ended the round before. So no command runs twice
in a row, as in no real batch, and no run reuses what the previous run of the same command left
behind (freed huge pages, for one).

COMMAND is split as a shell would split words (no pipes or redirections: write `sh -c '...'`
for those); leading NAME=VALUE words set the environment of that command only. OUTPUT is the
command's output file: it is removed before and after every run, outside the timed part, so no
run pays for deleting another one's file.

Each run goes through bench/timed_run (--launcher), which reports wall time and the peak
resident set from wait4. On Linux that peak covers the descendants the command waited for, so
a `sh -c` pipeline reports its largest process, not the sum. (os.wait4 here would not do:
a child spawned by Python is charged at exec with Python's own peak, about 14 MiB.)

NAME is `ppmtool`, `copy-floor`, `whole-floor`, or a peer; a peer's family is its name without
a `-1t` suffix (its one-thread form).

Prints Markdown tables on standard output and writes, in --out-dir, runs-IMAGE.tsv (every timed
run: round, place in the round, seconds, peak kB), results-IMAGE.tsv (every command) and
chart-IMAGE.tsv (per operation: ppmtool, the two floors, and the best of each peer
family, the data of bench/chart.gp).

Standard library only.
"""
import argparse
import os
import random
import shlex
import statistics
import subprocess
import sys
import tempfile

ROLES = ("ppmtool", "copy-floor", "whole-floor")
FAMILIES = {"netpbm": "netpbm", "imagemagick": "ImageMagick", "graphicsmagick": "GraphicsMagick",
            "vips": "libvips"}


def family(name):
    return name.removesuffix("-1t")


class Command:
    def __init__(self, name, output, text):
        self.name, self.output, self.text = name, output, text
        words = shlex.split(text)
        self.env = dict(os.environ)
        while words and "=" in words[0] and words[0].split("=", 1)[0].isidentifier():
            key, value = words.pop(0).split("=", 1)
            self.env[key] = value
        if not words:
            sys.exit(f"interleave: empty command for {name}")
        self.argv = words
        self.seconds, self.peak_kb, self.rounds, self.places = [], [], [], []


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def run(launcher, cmd, sync, errors):
    """One run of cmd: (seconds, peak kB, exit status)."""
    remove(cmd.output)
    if sync:
        os.sync()
    errors.seek(0)
    errors.truncate()
    done = subprocess.run([launcher, *cmd.argv], env=cmd.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=errors, check=False)
    remove(cmd.output)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 3:
        return None, None, done.returncode or 127
    return float(fields[0]), int(fields[1]), int(fields[2])


def last_error_line(errors):
    errors.seek(0)
    lines = [line.strip() for line in errors.read().decode(errors="replace").splitlines()]
    lines = [line for line in lines if line]
    return lines[-1][:160] if lines else "no message"


def seconds_text(t):
    if t != t:
        return "-"
    if t >= 10:
        return f"{t:.2f}"
    if t >= 1:
        return f"{t:.3f}"
    return f"{t:.4f}"


def mib_text(kb):
    mib = kb / 1024
    return f"{mib:.1f}" if mib < 100 else f"{mib:.0f}"


def ratio_text(a, b):
    return f"{a / b:.2f}" if b == b and b > 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("plan", help="tab-separated OPERATION NAME OUTPUT COMMAND lines")
    ap.add_argument("--image", required=True, help="image label: small, medium, large, scale")
    ap.add_argument("--title", default="", help="line printed above the tables")
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the round order (default 1)")
    ap.add_argument("--launcher", required=True, help="path of bench/timed_run")
    ap.add_argument("--out-dir", default=".", help="folder of the TSV files")
    ap.add_argument("--sync", action="store_true",
                    help="flush written files to disk before each run (files on disk)")
    args = ap.parse_args()
    if args.rounds < 1:
        sys.exit("interleave: at least one round")

    ops, plan = [], {}
    with open(args.plan, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            parts = line.split("\t")
            if len(parts) != 4:
                sys.exit(f"interleave: {args.plan}:{number}: want 4 tab-separated fields")
            op, name, output, text = parts
            if op not in plan:
                ops.append(op)
                plan[op] = []
            plan[op].append(Command(name, output, text))

    rng = random.Random(args.seed)
    left_out, results = [], {}
    with tempfile.TemporaryFile() as errors:
        for op in ops:
            cmds = []
            for cmd in plan[op]:
                _, _, status = run(args.launcher, cmd, args.sync, errors)
                if status == 0:
                    cmds.append(cmd)
                else:
                    why = f"{args.image} {op}: {cmd.name} failed in the warm-up (status {status}: " \
                          f"{last_error_line(errors)}), left out"
                    print(f"interleave: {why}", file=sys.stderr)
                    left_out.append(why)
            print(f"interleave: {args.image} {op}: {args.rounds} rounds of {len(cmds)} commands",
                  file=sys.stderr, flush=True)
            last = cmds[-1] if cmds else None
            for r in range(args.rounds):
                order = cmds[:]
                rng.shuffle(order)
                if len(order) > 1 and order[0] is last:
                    k = rng.randrange(1, len(order))
                    order[0], order[k] = order[k], order[0]
                last = order[-1] if order else None
                for place, cmd in enumerate(order, 1):
                    seconds, peak, status = run(args.launcher, cmd, args.sync, errors)
                    if status != 0:
                        # Not timed further: its figures would mix runs that did different work.
                        why = f"{args.image} {op}: {cmd.name} failed in round {r + 1} (status " \
                              f"{status}: {last_error_line(errors)}), left out"
                        print(f"interleave: {why}", file=sys.stderr)
                        left_out.append(why)
                        cmds.remove(cmd)
                        continue
                    cmd.seconds.append(seconds)
                    cmd.peak_kb.append(peak)
                    cmd.rounds.append(r + 1)
                    cmd.places.append(place)
            results[op] = cmds

    report(args, ops, results, left_out)


def report(args, ops, results, left_out):
    nan = float("nan")
    rows, detail, chart = [], [], []
    families_seen = []
    for op in ops:
        stats = {}
        for cmd in results[op]:
            med = statistics.median(cmd.seconds)
            stats[cmd.name] = (med, max(cmd.seconds) / med, max(cmd.peak_kb))
            detail.append((op, cmd.name, *stats[cmd.name], cmd.text))
            fam = family(cmd.name)
            if cmd.name not in ROLES and fam not in families_seen:
                families_seen.append(fam)
        t, spread, peak = stats.get("ppmtool", (nan, nan, 0))
        copy = stats.get("copy-floor", (nan,))[0]
        whole = stats.get("whole-floor", (nan,))[0]
        peers = {n: s for n, s in stats.items() if n not in ROLES}
        if peers:
            peer = min(peers, key=lambda n: peers[n][0])
            peer_t = peers[peer][0]
        else:
            peer, peer_t = "-", nan
        rows.append((op, t, spread, peak, copy, whole, peer, peer_t))
        best = {}
        for n, s in peers.items():
            fam = family(n)
            if fam not in best or s[0] < best[fam]:
                best[fam] = s[0]
        chart.append((op, t, copy, whole, best))

    if args.title:
        print(f"\n### {args.title}\n")
    print("| operation | ppmtool s | spread | peak MiB | copy floor s | whole floor s | fastest peer "
          "| peer s | ppmtool / copy | ppmtool / whole | ppmtool / peer |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for op, t, spread, peak, copy, whole, peer, peer_t in rows:
        print(f"| {op} | {seconds_text(t)} | {spread:.2f} | {mib_text(peak)} | {seconds_text(copy)} "
              f"| {seconds_text(whole)} | {peer} | {seconds_text(peer_t)} | {ratio_text(t, copy)} "
              f"| {ratio_text(t, whole)} | {ratio_text(t, peer_t)} |")
    print("\nEvery command (median seconds, spread = max / median, peak MiB = max over rounds):\n")
    print("| operation | command | median s | spread | peak MiB |")
    print("|---|---|---|---|---|")
    for op, name, med, spread, peak, _ in detail:
        print(f"| {op} | {name} | {seconds_text(med)} | {spread:.2f} | {mib_text(peak)} |")
    if left_out:
        print("\nLeft out (the command failed):\n")
        for why in left_out:
            print(f"- {why}")
    sys.stdout.flush()

    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, f"runs-{args.image}.tsv"), "w", encoding="utf-8") as f:
        f.write("image\toperation\tname\tround\tplace\tseconds\tpeak_kb\n")
        for op in ops:
            for cmd in results[op]:
                for run_of in zip(cmd.rounds, cmd.places, cmd.seconds, cmd.peak_kb):
                    f.write(f"{args.image}\t{op}\t{cmd.name}\t{run_of[0]}\t{run_of[1]}\t"
                            f"{run_of[2]:.6f}\t{run_of[3]}\n")
    with open(os.path.join(args.out_dir, f"results-{args.image}.tsv"), "w", encoding="utf-8") as f:
        f.write("image\toperation\tname\tmedian_s\tspread\tpeak_mib\trounds\tcommand\n")
        for op, name, med, spread, peak, text in detail:
            f.write(f"{args.image}\t{op}\t{name}\t{med:.6f}\t{spread:.3f}\t{peak / 1024:.1f}\t"
                    f"{args.rounds}\t{text}\n")
    # The chart's columns: ppmtool, the floors, then each peer family that ran at all.
    fams = [f for f in FAMILIES if f in families_seen] + [f for f in families_seen if f not in FAMILIES]
    with open(os.path.join(args.out_dir, f"chart-{args.image}.tsv"), "w", encoding="utf-8") as f:
        heads = ["operation", "ppmtool", "copy floor (dd bs=1M)", "whole floor (bench/floor)"]
        members = {fam: {c.name for cmds in results.values() for c in cmds if family(c.name) == fam}
                   for fam in fams}
        heads += [FAMILIES.get(fam, fam) + (" (best)" if len(members[fam]) > 1 else "")
                  for fam in fams]
        f.write("\t".join(heads) + "\n")
        for op, t, copy, whole, best in chart:
            values = [t, copy, whole] + [best.get(fam, nan) for fam in fams]
            f.write(op.split()[0] + "\t" + "\t".join("NaN" if v != v else f"{v:.6f}" for v in values)
                    + "\n")


if __name__ == "__main__":
    main()
