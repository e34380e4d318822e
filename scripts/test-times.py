#!/usr/bin/env python3
"""Lists a CTest run's slowest tests with their time limits, and names every
test that took more than a fifth of its limit (too near it to be safe on a
slower or busier machine).
    scripts/test-times.py BUILD_DIR DEFAULT_LIMIT
reads BUILD_DIR/ctest-output.log, the output test.sh keeps of the run."""
import json
import os
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) .*?\s([\d.]+) sec\s*$")
SHOWN = 8


def limits(build_dir, default_limit):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir,
                             capture_output=True, text=True, check=True).stdout
    found = {}
    for test in json.loads(listing).get("tests", []):
        limit = default_limit
        for prop in test.get("properties", []):
            if prop.get("name") == "TIMEOUT":
                limit = float(prop["value"])
        found[test["name"]] = limit
    return found


def main():
    build_dir, default_limit = sys.argv[1], float(sys.argv[2])
    times = []
    with open(os.path.join(build_dir, "ctest-output.log"), errors="replace") as log:
        for line in log:
            match = RESULT.match(line)
            if match:
                times.append((float(match.group(2)), match.group(1)))
    if not times:
        print("  no test results in %s/ctest-output.log" % build_dir)
        return
    limit_of = limits(build_dir, default_limit)
    times.sort(reverse=True)
    for seconds, name in times[:SHOWN]:
        print("  %8.1f s of %5.0f s  %s" % (seconds, limit_of.get(name, default_limit), name))
    near = [(s, n) for s, n in times if s > limit_of.get(n, default_limit) / 5]
    for seconds, name in near:
        print("  NEAR ITS LIMIT: %s took %.1f s, more than a fifth of %.0f s"
              % (name, seconds, limit_of.get(name, default_limit)))


if __name__ == "__main__":
    main()
