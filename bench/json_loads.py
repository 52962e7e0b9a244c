"""Times the standard library's json.loads over every line of a log (the record after the first
'{'), the same work as the bare parse in bridge_log_bench. Prints one JSON object."""
import json
import sys
import time

path = sys.argv[1]
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
with open(path, "rb") as handle:
    raw_lines = handle.read().decode("utf-8").splitlines()
records = [line[line.index("{"):] for line in raw_lines if "{" in line]
best = None
for _ in range(repeats):
    start = time.perf_counter()
    for record in records:
        json.loads(record)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(json.dumps({"json_loads_ms": best * 1000.0, "lines": len(records)}))
