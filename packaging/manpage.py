#!/usr/bin/env python3
"""Writes a man page from a template and the program's own -h output.

The OPTIONS section comes from the built program's usage text (the one source of the flags and
their help), the other sections from the template. Run at build time.

usage: manpage.py BINARY TEMPLATE OUTPUT VERSION
"""
import os
import re
import subprocess
import sys
import tempfile


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line for line in text.split("\n"))


def usage_of(binary):
    with tempfile.TemporaryDirectory() as home:
        # An empty home: defaults shown must not come from the builder's own configuration.
        env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C"}
        run = subprocess.run([binary, "-h"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
    text = run.stderr
    start = text.find("Usage of ")
    if run.returncode != 0 or start < 0:
        sys.exit(f"manpage.py: {binary} -h gave no usage (exit {run.returncode})")
    return text[start:].split("\n", 1)[1]


def options(usage):
    flags = []
    for line in usage.split("\n"):
        head = re.match(r"^  -(\S+)(?: (\S+))?(?:\t(.*))?$", line)
        if head:
            flags.append([head.group(1), head.group(2) or "", [head.group(3)] if head.group(3) else []])
        elif line.startswith("    \t") and flags:
            flags[-1][2].append(line[5:])
    if not flags:
        sys.exit("manpage.py: no flags found in the usage text")
    out = []
    for name, arg, help_lines in flags:
        out.append(".TP")
        out.append(f"\\fB\\-{roff(name)}\\fR" + (f" \\fI{roff(arg)}\\fR" if arg else ""))
        out.append(roff("\n".join(help_lines)) or "\\&")
    return "\n".join(out)


def main():
    binary, template, output, version = sys.argv[1:5]
    with open(template, encoding="utf-8") as f:
        page = f.read()
    page = page.replace("@VERSION@", version).replace("@OPTIONS@", options(usage_of(binary)))
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
