#!/usr/bin/env python3
"""Fails when the files of a source folder include each other in a circle.

Usage: include_order.py [--root DIR] [--folders-only FOLDER...] [--] FOLDER...

For each FOLDER (a folder of the repository such as apb or platform, its subfolders
included) the quoted includes of its .h and .cpp files are read, and each is resolved
the way the build sees it: beside the including file first, else from the repository
root ("apb/Protocol.h"). Includes that resolve to a file of the same folder are the
edges of a graph whose nodes are the files without their extension, so X.h and X.cpp
are one node: a circle through a .cpp counts as much as one through headers, since it
is the same unit's dependency. Every circle is printed as the chain of files that
closes it, with the line that makes each step.

The folders themselves form a graph too (an include of "dbapi/..." from service/ is an
edge service -> dbapi); a circle among the FOLDERs given is reported the same way.
A folder named after --folders-only takes part in that graph only: its files are not
checked against each other (for a folder whose own circles are not gone yet).

Exit status: 0 when no circle was found, 1 when one was, 2 on a usage error.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def node_of(path):
    return os.path.splitext(path)[0]


def read_includes(root, folder):
    """[(file, line number, included path relative to root)] for the folder's files;
    a file that includes nothing of its folder appears as (file, 0, None)."""
    found = []
    base = os.path.join(root, folder)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCES):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            found.append((rel, 0, None))
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    beside = os.path.normpath(os.path.join(os.path.dirname(full), target))
                    if os.path.isfile(beside):
                        target = os.path.relpath(beside, root).replace(os.sep, "/")
                    elif not os.path.isfile(os.path.join(root, target)):
                        continue  # a system or generated header
                    found.append((rel, number, target))
    return found


def cycles(graph):
    """One circle per strongly connected component with more than one node (or a
    node that reaches itself), each as a list of nodes ending where it starts."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = [0]

    def connect(v):
        # Iterative Tarjan: folders can hold enough files to exceed the recursion limit.
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, edges = work[-1]
            advanced = False
            for w in edges:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                components.append(component)

    for v in sorted(graph):
        if v not in index:
            connect(v)

    found = []
    for component in components:
        members = set(component)
        start = min(component)
        if len(component) == 1 and start not in graph.get(start, ()):
            continue
        # A shortest way back to the start inside the component shows one circle.
        previous = {start: None}
        queue = [start]
        closing = None
        while queue and closing is None:
            nxt = []
            for v in queue:
                for w in sorted(graph.get(v, ())):
                    if w == start:
                        closing = v
                        break
                    if w in members and w not in previous:
                        previous[w] = v
                        nxt.append(w)
                if closing is not None:
                    break
            queue = nxt
        chain = [start]
        v = closing
        while v is not None and v != start:
            chain.append(v)
            v = previous[v]
        chain = [start] + list(reversed(chain[1:])) + [start]
        found.append((chain, sorted(members)))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--folders-only", nargs="*", default=[])
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    checked = [f.strip("/") for f in args.folders]
    layers = set(checked) | {f.strip("/") for f in args.folders_only}

    failed = False
    folder_graph = {}
    folder_edges = {}
    for folder in sorted(layers, key=lambda f: (f not in checked, checked.index(f) if f in checked else f)):
        if not os.path.isdir(os.path.join(root, folder)):
            print(f"include_order: no folder {folder} under {root}", file=sys.stderr)
            return 2
        graph = {}
        why = {}
        for source, number, target in read_includes(root, folder):
            graph.setdefault(node_of(source), set())
            if target is None:
                continue
            top = target.split("/", 1)[0]
            if top != folder:
                if top in layers:
                    folder_graph.setdefault(folder, set()).add(top)
                    folder_edges.setdefault((folder, top), f"{source}:{number} includes {target}")
                continue
            a, b = node_of(source), node_of(target)
            graph.setdefault(a, set())
            if a == b:
                continue  # X.cpp including X.h
            graph[a].add(b)
            why.setdefault((a, b), f"{source}:{number} includes {target}")
        files = len(graph)
        if folder not in checked:
            continue
        found = cycles(graph)
        if not found:
            print(f"{folder}: {files} units, no circle")
            continue
        failed = True
        for chain, members in found:
            print(f"{folder}: circle {' -> '.join(chain)}")
            for a, b in zip(chain, chain[1:]):
                print(f"    {why[(a, b)]}")
            if len(members) > len(chain) - 1:
                print(f"    (the circle's component holds {', '.join(members)})")

    for chain, _ in cycles(folder_graph):
        failed = True
        print(f"folders: circle {' -> '.join(chain)}")
        for a, b in zip(chain, chain[1:]):
            print(f"    {folder_edges[(a, b)]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
