"""lorvex driven as a user drives it: an X server of the test's own, xdotool for the keys
and the windows, xclip for what the user copies out of a window.

The X server is the test's alone (Xvfb on a free display number, a fresh cookie, no TCP
port), so that the keyboard focus, the pointer and the clipboard are not shared with the
tests that run beside it. Every wait is on a condition with a deadline.
"""
import os
import subprocess
import tempfile
import time


class XServer:
    """Xvfb :N with a screen of the given size; env() is the environment of its clients."""

    def __init__(self, screen="1366x768x24"):
        self.dir = tempfile.mkdtemp(prefix="tesk-x-")
        self.xauthority = os.path.join(self.dir, "Xauthority")
        self.process = None
        self.display = None
        cookie = subprocess.run(["mcookie"], capture_output=True, text=True, check=True).stdout.strip()
        for number in range(120, 240):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            open(self.xauthority, "w").close()
            subprocess.run(["xauth", "-q", "-f", self.xauthority, "add", f":{number}", ".", cookie], check=True)
            read_end, write_end = os.pipe()
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-auth", self.xauthority, "-nolisten", "tcp", "-screen", "0", screen,
                 "-displayfd", str(write_end)],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(write_end)
            # -displayfd: the server writes its number once it takes connections, and
            # the pipe closes without a word if it fails (the number was taken).
            with os.fdopen(read_end) as ready:
                line = ready.readline().strip()
            if line == str(number):
                self.process = process
                self.display = f":{number}"
                return
            process.kill()
            process.wait()
        raise RuntimeError("no Xvfb could be started")

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.display
        env["XAUTHORITY"] = self.xauthority
        return env

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Desktop:
    """xdotool and xclip on one X server."""

    def __init__(self, server):
        self.env = server.env()

    def run(self, *args, timeout=30, check=True):
        result = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(" ".join(args) + " failed: " + result.stderr.strip())
        return result

    def windows(self, name):
        """The visible windows whose title matches the regular expression name."""
        result = self.run("xdotool", "search", "--onlyvisible", "--name", name, check=False)
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, name, timeout=40.0):
        """The first visible window named so, or None when none shows within the timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.1)
        return None

    def wait_gone(self, name, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not self.windows(name):
                return True
            time.sleep(0.1)
        return False

    def focus(self, window):
        """The keyboard focus to this window (there is no window manager to give it)."""
        self.run("xdotool", "windowfocus", "--sync", str(window))

    def key(self, window, *keys):
        """Keys pressed as a user presses them, with the window focused first."""
        self.focus(window)
        self.run("xdotool", "key", "--clearmodifiers", "--delay", "40", *keys)

    def type(self, window, text):
        self.focus(window)
        self.run("xdotool", "type", "--clearmodifiers", "--delay", "30", text)

    def open_from_menu(self, window, menu_key, item_key, title, timeout=40.0):
        """A window opened from the menu bar by its mnemonics (menu_key: "alt+b", then
        item_key), the window named title once it shows, or None. On a loaded machine
        the item's key can come before the menu is up: then the menu is closed and
        opened again."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.key(window, menu_key)
            time.sleep(0.3)  # the menu pops up; the wait below is what counts
            self.key(window, item_key)
            found = self.wait_window(title, timeout=min(10.0, max(0.0, end - time.monotonic())))
            if found is not None:
                return found
            self.key(window, "Escape", "Escape")
        return None

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        out = self.run("xdotool", "getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screen_size(self):
        width, height = self.run("xdotool", "getdisplaygeometry").stdout.split()
        return int(width), int(height)

    def on_screen(self, window):
        """(whether the window lies wholly on the screen, its geometry in words)."""
        x, y, w, h = self.geometry(window)
        sw, sh = self.screen_size()
        return x >= 0 and y >= 0 and x + w <= sw and y + h <= sh, f"{w}x{h} at {x},{y} on the {sw}x{sh} screen"

    def clipboard(self):
        """The text on the clipboard, or '' when nothing holds it."""
        result = self.run("xclip", "-o", "-selection", "clipboard", check=False, timeout=10)
        return result.stdout if result.returncode == 0 else ""

    def clear_clipboard(self):
        """Takes the clipboard with an empty text, so that a stale copy cannot pass for a new one."""
        # xclip -i stays in the background until another client takes the selection
        # (the copy that follows) or the server ends.
        process = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                                   env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        process.communicate("", timeout=10)

    def copy_of(self, window, keys, predicate, timeout=20.0):
        """Presses keys (a copy) in the window until the clipboard holds a text that
        predicate accepts; that text, or the last one seen."""
        text = ""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.key(window, *keys)
            inner = time.monotonic() + 2.0
            while time.monotonic() < inner:
                text = self.clipboard()
                if predicate(text):
                    return text
                time.sleep(0.1)
        return text
