"""Fails when the window program exports a function that carries UBSan's vptr check.

JavaScriptCore is built without type information, and its calls of inline library code (a shared pointer's
release, say) bind to the program's exported copies of that code: a copy with the vptr check would judge
JavaScriptCore's objects and stop the program. The sanitizers' runtime, which the program exports as well (its
allocator and its handlers), is not such code: its handlers of the check are named for the runtime and left out.
Usage: check_exports.py NM OBJDUMP PROGRAM
"""

import re
import subprocess
import sys

RUNTIME_PREFIXES = ("__ubsan_", "__asan_", "__sanitizer_", "__lsan_")

nm, objdump, program = sys.argv[1:4]
exported = set()
for line in subprocess.run([nm, "-D", "--defined-only", program], check=True, capture_output=True,
                           text=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "TtWw" and not parts[2].startswith(RUNTIME_PREFIXES):
        exported.add(parts[2])

checked = set()
current = None
header = re.compile(r"^[0-9a-f]+ <(.+)>:$")
for line in subprocess.run([objdump, "-d", "--no-show-raw-insn", program], check=True, capture_output=True,
                           text=True).stdout.splitlines():
    match = header.match(line)
    if match:
        current = match.group(1) if match.group(1) in exported else None
    elif current and "__ubsan_handle_dynamic_type_cache_miss" in line:
        checked.add(current)

if checked:
    names = subprocess.run(["c++filt"], input="\n".join(sorted(checked)), capture_output=True, text=True).stdout
    print(f"{program} exports {len(checked)} functions with the vptr check, for example:")
    print("\n".join(names.splitlines()[:5]))
    sys.exit(1)
print(f"{program}: none of its {len(exported)} exported functions carries the vptr check")
