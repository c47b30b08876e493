#!/usr/bin/python3
"""Reads the tool's windows as a screen reader does, through the real
accessibility bus, and checks what it would say.

    check_atspi_tree.py PROBE

Starts its own X server (Xvfb), a private D-Bus session bus and the
accessibility bus launcher, then the probe (a11y_probe.cpp), which opens the
main window, the About box, the new user PIN dialog and a message box in turn.
Needs python3-pyatspi; nothing of the desktop it runs on is used.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

PIN = "4711Kz9q"
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, flush=True)


def start_session(workdir):
    """Xvfb, a session bus and the accessibility bus; returns (env, processes)."""
    processes = []
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.append(xvfb)
    os.close(write_fd)
    display = b""
    while not display.endswith(b"\n"):
        ready, _, _ = select.select([read_fd], [], [], 20)
        chunk = os.read(read_fd, 16) if ready else b""
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        display += chunk
    os.close(read_fd)

    env = dict(os.environ)
    env["DISPLAY"] = ":" + display.decode().strip()
    env["XDG_RUNTIME_DIR"] = workdir
    env["HOME"] = workdir
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("AT_SPI_BUS_ADDRESS", None)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, env=env, text=True)
    processes.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    launcher = shutil.which("at-spi-bus-launcher") or "/usr/libexec/at-spi-bus-launcher"
    processes.append(subprocess.Popen([launcher, "--launch-immediately"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    # The X keyboard library hands strndup() buffers without a final zero, which
    # strndup allows and AddressSanitizer's strict string checks refuse.
    if env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":strict_string_checks=0"
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    env["QT_QPA_PLATFORM"] = "xcb"
    env["NO_AT_BRIDGE"] = "0"
    # The original texts: the tree is checked by what the windows say in English.
    env["LANG"] = "C.UTF-8"
    env.pop("LANGUAGE", None)
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    return env, processes


class Probe:
    def __init__(self, path, env):
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)

    def expect(self, word, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                line = self.process.stdout.readline()
                if not line:
                    raise RuntimeError("the probe ended early")
                if line.strip() == "ready " + word:
                    return
        raise RuntimeError("the probe did not open " + word)

    def quit(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()

    def send(self, command, ready):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.expect(ready)


def tree(pyatspi, node, depth=0):
    """Every node under `node`, depth first, in the order a reader meets them."""
    yield node, depth
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from tree(pyatspi, child, depth + 1)


def texts_of(pyatspi, node):
    said = [node.name or "", node.description or ""]
    try:
        text = node.queryText()
        said.append(text.getText(0, -1) or "")
    except NotImplementedError:
        pass
    try:
        said.append(str(node.queryValue().currentValue))
    except NotImplementedError:
        pass
    return said


def labels_of(pyatspi, node):
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def find_window(pyatspi, title, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for a in range(desktop.childCount):
            app = desktop.getChildAtIndex(a)
            if app is None or "a11y_probe" not in (app.name or ""):
                continue
            for w in range(app.childCount):
                window = app.getChildAtIndex(w)
                if window is not None and window.name == title:
                    return window
        time.sleep(0.2)
    raise RuntimeError("no window named %r in the accessibility tree" % title)


def check_common(pyatspi, window, what):
    """Every focusable control named; no PIN in anything said; returns the nodes."""
    nodes = []
    for node, _ in tree(pyatspi, window):
        role = node.getRole()
        states = node.getState()
        said = texts_of(pyatspi, node)
        if any(PIN in text for text in said):
            fail("%s: %s says the PIN" % (what, node.getRoleName()))
        if states.contains(pyatspi.STATE_FOCUSABLE) and not (node.name or "").strip():
            fail("%s: a focusable %s has no name" % (what, node.getRoleName()))
        nodes.append((role, node.name or "", node))
    return nodes


def names_in_order(nodes):
    return [name for _, name, _ in nodes]


def check_order(names, expected, what):
    positions = []
    for name in expected:
        if name not in names:
            fail("%s: %r is not in the tree" % (what, name))
            return
        positions.append(names.index(name))
    if positions != sorted(positions):
        fail("%s: read in the order %r, not %r" % (what, [names[p] for p in sorted(positions)],
                                                  expected))


def field(pyatspi, nodes, name, role, what):
    found = [node for r, n, node in nodes if n == name and r == role]
    if len(found) != 1:
        fail("%s: expected one %s named %r, found %d" % (what, role, name, len(found)))
        return None
    return found[0]


def check_main(pyatspi, window):
    what = "main window"
    nodes = check_common(pyatspi, window, what)
    names = names_in_order(nodes)
    check_order(names, ["Step 1: Insert Korvan Token and generate Challenge Code", "Serial number",
                        "Generate Challenge Code", "Step2:  Input Response Code", "Service code",
                        "Unlock", "Reply Code", "Quit"], what)
    for name in ["Serial number", "Service code", "Reply Code"]:
        node = field(pyatspi, nodes, name, pyatspi.ROLE_TEXT, what)
        if node is not None and not node.description:
            fail("%s: field %r has no description" % (what, name))
    reply = field(pyatspi, nodes, "Reply Code", pyatspi.ROLE_TEXT, what)
    if reply is not None and labels_of(pyatspi, reply) != ["Reply Code"]:
        fail("%s: the reply field is labelled by %r" % (what, labels_of(pyatspi, reply)))
    for name in ["Generate Challenge Code", "Unlock", "Quit"]:
        field(pyatspi, nodes, name, pyatspi.ROLE_PUSH_BUTTON, what)


def check_pin(pyatspi, window):
    what = "PIN dialog"
    nodes = check_common(pyatspi, window, what)
    check_order(names_in_order(nodes),
                ["Input User PIN:", "New user PIN", "Confirm User PIN:", "New user PIN again",
                 "OK", "Cancel"], what)
    for name, label in [("New user PIN", "Input User PIN:"),
                        ("New user PIN again", "Confirm User PIN:")]:
        node = field(pyatspi, nodes, name, pyatspi.ROLE_PASSWORD_TEXT, what)
        if node is None:
            continue
        if labels_of(pyatspi, node) != [label]:
            fail("%s: %r is labelled by %r" % (what, name, labels_of(pyatspi, node)))
    if not any(r == pyatspi.ROLE_PASSWORD_TEXT for r, _, _ in nodes):
        fail("%s: no password field" % what)


def check_about(pyatspi, window):
    what = "About box"
    nodes = check_common(pyatspi, window, what)
    check_order(names_in_order(nodes),
                ["Korvan Lumora 1.0", "Developed by the Korvan Lumora developers",
                 "Copyright (C) 2026 Korvan Lumora developers",
                 "https://korvan-lumora.example.org", "Quit"], what)
    field(pyatspi, nodes, "Quit", pyatspi.ROLE_PUSH_BUTTON, what)


def check_box(pyatspi, window):
    what = "message box"
    nodes = check_common(pyatspi, window, what)
    if window.description != "Confirm PIN is different from Input!":
        fail("%s: described as %r" % (what, window.description))
    if "Confirm PIN is different from Input!" not in names_in_order(nodes):
        fail("%s: its text is not in the tree" % what)
    if not any(r == pyatspi.ROLE_PUSH_BUTTON and n.replace("&", "") == "OK" for r, n, _ in nodes):
        fail("%s: no button named OK" % what)


def check_status_announced(pyatspi, probe):
    """The status line is a live region: a new sentence raises a name change
    with the sentence; a wait's ticking seconds do not."""
    from gi.repository import GLib

    heard = []

    def listener(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
            heard.append(event.source.name)

    def settle(seconds=1.5):
        deadline = time.time() + seconds
        context = GLib.MainContext.default()
        while time.time() < deadline:
            if not context.iteration(False):
                time.sleep(0.02)

    pyatspi.Registry.registerEventListener(listener, "object:property-change:accessible-name")
    try:
        steps = [("Contacting the unlock service... 3 s", True),
                 ("Contacting the unlock service... 4 s", False),
                 ("The token is registered. Give the help desk the serial number.", True)]
        for text, announced in steps:
            heard.clear()
            probe.send("status " + text, "status")
            settle()
            if announced and text not in heard:
                fail("status line: %r was not announced (heard %r)" % (text, heard))
            if not announced and heard:
                fail("status line: a change of seconds alone was announced: %r" % heard)
    finally:
        pyatspi.Registry.deregisterEventListener(listener,
                                                 "object:property-change:accessible-name")


def main():
    probe_path = sys.argv[1]
    workdir = tempfile.mkdtemp(prefix="lumora-a11y-")
    os.chmod(workdir, 0o700)
    env, processes = start_session(workdir)
    probe = None
    try:
        # The reader speaks to the buses just started.
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            os.environ[name] = env[name]
        import pyatspi

        probe = Probe(probe_path, env)
        probe.expect("main")
        check_main(pyatspi, find_window(pyatspi, "Korvan Lumora"))
        check_status_announced(pyatspi, probe)
        probe.send("about", "about")
        check_about(pyatspi, find_window(pyatspi, "About Korvan Lumora "))
        probe.send("close", "closed")
        probe.send("pin " + PIN, "pin")
        check_pin(pyatspi, find_window(pyatspi, "Input User PIN"))
        probe.send("box", "box")
        check_box(pyatspi, find_window(pyatspi, "lumora_a11y_probe"))
        probe.send("close", "closed")
        probe.send("close", "closed")
        probe.quit()
    except RuntimeError as error:
        fail(str(error))
    finally:
        if probe is not None:
            try:
                probe.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                probe.process.kill()
                probe.process.wait()
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    if probe is not None and probe.process.returncode != 0:
        fail("the probe ended with status %s" % probe.process.returncode)
    print("%d problem(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
