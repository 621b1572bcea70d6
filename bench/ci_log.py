#!/usr/bin/env python3
# A CI log of about 60 KiB as a Markdown message, the way a failing build
# reports: a heading, a table of jobs, links, lists of failed tests, and
# the log's tail in fenced code blocks with the compiler's words in it.
import random

random.seed(17)
out = ["# Build 4711 failed on `main`", "",
       "| Job | Status | Duration | Log |", "| --- | :---: | ---: | --- |"]
for j in range(40):
    status = random.choice(["ok", "**failed**", "~~skipped~~"])
    out.append(f"| build-{j} | {status} | {random.randint(1, 59)}m {random.randint(0, 59)}s | "
               f"[log](https://ci.example.com/builds/4711/jobs/{j}) |")
out += ["", "See https://ci.example.com/builds/4711 for the whole run.", ""]
size = 0
step = 0
while size < 60 * 1024:
    step += 1
    out += [f"## Step {step}: `make -j4 test`", "", "Failed tests:", ""]
    for t in range(random.randint(2, 6)):
        out.append(f"- `tests/unit_{step}_{t}` in *{random.choice(['parser', 'client', 'store'])}* "
                   f"&mdash; see www.ci.example.com/t/{step}/{t}")
    out += ["", "```text"]
    for line in range(random.randint(10, 30)):
        out.append(f"[{step:02}:{line:02}] src/module_{line}.cpp:{random.randint(1, 999)}:"
                   f"{random.randint(1, 80)}: warning: unused variable 'x_{line}' [-Wunused-variable] "
                   f"& <T> {'*' * (line % 3)}")
    out += ["```", "", f"> Step {step} took {random.randint(1, 300)} s; "
            f"__cache__ was {random.choice(['cold', 'warm'])}.", ""]
    size = sum(len(l) + 1 for l in out)
print("\n".join(out))
