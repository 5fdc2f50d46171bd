#!/usr/bin/env python3
"""First picture on screen under a headless Wayland compositor, side by side.

Starts a private headless sway (as nobody when run as root: sway refuses
root), then for each viewer and repetition starts it on the first image of a
folder and reads the screen's centre with grim until the picture shows there
(neither the empty screen nor a viewer's background). Prints a Markdown table
of medians. A benchmark, not a test: it reports figures and decides nothing.

  scripts/wayland_first_frame.py --dir /tmp/vl-data/jpeg12mp --reps 5 \\
      orvane=build/viewer imv=imv-wayland
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BACKGROUNDS = [(0, 0, 0), (25, 27, 28)]  # imv's background and ours


def start_compositor():
    runtime = tempfile.mkdtemp(prefix="first-frame-")
    with open(os.path.join(runtime, "config"), "w") as config:
        config.write("output HEADLESS-1 mode 1920x1080 scale 1\n"
                     "default_border none\ndefault_floating_border none\nxwayland disable\n"
                     "for_window [app_id=\".*\"] floating enable\nseat * hide_cursor 1\n")
    os.chmod(os.path.join(runtime, "config"), 0o644)
    preexec = None
    if os.getuid() == 0:
        os.chown(runtime, 65534, 65534)

        def preexec():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
    env = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": runtime, "WLR_BACKENDS": "headless",
           "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
    sway = subprocess.Popen(["sway", "-c", os.path.join(runtime, "config")], env=env, preexec_fn=preexec,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        sockets = [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
        if sockets:
            return sway, runtime, os.path.join(runtime, sockets[0])
        time.sleep(0.01)
    sway.kill()
    sys.exit("sway did not start")


def centre_pixels(socket):
    """The 64 x 64 pixels at the screen's centre, as RGB triples."""
    out = subprocess.run(["grim", "-t", "ppm", "-g", "928,508 64x64", "-"],
                         env={**os.environ, "WAYLAND_DISPLAY": socket}, capture_output=True).stdout
    if not out.startswith(b"P6"):
        return None
    # The header is three whitespace-separated fields after the magic.
    fields, at = [], 2
    while len(fields) < 3:
        while out[at:at + 1].isspace():
            at += 1
        start = at
        while not out[at:at + 1].isspace():
            at += 1
        fields.append(int(out[start:at]))
    pixels = out[at + 1:]
    return [tuple(pixels[i:i + 3]) for i in range(0, len(pixels) - 2, 3)]


def differs(a, b):
    return max(abs(x - y) for x, y in zip(a, b)) > 12


def picture_shown(pixels, empty):
    """A good part of the centre differs from the empty screen, and it is not a
    viewer's plain background (a dark picture may come near one in places)."""
    if not pixels or not empty:
        return False
    changed = sum(1 for p, e in zip(pixels, empty) if differs(p, e))
    plain = max(sum(1 for p in pixels if not differs(p, bg)) for bg in BACKGROUNDS)
    return changed >= len(pixels) * 3 // 10 and plain < len(pixels) * 9 // 10


def first_frame_ms(command, folder, socket, runtime):
    env = {**os.environ, "WAYLAND_DISPLAY": socket, "XDG_RUNTIME_DIR": runtime}
    env.pop("DISPLAY", None)
    empty = centre_pixels(socket)  # the screen before: whatever the compositor shows there
    start = time.monotonic()
    viewer = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    while time.monotonic() - start < 10:
        if picture_shown(centre_pixels(socket), empty):
            shown = (time.monotonic() - start) * 1000
            break
    viewer.terminate()
    try:
        viewer.wait(5)
    except subprocess.TimeoutExpired:
        viewer.kill()
        viewer.wait()
    time.sleep(0.3)
    return shown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("viewers", nargs="+", help="label=program")
    options = parser.parse_args()
    for tool in ("sway", "grim"):
        if not shutil.which(tool):
            sys.exit(tool + " is not installed")
    first = sorted(n for n in os.listdir(options.dir) if not n.startswith("."))[0]
    sway, runtime, socket = start_compositor()
    try:
        results = {}
        for rep in range(options.reps):  # interleaved, so that the machine's noise falls on all alike
            for entry in options.viewers:
                label, program = entry.split("=", 1)
                results.setdefault(label, []).append(first_frame_ms([program, first], options.dir, socket, runtime))
        print("| viewer | first picture on screen (ms, median of %d) | all runs |" % options.reps)
        print("|---|---|---|")
        for label, runs in results.items():
            good = [r for r in runs if r is not None]
            median = "%.0f" % statistics.median(good) if good else "never"
            print("| %s | %s | %s |" % (label, median, ", ".join("%.0f" % r if r else "-" for r in runs)))
    finally:
        sway.terminate()
        sway.wait()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()
