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
for those, but for a last word `<FILE`, standard input from FILE, which timed_run opens itself
so that no shell is timed, and a last word `2>TTY`, standard error a pseudo-terminal of
timed_run's own, as on a user's terminal); leading NAME=VALUE words set the environment of that command only. OUTPUT is the
command's output file: it is removed before and after every run, outside the timed part, so no
run pays for deleting another one's file.

Each run goes through bench/timed_run (--launcher), which reports wall time and the peak
resident set from wait4. On Linux that peak covers the descendants the command waited for, so
a `sh -c` pipeline reports its largest process, not the sum. (os.wait4 here would not do:
a child spawned by Python is charged at exec with Python's own peak, about 14 MiB.)

NAME says what a command stands for. ppmtool's forms: `ppmtool` (named files, `ppmtool IN OUT
OP`), `ppmtool-pipe` (`cat IN | ppmtool - - OP > OUT`) and `ppmtool-redirect` (`ppmtool - OUT OP
< IN`). The floors: `copy-floor`, `whole-floor` and `pipe-floor` (`cat IN | cat > OUT`). Any
other name is a peer: one ending in `-pipe` reads its input from a pipe, the others name their
files; a peer's family is its name without a `-pipe` or `-1t` (one-thread) suffix.

The pipe and redirect forms run through `sh -c`, so their times include the start of sh (and,
for a pipe, of cat), as the pipe floor's do, and their peak is that of the largest process of
the pipeline (timed_run's wait4 sees the largest descendant): for `ppmtool-pipe` max(sh, cat,
ppmtool), not the sum, so never below what sh and cat hold themselves (about 1.5 to 2 MiB,
the pipe floor's peak); above that it is ppmtool's. `ppmtool-redirect` reports max(sh,
ppmtool), a peer pipe its largest tool or cat.

Prints Markdown on standard output, per image two tables and a list: the named-file runs
(ppmtool's median seconds, spread, peak; the copy and whole floors; the fastest peer of the
file form; ppmtool / copy floor, / whole floor, / fastest peer), the pipe and redirect runs
(ppmtool's pipe and redirect, each median, spread, peak; the pipe floor; the fastest peer pipe;
pipe / pipe floor, redirect / named, pipe / fastest peer pipe), the forms of ppmtool's and the
floors' commands (IN, OUT and OP standing for the input, output and operation), then every
command's median, spread and peak. In --out-dir it writes runs-IMAGE.tsv (every timed run:
round, place in the round, seconds, peak kB, processor seconds of the command and what it
waited for), results-IMAGE.tsv (every command, with its median processor seconds),
chart-IMAGE.tsv (per operation: ppmtool, the copy and whole floors and the best file-form
command of each peer family) and chart-pipe-IMAGE.tsv (per operation: ppmtool's pipe, the pipe
floor, ppmtool's redirect and named runs, and each peer family's pipe), the data of
bench/chart.gp.

Standard library only.
"""
import argparse
import os
import resource
import random
import re
import shlex
import statistics
import subprocess
import sys
import tempfile

ROLES = ("ppmtool", "ppmtool-pipe", "ppmtool-redirect", "copy-floor", "whole-floor", "pipe-floor")
FAMILIES = {"netpbm": "netpbm", "imagemagick": "ImageMagick", "graphicsmagick": "GraphicsMagick",
            "vips": "libvips"}


def is_pipe(name):
    return name.endswith("-pipe")


def family(name):
    return name.removesuffix("-pipe").removesuffix("-1t")


class Command:
    def __init__(self, name, output, text):
        self.name, self.output, self.text = name, output, text
        words = shlex.split(text)
        self.env = dict(os.environ)
        while words and "=" in words[0] and words[0].split("=", 1)[0].isidentifier():
            key, value = words.pop(0).split("=", 1)
            self.env[key] = value
        # A last word "<FILE" is standard input from FILE, redirected by timed_run itself; a last
        # word "2>TTY", standard error a pseudo-terminal of timed_run's own.
        self.stdin = []
        if words and words[-1] == "2>TTY":
            words.pop()
            self.stdin = ["-t"]
        if words and words[-1].startswith("<") and len(words[-1]) > 1:
            self.stdin = ["-i", words.pop()[1:]] + self.stdin
        if not words:
            sys.exit(f"interleave: empty command for {name}")
        self.argv = words
        self.seconds, self.peak_kb, self.rounds, self.places, self.cpu = [], [], [], [], []


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def evict(paths):
    """Drops the files' pages from the page cache (clean ones; run after a sync), so that the
    next run reads them from the disk."""
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def cpu_of_children():
    """The processor time of the waited-for children so far, user and system, in seconds."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(launcher, cmd, sync, errors, cold=()):
    """One run of cmd: (seconds, peak kB, exit status); its processor time (with timed_run's own,
    a fraction of a millisecond), in cmd.last_cpu."""
    remove(cmd.output)
    if sync:
        os.sync()
    evict(cold)
    errors.seek(0)
    errors.truncate()
    before = cpu_of_children()
    done = subprocess.run([launcher, *cmd.stdin, *cmd.argv], env=cmd.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=errors, check=False)
    cmd.last_cpu = cpu_of_children() - before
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


def spread_text(s):
    return f"{s:.2f}" if s == s else "-"


def peak_text(kb):
    return mib_text(kb) if kb else "-"


def ratio_text(a, b):
    return f"{a / b:.2f}" if a == a and b == b and b > 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("plan", help="tab-separated OPERATION NAME OUTPUT COMMAND lines")
    ap.add_argument("--image", required=True, help="image label: small, medium, large, scale")
    ap.add_argument("--title", default="", help="line printed above the tables")
    ap.add_argument("--input", default="", help="the input file, shown as IN in the forms")
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the round order (default 1)")
    ap.add_argument("--launcher", required=True, help="path of bench/timed_run")
    ap.add_argument("--out-dir", default=".", help="folder of the TSV files")
    ap.add_argument("--sync", action="store_true",
                    help="flush written files to disk before each run (files on disk)")
    ap.add_argument("--cold", action="append", default=[], metavar="FILE",
                    help="drop FILE from the page cache before each run (after the sync), as a "
                         "run in a fresh container finds it; may be given more than once")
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
                _, _, status = run(args.launcher, cmd, args.sync, errors, args.cold)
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
                    seconds, peak, status = run(args.launcher, cmd, args.sync, errors, args.cold)
                    if status != 0:
                        # Not timed further: its figures would mix runs that did different work.
                        why = f"{args.image} {op}: {cmd.name} failed in round {r + 1} (status " \
                              f"{status}: {last_error_line(errors)}), left out"
                        print(f"interleave: {why}", file=sys.stderr)
                        left_out.append(why)
                        cmds.remove(cmd)
                        continue
                    cmd.seconds.append(seconds)
                    cmd.cpu.append(cmd.last_cpu)
                    cmd.peak_kb.append(peak)
                    cmd.rounds.append(r + 1)
                    cmd.places.append(place)
            results[op] = cmds

    if args.image == "limited":
        report_limited(args, ops, results, left_out)
    elif args.image == "crossover":
        report_crossover(args, ops, results, left_out)
    else:
        report(args, ops, results, left_out)


LIMIT_SUFFIX = re.compile(r"-(\d+[MG])$")


def command_stats(op, cmds, detail):
    """Each command's (median seconds, spread = max / median, peak KB) by name; also appended to
    detail as (op, name, median, spread, peak, command text)."""
    stats = {}
    for cmd in cmds:
        med = statistics.median(cmd.seconds)
        stats[cmd.name] = (med, max(cmd.seconds) / med, max(cmd.peak_kb))
        detail.append((op, cmd.name, *stats[cmd.name], cmd.text))
    return stats


def finish_report(args, ops, results, detail, left_out):
    """The end of every report: the commands left out, then the TSV files."""
    if left_out:
        print("\nLeft out (the command failed):\n")
        for why in left_out:
            print(f"- {why}")
    sys.stdout.flush()
    write_tsv(args, ops, results, detail)


def report_limited(args, ops, results, left_out):
    """Limited mode's table: per row, each command without its limit and in its control group
    (the name's suffix, -256M or -1G), the ratio of the limited run to the row's floor under the
    same limit (the pipe floor, else the copy floor), and what became of a run that failed."""
    if args.title:
        print(f"\n### {args.title}\n")
    print("| run | command | no limit s | spread | peak MiB | limit | limited s | spread | peak MiB "
          "| limited / floor limited |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    detail = []
    for op in ops:
        stats = command_stats(op, results[op], detail)
        failed = {}
        for why in left_out:
            m = re.match(rf"{re.escape(args.image)} {re.escape(op)}: (\S+) failed .*?\(status (\d+)", why)
            if m:
                failed[m.group(1)] = "killed" if m.group(2) in ("137", "-9") else f"status {m.group(2)}"
        names = [c.name for c in results[op]] + list(failed)
        bases, limits = [], {}
        for n in names:
            m = LIMIT_SUFFIX.search(n)
            base = n[:m.start()] if m else n
            if m:
                limits[base] = m.group(1)
            if base not in bases:
                bases.append(base)
        floor = "pipe-floor" if any(b == "pipe-floor" for b in bases) else "copy-floor"
        for base in bases:
            limit = limits.get(base, "")
            free, held = stats.get(base), stats.get(f"{base}-{limit}") if limit else None
            cells = [op, base]
            if free:
                cells += [seconds_text(free[0]), spread_text(free[1]), peak_text(free[2])]
            else:
                cells += [failed.get(base, "-"), "-", "-"]
            cells.append(limit or "-")
            if held:
                cells += [seconds_text(held[0]), spread_text(held[1]), peak_text(held[2])]
                floor_held = stats.get(f"{floor}-{limit}")
                cells.append(ratio_text(held[0], floor_held[0]) if floor_held and base != floor else "-")
            else:
                cells += [failed.get(f"{base}-{limit}", "-") if limit else "-", "-", "-", "-"]
            print("| " + " | ".join(cells) + " |")
    print("\nEvery command (median seconds, spread = max / median, peak MiB = max over rounds):\n")
    print("| run | command | median s | spread | peak MiB | command line |")
    print("|---|---|---|---|---|---|")
    for op, name, med, spread, peak, text in detail:
        print(f"| {op} | {name} | {seconds_text(med)} | {spread:.2f} | {mib_text(peak)} | `{form_text(text, args.input)}` |")
    finish_report(args, ops, results, detail, left_out)


def write_tsv(args, ops, results, detail):
    """runs-IMAGE.tsv (every timed run) and results-IMAGE.tsv (every command) in the out folder."""
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, f"runs-{args.image}.tsv"), "w", encoding="utf-8") as f:
        f.write("image\toperation\tname\tround\tplace\tseconds\tpeak_kb\tcpu_s\n")
        for op in ops:
            for cmd in results[op]:
                for run_of in zip(cmd.rounds, cmd.places, cmd.seconds, cmd.peak_kb, cmd.cpu):
                    f.write(f"{args.image}\t{op}\t{cmd.name}\t{run_of[0]}\t{run_of[1]}\t"
                            f"{run_of[2]:.6f}\t{run_of[3]}\t{run_of[4]:.6f}\n")
    with open(os.path.join(args.out_dir, f"results-{args.image}.tsv"), "w", encoding="utf-8") as f:
        f.write("image\toperation\tname\tmedian_s\tspread\tpeak_mib\trounds\tcommand\t"
                "cpu_median_s\n")
        cpu = {(op, c.name): statistics.median(c.cpu) for op in ops for c in results[op] if c.cpu}
        for op, name, med, spread, peak, text in detail:
            f.write(f"{args.image}\t{op}\t{name}\t{med:.6f}\t{spread:.3f}\t{peak / 1024:.1f}\t"
                    f"{args.rounds}\t{text}\t{cpu.get((op, name), 0.0):.6f}\n")


def report_crossover(args, ops, results, left_out):
    """Crossover mode's table: per image (the plan's operation), each command's median seconds
    and peak MiB, the commands in the plan's order."""
    if args.title:
        print(f"\n### {args.title}\n")
    names = []
    for op in ops:
        for cmd in results[op]:
            if cmd.name not in names:
                names.append(cmd.name)
    print("| image | " + " | ".join(f"{n} s | peak MiB" for n in names) + " |")
    print("|---|" + "---|---|" * len(names))
    detail = []
    for op in ops:
        cells = [op]
        stats = command_stats(op, results[op], detail)
        for n in names:
            t = stats.get(n)
            cells += [seconds_text(t[0]), peak_text(t[2])] if t else ["-", "-"]
        print("| " + " | ".join(cells) + " |")
    finish_report(args, ops, results, detail, left_out)


def form_text(text, image_in):
    """A command line with programs by their base names and the input as IN."""
    if image_in:
        text = text.replace(image_in, "IN")
    return re.sub(r"(^|(?<=[ |']))/[^ ]*/([^ /]+)", r"\2", text)


def form(cmd, op, image_in):
    """cmd's command line with IN, OUT and OP for the input, output and operation, programs by
    their base names, and the text of `sh -c '...'` alone."""
    text = cmd.argv[2] if len(cmd.argv) == 3 and cmd.argv[0].endswith("sh") and cmd.argv[1] == "-c" \
        else cmd.text
    text = text.replace(cmd.output, "OUT")
    if image_in:
        text = text.replace(image_in, "IN")
    text = re.sub(r"(^|(?<=[ |]))/[^ ]*/([^ /]+)", r"\2", text)
    return re.sub(rf" {re.escape(op)}(?= |$)", " OP", text)


def best_of(stats, names):
    """The fastest of names in stats: (name, median), or ("-", NaN)."""
    names = [n for n in names if n in stats]
    if not names:
        return "-", float("nan")
    name = min(names, key=lambda n: stats[n][0])
    return name, stats[name][0]


def report(args, ops, results, left_out):
    nan = float("nan")
    none = (nan, nan, 0)
    named_rows, pipe_rows, detail, chart, chart_pipe, forms = [], [], [], [], [], {}
    for op in ops:
        stats = command_stats(op, results[op], detail)
        for cmd in results[op]:
            if cmd.name in ROLES:
                forms.setdefault(cmd.name, {}).setdefault(form(cmd, op, args.input), []).append(op)
        named = stats.get("ppmtool", none)
        copy = stats.get("copy-floor", none)[0]
        whole = stats.get("whole-floor", none)[0]
        file_peers = [n for n in stats if n not in ROLES and not is_pipe(n)]
        pipe_peers = [n for n in stats if n not in ROLES and is_pipe(n)]
        peer, peer_t = best_of(stats, file_peers)
        named_rows.append((op, *named, copy, whole, peer, peer_t))
        best, best_pipe = {}, {}
        for n in file_peers + pipe_peers:
            into = best_pipe if is_pipe(n) else best
            if family(n) not in into or stats[n][0] < into[family(n)]:
                into[family(n)] = stats[n][0]
        chart.append((op, [named[0], copy, whole], best))
        if any(n in stats for n in ("ppmtool-pipe", "ppmtool-redirect", "pipe-floor")) or pipe_peers:
            pipe = stats.get("ppmtool-pipe", none)
            redirect = stats.get("ppmtool-redirect", none)
            pipe_floor = stats.get("pipe-floor", none)[0]
            ppeer, ppeer_t = best_of(stats, pipe_peers)
            pipe_rows.append((op, pipe, redirect, pipe_floor, ppeer, ppeer_t, named[0]))
            chart_pipe.append((op, [pipe[0], pipe_floor, redirect[0], named[0]], best_pipe))

    if args.title:
        print(f"\n### {args.title}\n")
    print("Named files (`ppmtool IN OUT OP`):\n")
    print("| operation | ppmtool s | spread | peak MiB | copy floor s | whole floor s | fastest peer "
          "| peer s | ppmtool / copy | ppmtool / whole | ppmtool / peer |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for op, t, spread, peak, copy, whole, peer, peer_t in named_rows:
        print(f"| {op} | {seconds_text(t)} | {spread:.2f} | {mib_text(peak)} | {seconds_text(copy)} "
              f"| {seconds_text(whole)} | {peer} | {seconds_text(peer_t)} | {ratio_text(t, copy)} "
              f"| {ratio_text(t, whole)} | {ratio_text(t, peer_t)} |")
    if pipe_rows:
        print("\nFrom a pipe (ppmtool-pipe) and redirected (ppmtool-redirect), the forms below, through "
              "`sh -c`; a pipeline's peak is its largest process:\n")
        print("| operation | pipe s | spread | peak MiB | redirect s | spread | peak MiB | pipe floor s "
              "| fastest peer pipe | peer pipe s | pipe / pipe floor | redirect / named "
              "| pipe / peer pipe |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for op, pipe, redirect, pipe_floor, ppeer, ppeer_t, named_t in pipe_rows:
            print(f"| {op} | {seconds_text(pipe[0])} | {spread_text(pipe[1])} | {peak_text(pipe[2])} "
                  f"| {seconds_text(redirect[0])} | {spread_text(redirect[1])} | {peak_text(redirect[2])} "
                  f"| {seconds_text(pipe_floor)} | {ppeer} | {seconds_text(ppeer_t)} "
                  f"| {ratio_text(pipe[0], pipe_floor)} | {ratio_text(redirect[0], named_t)} "
                  f"| {ratio_text(pipe[0], ppeer_t)} |")
    print("\nForms:\n")
    for name in ROLES:
        if name not in forms:
            continue
        shown = forms[name]
        if len(shown) == 1:
            print(f"- {name}: `{next(iter(shown))}`")
        else:
            print(f"- {name}: " + "; ".join(f"`{text}` ({', '.join(o.split()[0] for o in used)})"
                                           for text, used in shown.items()))
    print("\nEvery command (median seconds, spread = max / median, peak MiB = max over rounds):\n")
    print("| operation | command | median s | spread | peak MiB |")
    print("|---|---|---|---|---|")
    for op, name, med, spread, peak, _ in detail:
        print(f"| {op} | {name} | {seconds_text(med)} | {spread:.2f} | {mib_text(peak)} |")
    finish_report(args, ops, results, detail, left_out)
    # The charts' columns: ppmtool's forms and the floors, then each peer family that ran at all
    # (its file form in chart-IMAGE.tsv, its pipe in chart-pipe-IMAGE.tsv).
    write_chart(args, "chart", ["ppmtool", "copy floor (dd bs=1M)", "whole floor (bench/floor)"],
                chart, results, pipes=False)
    write_chart(args, "chart-pipe", ["ppmtool pipe (cat IN | ppmtool - - OP)", "pipe floor (cat IN | cat)",
                                     "ppmtool redirect (ppmtool - OUT OP < IN)",
                                     "ppmtool named (ppmtool IN OUT OP)"],
                chart_pipe, results, pipes=True)


def write_chart(args, stem, heads, rows, results, pipes):
    names = [c.name for cmds in results.values() for c in cmds
             if c.name not in ROLES and is_pipe(c.name) == pipes]
    seen = []
    for n in names:
        if family(n) not in seen:
            seen.append(family(n))
    fams = [f for f in FAMILIES if f in seen] + [f for f in seen if f not in FAMILIES]
    members = {fam: {n for n in names if family(n) == fam} for fam in fams}
    heads = ["operation", *heads] + [FAMILIES.get(fam, fam) + (" pipe" if pipes else "")
                                     + (" (best)" if len(members[fam]) > 1 else "") for fam in fams]
    with open(os.path.join(args.out_dir, f"{stem}-{args.image}.tsv"), "w", encoding="utf-8") as f:
        f.write("\t".join(heads) + "\n")
        for op, own, best in rows:
            values = own + [best.get(fam, float("nan")) for fam in fams]
            f.write(op.split()[0] + "\t" + "\t".join("NaN" if v != v else f"{v:.6f}" for v in values)
                    + "\n")


if __name__ == "__main__":
    main()
