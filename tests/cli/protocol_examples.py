"""Replays the example exchanges of docs/protocol.md (and of the README)
against the built program, so the documents cannot drift from what
`tessaron stdio` does.

    python3 protocol_examples.py list GUIDE
    python3 protocol_examples.py run BINARY GUIDE NAME WORKDIR
    python3 protocol_examples.py contents GUIDE

"contents" checks the guide's table of contents: it lists every heading
below the title, in order and at its level, and every "(#anchor)" link of
the guide names a heading.

An example is a fenced block opened by "```jsonl example=NAME". Its lines
are "> " and a request line the host sends, or "< " and a line the host
receives; blank lines are skipped, anything else is an error. Sent lines
go out one after the other up to the next received line; then every
received line up to the next sent line (a group) must arrive, and nothing
else. Within a group the lines of one "id" arrive in the order shown;
lines of different ids, and the "tool.execute", "tool.cancel" and hook
lines of a chat, which bypass its event stream, may arrive in any order.
At the end the input is closed: no further line may come, and the status
must be 0.

Objects are compared with their keys in the order shown. "<name>" inside a
string stands for a value that varies from run to run: it binds on first
use and must be equal on every later use, sent lines included. Names
beginning "uuid" match a lower-case version 4 UUID, names beginning "time"
an RFC 3339 UTC time ("Z" or "+00:00"), any other name any text on one
line. "<workspace>" (WORKDIR/workspace, holding notes.txt) and "<model-url>"
(the TESSARON_MODEL_URL environment variable) are bound from the start.
"""

import asyncio
import json
import os
import re
import sys

import stdio_client

OPENING = re.compile(r"^```jsonl\s+example=([A-Za-z0-9_.-]+)\s*$")
PLACEHOLDER = re.compile(r"<([a-z][a-z0-9-]*)>")
PATTERNS = {
    "uuid": r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
    "time": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|\+00:00)",
}
# Lines a chat writes directly, beside its event stream.
DIRECT_EVENTS = ("tool.execute", "tool.cancel", "hook.started", "hook.completed")
NOTES = "first line\nsecond line\n"
TIMEOUT = 120


class GuideError(Exception):
    pass


def read_examples(guide):
    """{name: [("send"|"receive", json text, line number)]}, in file order."""
    examples = {}
    current = None
    with open(guide, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if current is None:
                opening = OPENING.match(line)
                if opening:
                    name = opening.group(1)
                    if name in examples:
                        raise GuideError("line %d: example %s twice" % (number, name))
                    current = examples[name] = []
                continue
            if line.startswith("```"):
                current = None
            elif line.startswith("> "):
                current.append(("send", line[2:], number))
            elif line.startswith("< "):
                current.append(("receive", line[2:], number))
            elif line.strip():
                raise GuideError("line %d: neither '> ' nor '< ': %r" % (number, line))
    if current is not None:
        raise GuideError("an example block is not closed")
    for name, steps in examples.items():
        if not steps or steps[0][0] != "send":
            raise GuideError("example %s must begin with a sent line" % name)
    return examples


def parse(text, number):
    try:
        return json.loads(text)
    except ValueError as e:
        raise GuideError("line %d: not JSON: %s" % (number, e))


def substitute(value, bound, number):
    """A sent value with every placeholder replaced by its bound text."""
    if isinstance(value, dict):
        return {k: substitute(v, bound, number) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, bound, number) for v in value]
    if isinstance(value, str):
        def replace(m):
            if m.group(1) not in bound:
                raise GuideError("line %d: <%s> is sent before it is known" % (number, m.group(1)))
            return bound[m.group(1)]
        return PLACEHOLDER.sub(replace, value)
    return value


def match_string(expected, actual, bound):
    """The new bindings when `actual` matches `expected`, else None."""
    pattern = ""
    last = 0
    seen = set()
    for m in PLACEHOLDER.finditer(expected):
        pattern += re.escape(expected[last:m.start()])
        name = m.group(1)
        group = name.replace("-", "_")
        if name in bound:
            pattern += re.escape(bound[name])
        elif name in seen:
            pattern += "(?P=%s)" % group
        else:
            kind = next((p for k, p in PATTERNS.items() if name.startswith(k)), r"[^\n]+?")
            pattern += "(?P<%s>%s)" % (group, kind)
            seen.add(name)
        last = m.end()
    pattern += re.escape(expected[last:])
    found = re.fullmatch(pattern, actual)
    if not found:
        return None
    return {name: found.group(name.replace("-", "_")) for name in seen}


def match(expected, actual, bound):
    """The bindings of a whole value (keys in the same order), else None."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict) or list(expected) != list(actual):
            return None
        new = {}
        for key in expected:
            got = match(expected[key], actual[key], {**bound, **new})
            if got is None:
                return None
            new.update(got)
        return new
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(expected) != len(actual):
            return None
        new = {}
        for e, a in zip(expected, actual):
            got = match(e, a, {**bound, **new})
            if got is None:
                return None
            new.update(got)
        return new
    if isinstance(expected, str):
        return match_string(expected, actual, bound) if isinstance(actual, str) else None
    same = type(expected) is type(actual) and expected == actual
    return {} if same else None


def stream_of(value):
    """Lines of one stream keep their order: by id, with a chat's direct lines apart."""
    key = json.dumps(value.get("id"))
    if value.get("event") in DIRECT_EVENTS:
        key += " direct"
    return key


async def receive_group(client, group, bound):
    queues = {}
    for value, number in group:
        queues.setdefault(stream_of(value), []).append((value, number))
    while any(queues.values()):
        try:
            actual = await client.next(TIMEOUT)
        except asyncio.TimeoutError:
            actual = None
        if actual is None:
            waiting = [q[0][1] for q in queues.values() if q]
            raise GuideError("no further line; still expected the lines at %s" % waiting)
        for queue in queues.values():
            if not queue:
                continue
            expected, number = queue[0]
            new = match(expected, actual, bound)
            if new is not None:
                bound.update(new)
                queue.pop(0)
                break
        else:
            heads = "\n".join("  line %d: %s" % (q[0][1], json.dumps(q[0][0]))
                              for q in queues.values() if q)
            raise GuideError("unexpected line:\n  %s\nexpected one of:\n%s"
                             % (json.dumps(actual, ensure_ascii=False), heads))


async def replay(binary, steps, workdir):
    workspace = os.path.join(workdir, "workspace")
    os.makedirs(workspace, exist_ok=True)
    os.makedirs(os.path.join(workdir, "home"), exist_ok=True)
    with open(os.path.join(workspace, "notes.txt"), "w") as f:
        f.write(NOTES)
    bound = {"workspace": workspace, "model-url": os.environ.get("TESSARON_MODEL_URL", "")}
    client = stdio_client.Client(binary, workdir, answer_permissions=False)
    await client.start()
    i = 0
    while i < len(steps):
        kind, text, number = steps[i]
        if kind == "send":
            client.send(substitute(parse(text, number), bound, number))
            i += 1
            continue
        group = []
        while i < len(steps) and steps[i][0] == "receive":
            group.append((parse(steps[i][1], steps[i][2]), steps[i][2]))
            i += 1
        await receive_group(client, group, bound)
    rest, status = await client.finish(TIMEOUT)
    if rest:
        raise GuideError("lines after the last expected one: %s"
                         % [json.dumps(v, ensure_ascii=False) for v in rest])
    if status != 0:
        raise GuideError("exit status %r" % status)


def anchor(title):
    """The anchor a Markdown renderer gives a heading: lower case, no
    punctuation but "-" and "_", a "-" for each space."""
    title = re.sub(r"[^\w\- ]", "", title.strip().lower())
    return title.replace(" ", "-")


def check_contents(guide):
    """The faults of GUIDE's "## Contents" and of its links, one a line."""
    headings = []  # (level, title, anchor)
    contents = []  # (level, title, anchor)
    links = []  # (line number, anchor)
    seen = {}
    fenced = False
    section = None
    with open(guide, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("```"):
                fenced = not fenced
                continue
            if fenced:
                continue
            heading = re.match(r"^(#{2,6}) (.*)$", line)
            if heading:
                section = heading.group(2)
                if section == "Contents":
                    continue
                name = anchor(section)
                if name in seen:
                    seen[name] += 1
                    name = "%s-%d" % (name, seen[name])
                else:
                    seen[name] = 0
                headings.append((len(heading.group(1)), section, name))
                continue
            entry = re.match(r"^( *)- \[(.*)\]\(#([^)]*)\)$", line)
            if section == "Contents" and entry:
                contents.append((2 + len(entry.group(1)) // 2, entry.group(2), entry.group(3)))
                continue
            for target in re.findall(r"\]\(#([^)]*)\)", line):
                links.append((number, target))
    faults = []
    if contents != headings:
        listed = set(contents)
        for heading in headings:
            if heading not in listed:
                faults.append("contents: no entry %r for %s %s" % (heading[2], "#" * heading[0], heading[1]))
        present = set(headings)
        for entry in contents:
            if entry not in present:
                faults.append("contents: entry %r names no heading" % (entry[2],))
        if not faults:
            faults.append("contents: the entries are not in the order of the headings")
    names = {name for _, _, name in headings}
    for number, target in links:
        if target not in names:
            faults.append("line %d: link to #%s, which no heading has" % (number, target))
    return faults


def main():
    try:
        if sys.argv[1] == "contents":
            faults = check_contents(sys.argv[2])
            for fault in faults:
                print("FAILED:", fault)
            return 1 if faults else 0
        if sys.argv[1] == "list":
            for name in read_examples(sys.argv[2]):
                print(name)
            return 0
        binary, guide, name, workdir = sys.argv[2:6]
        examples = read_examples(guide)
        if name not in examples:
            raise GuideError("no example %s" % name)
        asyncio.run(replay(binary, examples[name], workdir))
    except GuideError as e:
        print("FAILED:", e)
        return 1
    for failure in stdio_client.FAILURES:
        print("FAILED:", failure)
    return 1 if stdio_client.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
