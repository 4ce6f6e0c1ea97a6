#!/usr/bin/env python3
"""Checks of the service's recovery in the Windows Installer package (scripts/test-windows).

  msi_recovery_check.py expected SOURCE          the sc.exe arguments -INSTALL's settings
                                                 come to (SOURCE: ServiceInstallerWin.cpp)
  msi_recovery_check.py tables MSI FOLDER ARGS   the package's rows: the custom action
                                                 runs FOLDER's sc.exe with ARGS, scheduled
                                                 between InstallServices and StartServices;
                                                 the failure-actions flag in MsiServiceConfig
  msi_recovery_check.py log LOG                  an msiexec log (/l*v): the custom action
                                                 ran after InstallServices and before
                                                 StartServices, and every run of it ended
                                                 with success
  msi_recovery_check.py trace TRACE ARGS         Wine's msi trace (WINEDEBUG=trace+msi):
                                                 the command line it ran, folder resolved

Each prints what it found; the exit status is 1 when something is not as expected.
"""
import re
import subprocess
import sys

SERVICE = "RUR_APB_Server"
ACTION = "ServiceRecovery"
# An executable with a working folder (34), deferred (1024), no impersonation (2048);
# its exit code checked (no 64).
ACTION_TYPE = 3106


def fail(message):
    print(message)
    sys.exit(1)


def expected(source):
    text = open(source, encoding="utf-8").read()
    delays = re.search(r"kRestartDelaysMs\[\]\s*=\s*\{([0-9,\s]+)\}", text)
    reset = re.search(r"kFailureResetSeconds\s*=\s*([0-9*\s]+);", text)
    if not delays or not reset:
        fail(f"no restart delays or reset period in {source}")
    seconds = 1
    for factor in reset.group(1).split("*"):
        seconds *= int(factor)
    actions = "/".join(f"restart/{int(d)}" for d in delays.group(1).split(","))
    print(f"reset= {seconds} actions= {actions}")


def table(msi, name):
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    # The first three lines are the column names, their types and the keys.
    return [line.split("\t") for line in out.stdout.replace("\r", "").splitlines()[3:]]


def tables(msi, folder, args):
    problems = []
    want = [ACTION, str(ACTION_TYPE), "INSTALLDIR", f'"[{folder}]sc.exe" failure {SERVICE} {args}', ""]
    rows = [r for r in table(msi, "CustomAction") if r[0] == ACTION]
    if rows != [want]:
        problems.append(f"custom action {rows}, not {want}")
    sequence = {r[0]: (r[1], int(r[2])) for r in table(msi, "InstallExecuteSequence")}
    order = ["InstallServices", "MsiConfigureServices", ACTION, "StartServices"]
    if not all(a in sequence for a in order):
        problems.append(f"not all of {order} in the sequence")
    elif [sequence[a][1] for a in order] != sorted(sequence[a][1] for a in order):
        problems.append(f"sequence {[(a, sequence[a][1]) for a in order]} out of order")
    elif sequence[ACTION][0] != "$Server=3":
        problems.append(f"the custom action's condition is {sequence[ACTION][0]!r}")
    # The old version goes before anything is installed (wixl's own sequencing moved
    # it to the end once a custom action was scheduled).
    early = ["InstallValidate", "RemoveExistingProducts", "InstallInitialize"]
    if not all(a in sequence for a in early) or [sequence[a][1] for a in early] != sorted(
            sequence[a][1] for a in early):
        problems.append("RemoveExistingProducts not between InstallValidate and InstallInitialize")
    flag = [SERVICE, "5", "4", "1", "Server"]  # install and reinstall; FAILURE_ACTIONS_FLAG; on
    config = [r[1:] for r in table(msi, "MsiServiceConfig")]
    if config != [flag]:
        problems.append(f"MsiServiceConfig {config}, not {[flag]}")
    if problems:
        fail("; ".join(problems))
    print(f"{msi}: {ACTION} ({ACTION_TYPE}) runs {want[3]}, flag in MsiServiceConfig")


def log(path):
    text = open(path, encoding="utf-8", errors="replace").read().replace("\r", "")
    starts = re.findall(r"^Action start [0-9:]+: ([A-Za-z0-9_.]+)\.$", text, re.M)
    ends = re.findall(rf"^Action ended [0-9:]+: {ACTION}\. Return value ([0-9]+)\.$", text, re.M)
    if not ends:
        fail(f"{ACTION} did not run")
    if any(e != "1" for e in ends):
        fail(f"{ACTION} ended with return values {ends}")
    # The last pass over the sequence is the one that changes the system.
    last = len(starts) - 1 - starts[::-1].index("InstallServices") if "InstallServices" in starts else -1
    after = starts[last + 1:] if last >= 0 else []
    if ACTION not in after or "StartServices" not in after or after.index(ACTION) > after.index("StartServices"):
        fail(f"{ACTION} not between InstallServices and StartServices: {starts}")
    print(f"{ACTION} ran between InstallServices and StartServices, return values {ends}")


def trace(path, args):
    text = open(path, encoding="utf-8", errors="replace").read()
    # Wine prints the command line as a C string: backslashes and quotes escaped.
    want = f'HANDLE_CustomType34 cmd L"\\"C:\\\\windows\\\\system32\\\\sc.exe\\" failure {SERVICE} {args}"'
    if want not in text:
        found = re.findall(r"HANDLE_CustomType34 cmd .*", text)
        fail(f"Wine ran no {want}; it ran {found}")
    print(f"Wine ran sc.exe failure {SERVICE} {args}")


if __name__ == "__main__":
    verbs = {"expected": (expected, 1), "tables": (tables, 3), "log": (log, 1), "trace": (trace, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in verbs or len(sys.argv) != 2 + verbs[sys.argv[1]][1]:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    verbs[sys.argv[1]][0](*sys.argv[2:])
