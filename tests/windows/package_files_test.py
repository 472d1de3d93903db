#!/usr/bin/env python3
"""The files that go into the Windows ZIP, as the build made them, and the Scoop manifest.

    package_files_test.py <folder of the ZIP's texts> <brevonta.json> <version>

The task is parsed here rather than imported: wine's schtasks /create /xml returns 1 for
any task file, and wine keeps no Task Scheduler that could run one.
"""
import json
import re
import sys
import xml.etree.ElementTree as ElementTree

folder, manifest_path, version = sys.argv[1:4]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def read(name):
    with open(f"{folder}/{name}", "rb") as f:
        return f.read()


# Every text has CR LF line ends, and no line end without its CR.
for name in ("brevonta.txt", "README.md", "LICENSE.txt", "brevonta-task.xml"):
    data = read(name)
    check(data.endswith(b"\r\n"), f"{name} does not end with CR LF")
    check(re.search(rb"(?<!\r)\n", data) is None, f"{name} has a line feed without CR")
    check(b"\r\r" not in data, f"{name} has a doubled CR")

# The Windows manual speaks of Windows, and never of systemd or cron.
manual = read("brevonta.txt").decode("utf-8")
for word in ("systemd", "systemctl", "journalctl", "crontab", "umask"):
    check(word not in manual, f"brevonta.txt speaks of {word}")
for subject in ("CON", "Task Scheduler", "Application log", "Last Result", "elevated",
                "--version", "schtasks /create /xml", "267011", "-1073741510"):
    check(subject in manual, f"brevonta.txt says nothing of {subject}")

# The task: well-formed, of schema 1.2 or later, and with each setting of the nightly run.
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
task = ElementTree.fromstring(read("brevonta-task.xml"))
check(task.tag == "{%s}Task" % ns["t"], f"the root is {task.tag}, not a Task")
check(tuple(int(n) for n in task.get("version", "0").split(".")) >= (1, 2),
      "the task's schema is older than 1.2")


def text(path):
    found = task.find(path, ns)
    return None if found is None else (found.text or "").strip()


start = text("t:Triggers/t:CalendarTrigger/t:StartBoundary") or ""
check(re.fullmatch(r"\d{4}-\d\d-\d\dT00:05:00", start) is not None,
      f"the task does not start at 00:05 local time: {start!r}")
check(text("t:Triggers/t:CalendarTrigger/t:ScheduleByDay/t:DaysInterval") == "1",
      "the task does not run every day")
check(text("t:Settings/t:StartWhenAvailable") == "true",
      "a night missed is not made up (StartWhenAvailable)")
check(text("t:Settings/t:ExecutionTimeLimit") == "PT10M", "the run is not limited to 10 minutes")
check(text("t:Settings/t:Enabled") == "true", "the task is not enabled")
check(text("t:Principals/t:Principal/t:LogonType") == "Password",
      "the task does not run whether the account is logged on or not")
check(text("t:Principals/t:Principal/t:RunLevel") == "LeastPrivilege", "the task is elevated")
principal = task.find("t:Principals/t:Principal", ns)
actions = task.find("t:Actions", ns)
check(principal is not None and actions is not None and
      actions.get("Context") == principal.get("id"), "the action does not run as the principal")
check((text("t:Actions/t:Exec/t:Command") or "").lower().endswith("\\brevonta.exe"),
      "the action does not run brevonta.exe")
arguments = text("t:Actions/t:Exec/t:Arguments") or ""
check(re.fullmatch(r'"[^"]+" "[^"]+"', arguments) is not None,
      f"the log and the bulletin are not two quoted arguments: {arguments!r}")
check(bool(text("t:Actions/t:Exec/t:WorkingDirectory")), "the working folder is not set")
check('"' not in (text("t:Actions/t:Exec/t:WorkingDirectory") or ""),
      "the working folder is quoted, which the Task Scheduler takes for an invalid folder")

# The program runs from where the board's account cannot change it: the task names it by
# its full path outside the board's folder, and no icacls line that the manuals give
# grants anything on the program's folder or one above it.
command = text("t:Actions/t:Exec/t:Command") or ""
program_folder = command.rsplit("\\", 1)[0].lower()
check(re.fullmatch(r"[A-Za-z]:\\.+", command) is not None,
      f"the task does not run the program by its full path: {command!r}")
board = (text("t:Actions/t:Exec/t:WorkingDirectory") or "").rstrip("\\").lower()
check(not (program_folder + "\\").startswith(board + "\\"),
      f"the task runs the program from the board's folder: {command!r}")
for name in ("brevonta.txt", "README.md"):
    for line in read(name).decode("utf-8").splitlines():
        found = re.search(r'icacls\s+(?:"([^"]+)"|(\S+))', line)
        if found:
            target = (found.group(1) or found.group(2)).rstrip("\\").lower()
            check(not (program_folder + "\\").startswith(target + "\\"),
                  f"{name} grants rights on the program's folder: {line.strip()}")
check("C:\\Program Files\\brevonta" in manual, "brevonta.txt does not install into Program Files")
# A file named con is reached by \\?\ on every Windows; .\con is the console on most.
check(".\\con" not in manual.replace("(.\\con is", ""), "brevonta.txt reaches a file named con as .\\con")
check("\\\\?\\" in manual, "brevonta.txt does not say how a file named con is reached")

# The Scoop manifest: JSON, this version, the ZIP by its name and the program at its top.
with open(manifest_path, encoding="utf-8") as f:
    manifest = json.load(f)
check(manifest.get("version") == version, f"the Scoop manifest is of version {manifest.get('version')}")
check(manifest.get("bin") == "brevonta.exe", "Scoop would not find brevonta.exe at the ZIP's top")
url = manifest.get("architecture", {}).get("64bit", {}).get("url", "")
check(url.endswith(f"/brevonta-{version}-win64.zip"), f"the Scoop manifest names {url}")

for failure in failures:
    print(f"FAILED: {failure}")
sys.exit(1 if failures else 0)
