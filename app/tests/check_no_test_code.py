"""Fails when the shipped program holds code of the tests: a function or variable of the project's own namespace
whose name has the word "test" in it (test_desktop_main, set_test_download_host, UpdaterTestSettings, ...).

The test program's entry and the values it puts in the program's context from its flags are compiled into
castwell-test only; the shipped program reaches the network with its compiled-in settings alone. Usage:
check_no_test_code.py NM PROGRAM
"""

import re
import subprocess
import sys

nm, program = sys.argv[1:3]
# "test" as a word of a name: test_x, x_test, x_test_y, XTestY; not "latest" or "interrupted".
test_word = re.compile(r"(?<![A-Za-z])test_|_test(?![a-z])|Test(?=[A-Z_]|\b)")
own = []
for line in subprocess.run([nm, "-C", program], check=True, capture_output=True, text=True).stdout.splitlines():
    name = line.split(" ", 2)[-1]
    if "castwell::" in name:
        own.append(name)

if not own:
    print(f"{program} lists no symbol of the castwell namespace: nothing to check (is it stripped?)")
    sys.exit(1)
found = sorted({name for name in own if test_word.search(name)})
if found:
    print(f"{program} holds {len(found)} symbols named for tests, for example:")
    print("\n".join(found[:10]))
    sys.exit(1)
print(f"{program}: none of its {len(own)} symbols of the castwell namespace is named for tests")
