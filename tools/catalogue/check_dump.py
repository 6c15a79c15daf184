#!/usr/bin/env python3
"""Checks the catalogue dump with an outside JSON Schema validator.

Usage: check_dump.py CATALOGUE_DUMP_EXECUTABLE
Every parameter and result schema must be a valid schema, and every example's
params and result must pass them. Exits 77 (skipped) when the validator is
not installed.
"""
import json
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed; skipping", file=sys.stderr)
    sys.exit(77)

dump = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout
rows = json.loads(dump)
assert len(rows) == 99, len(rows)
validator_class = jsonschema.Draft7Validator
failures = []
for row in rows:
    broken = len(failures)
    for key in ("paramsSchema", "resultSchema"):
        try:
            validator_class.check_schema(row[key])
        except jsonschema.SchemaError as error:
            failures.append(f"{row['name']} {key}: {error.message}")
    if len(failures) != broken:
        continue
    example = row["example"]
    for part, key in (("params", "paramsSchema"), ("result", "resultSchema")):
        for error in validator_class(row[key]).iter_errors(example[part]):
            failures.append(f"{row['name']} example {part}: {error.message}")
for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
