#!/usr/bin/env python3
"""Seeds a board server with projects and members for the load benchmark.

usage: seed.py BASE_URL PROJECTS MEMBERS_PER_PROJECT OUT_FILE
Each member reports 20 paths, two of which the whole project shares. OUT_FILE gets one
line per member: token, then a tab, then the report body.
With BOARD_LINES=1 in the environment, each report also carries changed line ranges: ten
ranges in each of the two shared paths and in five of the member's own, so that the radar
compares and returns them.
"""
import json
import os
import sys
import urllib.request


def call(base, path, body, token=None):
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), headers=headers,
                                 method="POST")
    with urllib.request.urlopen(req) as res:
        return json.load(res)


def main():
    base, projects, members, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(out, "w") as f:
        for p in range(projects):
            repo = f"github.com/acme/project-{p}"
            owner = call(base, "/projects", {"repo": repo, "user": f"p{p}m0", "inviteeName": ""})
            tokens = [owner["token"]]
            for m in range(1, members):
                code = call(base, "/invites", {}, tokens[0])["code"]
                tokens.append(call(base, "/join", {"code": code, "user": f"p{p}m{m}"})["token"])
            for m, token in enumerate(tokens):
                files = ["src/shared/config.cpp", "README.md"] + [
                    f"src/module_{m}/file_{i}.cpp" for i in range(18)]
                body = {"branch": f"feature/m{m}", "files": files, "repo": repo,
                        "user": f"p{p}m{m}"}
                if os.environ.get("BOARD_LINES") == "1":
                    base_id = "78981922613b2afb6025042ff6bd878ac1994e85"
                    body["lines"] = {
                        path: {"base": base_id,
                               "ranges": [[10 * k + m + 1, 10 * k + m + 3] for k in range(10)]}
                        for path in files[:7]}
                call(base, "/report", body, token)
                f.write(token + "\t" + json.dumps(body, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
