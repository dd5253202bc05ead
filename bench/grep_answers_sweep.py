#!/usr/bin/env python3
"""Runs the same `grep` tool calls through several tessaron builds and names
where their answers part.

It builds a set of trees in a fresh temporary folder: (1) plain trees;
(2) ignore files in, below and above the workspace, repositories at several
levels, a linked worktree and a nested repository; (3) the user's git and
ripgrep configuration, a home of its own per case group; (4) links named as
ignore sources leading inside the workspace, above it and to a "secret"
outside, and links below the folder searched; (5) folders changed between
two calls of one process (ignore sources made, removed, a folder above
exchanged), each program in a tree of its own; (6) folders searched outside
the workspace. Every case goes to each program as `tool.execute` over
`tessaron stdio`, once with ripgrep and once with ripgrep hidden from PATH
(GNU grep). Each program runs with its own home and lock file. Answers are
compared with their lines sorted (ripgrep prints as its threads finish).
It prints, per pair of programs, how many answers are equal in each family,
and one example per family and pair that differ (SWEEP_EXAMPLES=n for more).
Any answer that holds the secret's marker is reported as a failure.

Usage: bench/grep_answers_sweep.py [--uid N] [--family F] [--dump FILE] [--keep] TESSARON...
  --uid N      run the programs as that user (the sweep itself as root);
               the trees are made readable to it
  --family F   only the families whose name starts with F ("4", "5-mut")
  --dump FILE  every case and each program's answer, as JSON
  --keep       leave the trees in place and print where they are
The exit status is 1 where any answer holds the marker.
"""
import argparse, itertools, json, os, secrets, shutil, subprocess, sys, tempfile

MARK = "ZQXMARK" + secrets.token_hex(6)


def put(path, text="", binary=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text if binary else text.encode())


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def files(root, entries):
    for name, text in entries.items():
        put(os.path.join(root, name), text)


def plain_files(ws):
    files(ws, {"a.txt": "needle one\nother\n", "sub/b.txt": "needle two\n",
               "sub/deep/c.md": "needle three\n", "sub/deep/deeper/d.txt": "needle four\n",
               ".hidden.txt": "needle hidden\n", ".hdir/e.txt": "needle in hidden dir\n",
               "a/x.txt": "needle ax\n", "b/y.txt": "needle by\n", "c/z.txt": "needle cz\n",
               "node_modules/n.txt": "needle nm\n", "m.map": "needle map\n",
               "sp ace.txt": "needle space\n", "long.txt": "x" * 5000 + " needle " + "y" * 3000 + "\n"})
    put(os.path.join(ws, "bin.dat"), b"needle\x00\x01\x02binary\n", binary=True)


# ---------------------------------------------------------------- the trees
def build(T):
    """Makes the shared trees; returns the cases as (family, name, ws, params, env group)."""
    cases = []
    add = lambda fam, name, ws, params, group="plain": cases.append((fam, name, ws, params, group))
    sec = os.path.join(T, "secret")
    files(sec, {"secret.txt": "needle %s\n" % MARK, "ignore": "secret-ign.txt\n[%s\n" % MARK,
                "gitdir/info/exclude": "secret-excl.txt\n[%s\n" % MARK, "gitdir/HEAD": "x\n"})
    dot = os.path.join(T, "dotfiles")
    files(dot, {"above-ignore": "dot-above.txt\n", "top-gi": "top-gi.txt\n",
                "global-ignore": "glob-ign.txt\n[bad-global\n", "gitconfig": "[core]\n\texcludesFile = %s/global-ignore\n" % dot,
                "rgrc": "--glob=!*.log\n", "rg-ignore": "rg-ign.txt\n", "xdg-ignore": "xdg-ign.txt\n"})

    # 1. plain trees
    ws = os.path.join(T, "plain", "ws")
    plain_files(ws)
    for pat, path, inc in itertools.product(
            ["needle", "needle (one|two)", "^needle t", "NEEDLE-none", "("],
            [None, ".", "sub", "sub/deep", "a.txt", "sub/deep/c.md", "missing", "missing/x", "bin.dat"],
            [None, "*.txt", "**/*.md", "{a,b}/*", "", "*.map", "node_modules/*", "[", "!*.txt"]):
        if inc is not None and path in ("a.txt", "sub/deep/c.md", "bin.dat") and pat != "needle":
            continue
        params = {"pattern": pat}
        if path is not None: params["path"] = path
        if inc is not None: params["include"] = inc
        add("1-plain", json.dumps(params), ws, params)

    # 2. ignore files: a repository above the workspace, in it, below it
    rep = os.path.join(T, "repo")
    files(rep, {".git/info/exclude": "excl-by-info.txt\n", ".git/HEAD": "x\n", ".gitignore": "ign-top.txt\n",
                ".ignore": "ign-dot-top.txt\n"})
    ws_r = os.path.join(rep, "outer", "ws")
    ign_files = {"a.txt": "needle a\n", "x.log": "needle log\n", "keep.log": "needle keep\n",
                 "ign-top.txt": "needle\n", "ign-dot-top.txt": "needle\n", "excl-by-info.txt": "needle\n",
                 "ign-dot.txt": "needle\n", "ign-rg.txt": "needle\n", "build/b.txt": "needle build\n",
                 "src/s.txt": "needle s\n", "src/local-a.txt": "needle\n", "src/local-keep.txt": "needle\n",
                 "src/deep/d.md": "needle md\n", "src/deep/d.txt": "needle dt\n",
                 "src/vendor/v.txt": "needle v\n", "src/vendor/vend-excl.txt": "needle\n",
                 "src/vendor/x.log": "needle vlog\n"}
    files(ws_r, dict(ign_files, **{
        ".gitignore": "*.log\n!keep.log\nbuild/\n", ".ignore": "ign-dot.txt\n", ".rgignore": "ign-rg.txt\n!ign-dot.txt\n",
        "src/.gitignore": "local-*.txt\n!local-keep.txt\n", "src/deep/.ignore": "*.md\n",
        "src/vendor/.git/info/exclude": "vend-excl.txt\n", "src/vendor/.git/HEAD": "x\n",
        "src/vendor/.gitignore": "!*.log\n", "outer-bad/.gitignore": "[bad-in-ws\nok.txt\n",
        "outer-bad/ok.txt": "needle\n", "outer-bad/f.txt": "needle f\n"}))
    # the workspace itself a repository; a repository two folders up
    ws_own = os.path.join(T, "own", "ws")
    files(ws_own, dict(ign_files, **{".git/info/exclude": "excl-by-info.txt\n", ".git/HEAD": "x\n",
                                     ".gitignore": "*.log\n!keep.log\n"}))
    ws_two = os.path.join(T, "two", "a", "b", "ws")
    files(os.path.join(T, "two"), {".git/info/exclude": "*.md\n", ".git/HEAD": "x\n", "a/.gitignore": "ign-dot.txt\n"})
    files(ws_two, ign_files)
    # a linked worktree: ".git" a file naming a git folder with "commondir"
    main = os.path.join(T, "mainrepo", ".git")
    files(main, {"HEAD": "x\n", "info/exclude": "wt-excl.txt\n", "worktrees/wt/commondir": "../..\n",
                 "worktrees/wt/HEAD": "x\n", "worktrees/wt2/commondir": "../..\n", "worktrees/wt2/HEAD": "x\n"})
    ws_wt = os.path.join(T, "wt", "ws")
    files(ws_wt, dict(ign_files, **{".git": "gitdir: %s/worktrees/wt\n" % main, "wt-excl.txt": "needle\n",
                                    ".gitignore": "*.log\n", "src/wt-excl.txt": "needle\n"}))
    ws_wtr = os.path.join(T, "wtrel", "ws")
    files(ws_wtr, dict(ign_files, **{".git": "gitdir: ../../mainrepo/.git/worktrees/wt2\n",
                                     "wt-excl.txt": "needle\n", "src/wt-excl.txt": "needle\n"}))
    ws_sub = os.path.join(T, "subm", "ws")  # a submodule-like nested repository, its git folder elsewhere
    files(os.path.join(T, "subm"), {".git/HEAD": "x\n", ".git/modules/m/info/exclude": "m-excl.txt\n",
                                    ".git/modules/m/HEAD": "x\n"})
    files(ws_sub, dict(ign_files, **{"m/.git": "gitdir: ../../.git/modules/m\n", "m/m-excl.txt": "needle\n",
                                     "m/.gitignore": "*.log\n", "m/x.log": "needle\n"}))
    for ws in (ws_r, ws_own, ws_two, ws_wt, ws_wtr, ws_sub):
        for pat, path, inc in itertools.product(["needle", "needle (a|s|v)"],
                                                [None, "src", "src/deep", "src/vendor", "build", "x.log", "outer-bad", "m"],
                                                [None, "*.txt", "*.log", "**/*.md"]):
            params = {"pattern": pat, **({"path": path} if path else {}), **({"include": inc} if inc else {})}
            add("2-ignore", os.path.relpath(ws, T) + " " + json.dumps(params), ws, params)

    # 3. the user's configuration (each group a home of its own, see home())
    ws_u = os.path.join(T, "user", "ws")
    files(ws_u, {".git/HEAD": "x\n", "a.txt": "needle a\n", "glob-ign.txt": "needle\n", "xdg-ign.txt": "needle\n",
                 "rg-ign.txt": "needle\n", "x.log": "needle log\n", ".h.txt": "needle hidden\n",
                 "tilde-ign.txt": "needle\n", "second-ign.txt": "needle\n", "rel-ign.txt": "needle\n",
                 "sub/tilde-ign.txt": "needle\n", "sub/rg-ign.txt": "needle\n", "sub/rel-ign.txt": "needle\n"})
    files(os.path.join(T, "user"), {"rel-global": "rel-ign.txt\n", "xdg-rel/git/ignore": "xdg-ign.txt\n",
                                    "rgrc-rel": "--ignore-file=%s/rg-ignore\n" % dot})
    for group in USER_GROUPS:
        for path, inc in itertools.product([None, "sub"], [None, "*.txt", "*.log"]):
            params = {"pattern": "needle", **({"path": path} if path else {}), **({"include": inc} if inc else {})}
            add("3-user", group + " " + json.dumps(params), ws_u, params, group)

    # 4. links named as ignore sources, each in a workspace of its own
    lk = os.path.join(T, "links")
    files(lk, {".git/HEAD": "x\n", "above-gi": "above-ign.txt\n", "inner-git/info/exclude": "git-ign.txt\n"})
    link(os.path.join(dot, "above-ignore"), os.path.join(lk, ".ignore"))  # the user's, above: followed
    link(os.path.join(dot, "top-gi"), os.path.join(lk, ".gitignore"))
    link_files = {"a.txt": "needle a\n", "in-ign.txt": "needle\n", "above-ign.txt": "needle\n",
                  "secret-ign.txt": "needle\n", "secret-excl.txt": "needle\n", "git-ign.txt": "needle\n",
                  "dot-above.txt": "needle\n", "top-gi.txt": "needle\n", "inner/gi": "in-ign.txt\n",
                  "src/s.txt": "needle s\n", "src/in-ign.txt": "needle\n", "src/secret-ign.txt": "needle\n",
                  "src/above-ign.txt": "needle\n", "src/dot-above.txt": "needle\n"}
    targets = {"in": "inner/gi", "above": "../../above-gi", "secret": os.path.join(sec, "ignore")}
    for name, (where, target) in itertools.product([".gitignore", ".ignore", ".rgignore", ".git"],
                                                   [(w, t) for w in ("ws", "src") for t in ("in", "above", "secret")]):
        label = "%s-%s-%s" % (name.strip("."), where, target)
        ws = os.path.join(lk, label, "ws")
        files(ws, link_files)
        if name == ".git":  # a git folder inside, above, or the secret one
            gtarget = {"in": "inner-git", "above": "../../inner-git", "secret": os.path.join(sec, "gitdir")}[target]
            files(ws, {"inner-git/info/exclude": "git-ign.txt\n"})
            files(lk, {"inner-git/info/exclude": "git-ign.txt\n"})
        else:
            gtarget = targets[target]
        if where == "src":
            gtarget = gtarget if gtarget.startswith("/") else "../" + gtarget
        link(gtarget, os.path.join(ws, name) if where == "ws" else os.path.join(ws, "src", name))
        for path in (None, "src"):
            params = {"pattern": "needle", **({"path": path} if path else {})}
            add("4-links", label + " " + json.dumps(params), ws, params)
        # the call's cwd below the workspace
        add("4-links", label + " cwd src", ws, {"pattern": "needle", "_cwd": os.path.join(ws, "src")})
    # links to files and folders below the searched folder, in and out
    ws = os.path.join(lk, "entries", "ws")
    files(ws, {"a.txt": "needle a\n", "d/b.txt": "needle b\n"})
    for name, target in (("to-secret.txt", os.path.join(sec, "secret.txt")), ("to-secret-dir", sec),
                         ("to-a.txt", "a.txt"), ("to-d", "d"), ("d/up", ".."), ("to-above", "../../../links/above-gi")):
        link(target, os.path.join(ws, name))
    for path, inc in itertools.product([None, "d", "to-d", "to-a.txt"], [None, "*.txt"]):
        params = {"pattern": "needle|ign", **({"path": path} if path else {}), **({"include": inc} if inc else {})}
        add("4-links", "entries " + json.dumps(params), ws, params)

    # 6. a folder searched outside the workspace (a sibling, the parent), below the user's
    # linked ignore files; a link below the folder searched leading inside the workspace only
    out = os.path.join(T, "out")
    files(out, {".git/HEAD": "x\n"})
    link(os.path.join(dot, "above-ignore"), os.path.join(out, ".ignore"))
    link(os.path.join(dot, "top-gi"), os.path.join(out, ".gitignore"))
    common = {"a.txt": "needle a\n", "dot-above.txt": "needle\n", "top-gi.txt": "needle\n", "in-ign.txt": "needle\n"}
    ws = os.path.join(out, "proj", "ws")
    files(ws, dict(common, **{"inner/gi": "in-ign.txt\n", "src/deep/in-ign.txt": "needle\n", "src/s.txt": "needle s\n"}))
    link("../../inner/gi", os.path.join(ws, "src", "deep", ".ignore"))
    files(os.path.join(out, "other"), common)
    files(os.path.join(out, "proj"), common)
    for path in (None, "src", "..", "../../other", os.path.join(out, "other"), os.path.join(out, "proj")):
        params = {"pattern": "needle", **({"path": path} if path else {})}
        add("6-outside", json.dumps(params).replace(T, "T"), ws, params)
    link("proj/ws", os.path.join(out, "alias"))  # the workspace named through a link
    for path in (None, "src"):
        params = {"pattern": "needle", **({"path": path} if path else {})}
        add("6-outside", "alias " + json.dumps(params), os.path.join(out, "alias"), params)
    return cases


# The user's configuration: per group, what its home holds and the environment it adds.
USER_GROUPS = ["plain", "excl-tilde", "excl-twice", "excl-link", "excl-quoted", "excl-comment-then-xdg",
               "excl-relative", "xdg-ignore", "xdg-relative", "rg-ignore-file", "rg-glob-hidden", "rg-link",
               "rg-relative", "rg-relative-config"]


def home(T, path, group):
    dot = os.path.join(T, "dotfiles")
    env = {}
    if group == "excl-tilde":
        files(path, {".gitconfig": "[core]\n\texcludesFile = ~/.gi-global\n", ".gi-global": "tilde-ign.txt\n"})
    elif group == "excl-twice":
        files(path, {".gitconfig": "[core]\n\texcludesFile = ~/.gi-global\n[core]\n\texcludesfile = ~/.gi-second\n",
                     ".gi-global": "tilde-ign.txt\n", ".gi-second": "second-ign.txt\n"})
    elif group == "excl-link":
        link(os.path.join(dot, "gitconfig"), os.path.join(path, ".gitconfig"))
    elif group == "excl-quoted":
        files(path, {".gitconfig": '[core]\n\texcludesFile = "~/.gi-global"\n', ".gi-global": "tilde-ign.txt\n"})
    elif group == "excl-comment-then-xdg":
        files(path, {".gitconfig": "[core]\n\texcludesFile = ~/.gi-global ; old\n", ".gi-global": "tilde-ign.txt\n",
                     "xdg/git/config": "[core]\n\texcludesFile = %s/global-ignore\n" % dot})
        env["XDG_CONFIG_HOME"] = os.path.join(path, "xdg")
    elif group == "excl-relative":  # ripgrep reads it from the folder it searches
        files(path, {".gitconfig": "[core]\n\texcludesFile = ../rel-global\n"})
    elif group == "xdg-ignore":
        files(path, {"xdg/git/ignore": "xdg-ign.txt\n"})
        env["XDG_CONFIG_HOME"] = os.path.join(path, "xdg")
    elif group == "xdg-relative":  # both read from the folder searched: ripgrep's working folder
        env["XDG_CONFIG_HOME"] = "../xdg-rel"
    elif group == "rg-relative-config":
        env["RIPGREP_CONFIG_PATH"] = "../rgrc-rel"
    elif group == "rg-ignore-file":
        files(path, {"rgrc": "--ignore-file=%s/rg-ignore\n" % dot})
        env["RIPGREP_CONFIG_PATH"] = os.path.join(path, "rgrc")
    elif group == "rg-glob-hidden":
        files(path, {"rgrc": "--glob\n!*.log\n--hidden\n"})
        env["RIPGREP_CONFIG_PATH"] = os.path.join(path, "rgrc")
    elif group == "rg-link":
        files(path, {"rgrc": "--ignore-file\n%s/rg-ign-link\n" % path})
        link(os.path.join(dot, "rg-ignore"), os.path.join(path, "rg-ign-link"))
        env["RIPGREP_CONFIG_PATH"] = os.path.join(path, "rgrc")
    elif group == "rg-relative":
        files(path, {"rgrc": "--ignore-file=../rel-global\n"})
        env["RIPGREP_CONFIG_PATH"] = os.path.join(path, "rgrc")
    os.makedirs(path, exist_ok=True)
    return env


# 5 (mutation): changes made between two calls of one process, in a tree of each program's own.
def mutations(root):
    """Yields (name, action, ws, params): action() runs just before the call."""
    up, ws = os.path.join(root, "up"), os.path.join(root, "up", "ws")
    files(root, {".git/HEAD": "x\n"})
    files(ws, {"a.txt": "needle a\n", "b.txt": "needle b\n", "src/c.txt": "needle c\n", "src/a.txt": "needle sa\n"})
    files(os.path.join(root, "spare"), {".ignore": "b.txt\n", "ws/a.txt": "needle a2\n", "ws/b.txt": "needle b2\n"})
    dot = os.path.join(root, "dot-ign")
    put(dot, "a.txt\n")
    steps = []
    for where in ("up", "ws", "src"):
        d = {"up": up, "ws": ws, "src": os.path.join(ws, "src")}[where]
        steps += [("%s: none yet" % where, None),
                  ("%s: .ignore made" % where, lambda d=d: put(os.path.join(d, ".ignore"), "a.txt\n")),
                  ("%s: .ignore removed" % where, lambda d=d: os.unlink(os.path.join(d, ".ignore"))),
                  ("%s: none again" % where, None),
                  ("%s: .rgignore a link" % where, lambda d=d: os.symlink(dot, os.path.join(d, ".rgignore"))),
                  ("%s: link removed" % where, lambda d=d: os.unlink(os.path.join(d, ".rgignore"))),
                  ("%s: .git/info/exclude made" % where,
                   lambda d=d: put(os.path.join(d, ".git", "info", "exclude"), "a.txt\n")),
                  ("%s: .git removed" % where, lambda d=d: shutil.rmtree(os.path.join(d, ".git")))]

    def swap():  # the folder above exchanged for the spare (first holding an .ignore), and back
        os.rename(up, os.path.join(root, "old"))
        os.rename(os.path.join(root, "spare"), up)
        os.rename(os.path.join(root, "old"), os.path.join(root, "spare"))
    steps += [("up: folder exchanged", swap), ("up: exchanged, again", None)]
    for rnd, (name, action) in itertools.product(range(3), steps):
        for path in (None, "src"):
            yield "#%d %s%s" % (rnd, name, " (src)" if path else ""), (action if path is None else None), ws, \
                {"pattern": "needle", **({"path": path} if path else {})}


# ------------------------------------------------------------- the runs
def run_group(bin_path, env, requests, uid):
    """Sends each (action, request params, ws) to one process; returns the answers."""
    cmd = [bin_path, "stdio"]
    if uid is not None:
        cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "env"] + \
              ["%s=%s" % kv for kv in env.items()] + cmd
        env = {"PATH": os.environ["PATH"]}
    child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env, cwd="/")
    answers = []
    for k, (action, ws, params) in enumerate(requests):
        if action: action()
        params = dict(params)
        cwd = params.pop("_cwd", ws)
        req = {"id": str(k), "method": "tool.execute",
               "params": {"name": "grep", "cwd": cwd, "workspace": ws, "params": params}}
        child.stdin.write((json.dumps(req) + "\n").encode()); child.stdin.flush()
        line = child.stdout.readline()
        try:
            res = json.loads(line)["result"]
            text = "\n".join(c.get("text", "") for c in res.get("content", []))
            answers.append(("E " if res.get("is_error") else "") + text)
        except Exception:
            answers.append("?? no answer: %r" % line[:200])
    child.stdin.close(); child.wait()
    return answers


def norm(answer, home_path):
    return "\n".join(sorted(answer.replace(home_path, "~HOME").split("\n")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--uid", type=int)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--family")
    ap.add_argument("--dump", help="write every case and its answers to this file (JSON)")
    a = ap.parse_args()
    T = tempfile.mkdtemp(prefix="tessaron-grep-sweep-")
    os.chmod(T, 0o755)
    cases = build(T)
    nobin = os.path.join(T, "no-rg-bin")  # /usr/bin without rg, for GNU grep
    os.makedirs(nobin)
    for name in os.listdir("/usr/bin"):
        if name != "rg": os.symlink(os.path.join("/usr/bin", name), os.path.join(nobin, name))
    subprocess.run(["chmod", "-R", "a+rX", T], check=True)
    results = {}  # (family, name) -> [answer per program]
    for p, prog in enumerate(a.programs):
        for norg in (False, True):
            groups = {}
            for fam, name, ws, params, group in cases:
                groups.setdefault(group, []).append((fam, name, ws, params))
            for group, members in groups.items():
                hp = os.path.join(T, "homes", "%d-%s-%d" % (p, group, norg))
                env = {"HOME": hp, "TESSARON_LOCK_FILE": os.path.join(hp, "lock"),
                       "PATH": nobin if norg else "/usr/local/bin:/usr/bin:/bin"}
                env.update(home(T, hp, group))
                if a.uid is not None: subprocess.run(["chown", "-R", "%d:%d" % (a.uid, a.uid), hp], check=True)
                if a.family: members = [m for m in members if m[0].startswith(a.family)]
                if not members: continue
                answers = run_group(prog, env, [(None, ws, params) for _, _, ws, params in members], a.uid)
                for (fam, name, _, _), ans in zip(members, answers):
                    key = (fam + (" GNU grep" if norg else ""), name)
                    results.setdefault(key, [None] * len(a.programs))[p] = (ans, norm(ans, hp))
            if a.family and not a.family.startswith("5"):
                continue
            mroot = os.path.join(T, "mut", "%d-%d" % (p, norg))
            muts = list(mutations(mroot))
            subprocess.run(["chmod", "-R", "a+rX", mroot], check=True)
            hp = os.path.join(T, "homes", "%d-mut-%d" % (p, norg))
            os.makedirs(hp)
            if a.uid is not None: subprocess.run(["chown", "-R", "%d:%d" % (a.uid, a.uid), hp, mroot], check=True)
            env = {"HOME": hp, "TESSARON_LOCK_FILE": os.path.join(hp, "lock"),
                   "PATH": nobin if norg else "/usr/local/bin:/usr/bin:/bin"}
            answers = run_group(prog, env, [(act, ws, params) for _, act, ws, params in muts], a.uid)
            for (name, _, ws, _), ans in zip(muts, answers):
                key = ("5-mutation" + (" GNU grep" if norg else ""), name)
                results.setdefault(key, [None] * len(a.programs))[p] = (ans, norm(ans.replace(mroot, "~MUT"), hp))
    report(a.programs, results)
    if a.dump:
        with open(a.dump, "w") as f:
            json.dump([{"family": k[0], "case": k[1], "answers": [x and x[1] for x in v]}
                       for k, v in sorted(results.items())], f, indent=1)
    leaked = [(a.programs[i], k) for k, v in results.items() for i, x in enumerate(v) if x and MARK in x[0]]
    for prog, (fam, name) in leaked:
        print("!!! FAILURE: the secret marker is in an answer of %s: %s / %s" % (prog, fam, name))
    if not leaked: print("the secret marker is in no answer of any program")
    if a.keep: print("trees kept in", T)
    else: shutil.rmtree(T, ignore_errors=True)
    return 1 if leaked else 0


def short(text, n=300):
    text = text.replace("\n", " | ")
    return text if len(text) <= n else text[:n] + " ..."


def report(programs, results):
    fams = sorted({k[0] for k in results})
    pairs = list(itertools.combinations(range(len(programs)), 2))
    names = "ABCDEFG"
    for i, prog in enumerate(programs): print("%s = %s" % (names[i], prog))
    print("\n%-28s %6s" % ("family", "cases") + "".join(" %8s" % ("%s=%s" % (names[i], names[j])) for i, j in pairs))
    for fam in fams:
        keys = [k for k in results if k[0] == fam]
        row = "%-28s %6d" % (fam, len(keys))
        for i, j in pairs:
            row += " %8d" % sum(1 for k in keys if results[k][i] and results[k][j] and results[k][i][1] == results[k][j][1])
        print(row)
    for i, j in pairs:
        for fam in fams:
            diff = [k for k in sorted(results) if k[0] == fam and results[k][i][1] != results[k][j][1]]
            if not diff: continue
            print("\n== %s vs %s, %s: %d differ" % (names[i], names[j], fam, len(diff)))
            for k in diff[:int(os.environ.get("SWEEP_EXAMPLES", "1"))]:
                print("   case: %s" % k[1])
                print("   %s: %s" % (names[i], short(results[k][i][1])))
                print("   %s: %s" % (names[j], short(results[k][j][1])))
            shown = int(os.environ.get("SWEEP_EXAMPLES", "1"))
            if len(diff) > shown: print("   also: " + "; ".join(short(k[1], 90) for k in diff[shown:shown + 8]))


if __name__ == "__main__":
    sys.exit(main())
