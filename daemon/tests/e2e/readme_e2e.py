"""The README's examples, run against the real daemon as a newcomer would run them: every shell block of the
sections "Running the daemon", "First steps on each port" and "Your own configuration" that is followed by a block
of output prints that output (runs of whitespace compared as one space, blank lines left out). The first two sections run in order on one
daemon started on an empty data root; the configuration's section writes its YAML block to the file its
`scripts/run` line names and starts a daemon of its own with those arguments.
Usage: readme_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, check, needs_root  # noqa: E402

README = "README.md"
SESSION, PORTS, CONFIG = "Running the daemon", "First steps on each port", "Your own configuration"
# Every port an example talks to: a daemon is ready for the examples once each accepts a connection.
SERVED = (3020, 3030, 3010, 5180, 3050, 5181, 3000)


def fenced(text):
    """The fenced blocks of a Markdown text: (section, language, body, first line, last line) each, where the
    section is the nearest heading of level 2 or 3."""
    out, section, lines, i = [], "", text.split("\n"), 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if lines[i].startswith("## ") or lines[i].startswith("### "):
            section = lines[i].lstrip("#").strip()
        elif m:
            j = i + 1
            while lines[j].rstrip() != "```":
                j += 1
            out.append((section, m.group(1), "\n".join(lines[i + 1:j]) + "\n", i, j))
            i = j
        i += 1
    return out, lines


def examples(section):
    """What the README shows under headings that begin with `section`: ("sh", command, output) for a shell block
    followed by nothing but blank lines and a block of output, ("yaml", body, None) and ("run", command, None) for
    a YAML block and a shell block without output."""
    blocks, lines = fenced(open(README).read())
    out, skip = [], set()
    for k, (sec, lang, body, first, last) in enumerate(blocks):
        if not sec.startswith(section) or k in skip:
            continue
        after = blocks[k + 1] if k + 1 < len(blocks) else None
        if lang == "sh" and after and after[1] == "" and not "".join(lines[last + 1:after[3]]).strip():
            out.append(("sh", body, after[2]))
            skip.add(k + 1)
        elif lang in ("sh", "yaml"):
            out.append(("run" if lang == "sh" else "yaml", body, None))
    return out


def same(got, want):
    """Equal but for whitespace: runs of it count as one space, blank lines as none."""
    norm = lambda t: [" ".join(l.split()) for l in t.split("\n") if l.strip()]  # noqa: E731
    return norm(got) == norm(want)


def start(root, args):
    os.makedirs(root)
    d = Daemon(root, args)
    e2e.wait_served(d)
    for port in SERVED:
        check(e2e.eventually(lambda: connects(port)), f"port {port} not served:\n{d.output()}")
    # What a newcomer sees before typing: the arm powered, its joints not yet enabled.
    state = lambda: e2e.call(3020, "get_robot_state").get("result", {}).get("state")  # noqa: E731
    check(e2e.eventually(lambda: state() == "ROBOT_ON"), f"the arm is {state()}, not ROBOT_ON")
    return d


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def run(command, tmp):
    """Runs a shell block as a newcomer's shell would: Debian's programs first on PATH, from the checkout's root;
    what it writes goes under the case's temporary directory."""
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""), TMPDIR=tmp)
    p = subprocess.run(["bash", "-euo", "pipefail", "-c", command], env=env, capture_output=True, text=True,
                       timeout=4 * e2e.NEVER)
    check(p.returncode == 0, f"{command}\nended with {p.returncode}:\n{p.stdout}{p.stderr}")
    return p.stdout


def lua_programs(command):
    """How many Lua programs an example sends: one per connection it opens to a Lua port."""
    return len(re.findall(r'create_connection\(\("127\.0\.0\.1", (?:3010|5180)\)\)', command))


def check_examples(d, found, tmp, what):
    shown = [e for e in found if e[0] == "sh"]
    check(shown, f"no example with its output under {what!r}")
    sent = 0  # the Lua programs the examples so far sent
    for _, command, want in shown:
        # A program's end stops the arm's motion, and a move sent while that stop is under way is refused ("a
        # stop is under way"), which a newcomer typing the next example seconds later never meets: each example
        # starts once the daemon has ended the programs sent before it.
        ended = lambda: d.output().count("velmar::cmd::task - program_end(") >= sent  # noqa: E731
        check(e2e.eventually(ended), f"{sent} Lua programs sent, fewer ended:\n{d.output()[-3000:]}")
        got = run(command, tmp)
        sent += lua_programs(command)
        check(same(got, want), f"{command}\nprinted:\n{got}\nthe README shows:\n{want}")
    return len(shown)


def case_readme(root):
    needs_root()
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp)
    d = start(os.path.join(root, "session"), ["-s"])
    try:
        n = check_examples(d, examples(SESSION), tmp, SESSION)
        n += check_examples(d, examples(PORTS), tmp, PORTS)
    finally:
        d.kill()
    config = examples(CONFIG)
    yaml = [body for kind, body, _ in config if kind == "yaml"]
    runs = [body.split() for kind, body, _ in config if kind == "run"]
    check(len(yaml) == 1 and len(runs) == 1 and runs[0][0] == "scripts/run",
          f"the configuration's section shows no YAML file and scripts/run line: {config}")
    # scripts/run starts the daemon with -s and the arguments given; a file it names holds the YAML block.
    args = ["-s"]
    for arg in runs[0][1:]:
        if arg.endswith((".yml", ".yaml")):
            path = os.path.join(tmp, arg)
            with open(path, "w") as f:
                f.write(yaml[0])
            arg = path
        args.append(arg)
    d = start(os.path.join(root, "config"), args)
    try:
        n += check_examples(d, config, tmp, CONFIG)
    finally:
        d.kill()
    print(f"{n} examples of the README printed what it shows")


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-readme-"))
