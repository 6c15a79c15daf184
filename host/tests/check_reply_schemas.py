#!/usr/bin/env python3
"""Checks every successful reply an outside test saw against the result
schema the host's own operation catalogue gives for its method.

usage: check_reply_schemas.py CATALOGUE_DUMP TRANSCRIPT...

A transcript holds the lines a test sent, each as "> REQUEST", and the lines
host-client printed, "reply REPLY" among them; "--- " starts the transcript
of another connection, whose ids are its own. CATALOGUE_DUMP is the
catalogue-dump tool, run to read the catalogue.
"""
import json
import subprocess
import sys

import jsonschema


def main():
    dump, transcripts = sys.argv[1], sys.argv[2:]
    rows = json.loads(subprocess.run([dump], check=True, capture_output=True, text=True).stdout)
    schemas = {row["hostMethod"]: row["resultSchema"] for row in rows if row["hostMethod"]}
    failures = []
    checked = set()
    for path in transcripts:
        methods = {}
        with open(path, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                line = line.rstrip("\n")
                if line.startswith("--- "):
                    methods = {}
                elif line.startswith("> {"):
                    try:
                        request = json.loads(line[2:])
                    except ValueError:
                        continue
                    if isinstance(request, dict) and "id" in request:
                        methods[json.dumps(request["id"])] = request.get("method")
                elif line.startswith("reply {"):
                    reply = json.loads(line[len("reply "):])
                    if "result" not in reply:
                        continue
                    method = methods.get(json.dumps(reply.get("id")))
                    if method is None:
                        failures.append(f"{path}: a result for id {reply.get('id')}, which no request had")
                        continue
                    if method not in schemas:
                        failures.append(f"{path}: {method} answered, but the catalogue lists no such host method")
                        continue
                    checked.add(method)
                    try:
                        jsonschema.Draft7Validator(schemas[method]).validate(reply["result"])
                    except jsonschema.ValidationError as error:
                        where = "/".join(str(part) for part in error.absolute_path) or "the result"
                        failures.append(f"{path}: {method} (id {reply['id']}): {where}: {error.message}")
    for failure in failures:
        print("FAIL: " + failure)
    print(f"reply schemas: {len(checked)} methods checked ({', '.join(sorted(checked))}), {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
