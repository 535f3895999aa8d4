#!/usr/bin/env python3
"""Names the project libraries a fuzz target's inputs reach and that its coverage leaves out.

    fuzz_reach.py BUILD TARGET COVERAGE_REPORT

COVERAGE_REPORT is what the target printed with -print_coverage=1 after a run over its corpus;
BUILD/fuzz/TARGET.cover lists the libraries its coverage goes into (its DEPS and COVER list, and
"*" when it has no COVER list, so that all it links has coverage). A library counts as reached
when a function defined in one of its sources ran. Prints the libraries missing from the list,
one per line: exits 1 when there are any, 3 when the target has no COVER list yet (what is
printed is then what its list should hold), 0 otherwise.
"""
import json
import os
import re
import sys


def library_of_sources(build):
    libs = {}
    for entry in json.load(open(os.path.join(build, 'compile_commands.json'))):
        out = entry.get('output') or entry['command'].split(' -o ', 1)[1].split()[0]
        if '/CMakeFiles/' not in out:
            continue
        lib = out.split('/CMakeFiles/', 1)[1].split('.dir', 1)[0]
        source = entry['file']
        if '/Unity/' in source:
            with open(source) as batch:
                for included in re.findall(r'#include "([^"]+)"', batch.read()):
                    libs[os.path.realpath(included)] = lib
        else:
            libs[os.path.realpath(source)] = lib
    return libs


def main():
    build, target, report = sys.argv[1:4]
    with open(os.path.join(build, 'fuzz', target + '.cover')) as f:
        listed = set(f.read().split())
    libs = library_of_sources(build)
    reached = set()
    with open(report, errors='replace') as f:
        for line in f:
            if not line.startswith('COVERED_FUNC'):
                continue
            m = re.search(r' (/\S+):\d+$', line.rstrip())
            if m:
                lib = libs.get(os.path.realpath(m.group(1)))
                if lib and lib.startswith('zc_'):
                    reached.add(lib)
    missing = sorted(reached - listed)
    for lib in missing:
        print(lib)
    if '*' in listed:
        return 3
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
