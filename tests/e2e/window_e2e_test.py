"""The application as a user runs it, under a virtual X server.

The built fisheye-unwrap is started, its Add button pressed from the keyboard,
a generated fisheye clip chosen by typing its path into the real file dialog,
and the window followed until its status line reads "Success!". The fields'
texts, and what each label shows of them, are read from the window's
diagnostic log (Qt logging category fisheye.platform.textfield). The final MP4
is checked with ffprobe and screenshots of the window are kept in the
artefacts folder.

Run under xvfb-run by CTest.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

# Generous: a slow machine converts the clip in well under a minute.
CONVERSION_LIMIT_S = 300
WINDOW_LIMIT_S = 60

GERMAN = "de_DE.UTF-8"
# 98 characters; the output's name, ending in "_Sphere_360.mp4", has 109.
LONG_NAME = "GoPro_fisheye_recording_of_the_harbour_at_dawn_taken_from_the_ferry_deck_with_the_new_360_lens.mp4"
# The storyboard's minimum window size.
MINIMUM_SIZE = (480, 260)


def run(command, timeout=120, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=timeout)


def make_fisheye_clip(path, seconds):
    run([ARGS.ffmpeg, "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size=1080x540:rate=30:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=duration={seconds}",
         "-vf", "v360=input=equirect:output=fisheye:h_fov=180:v_fov=180:w=540:h=540,pad=960:540:210:0",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path])


def compile_german_locale(folder):
    """glibc's German locale compiled into `folder`, for LOCPATH: the machine
    needs no generated locales of its own."""
    run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, GERMAN)], check=False)
    return os.path.exists(os.path.join(folder, GERMAN, "LC_NUMERIC"))


def shown_lines(log, field):
    """The lines that the field's label showed last, from the diagnostic log."""
    shown = re.findall(rf"^fisheye\.platform\.textfield: {field} shows (.*)$", log, re.MULTILINE)
    return shown[-1].split("\\n") if shown else []


class RunningApplication:
    """fisheye-unwrap started as from a desktop, its log kept in a file."""

    def __init__(self, home, locale=None):
        self.log_path = os.path.join(home, "fisheye-unwrap.log")
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)  # the real X display, not the offscreen one of the unit tests
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "LC_ALL": "C.UTF-8",
            "LANG": "C.UTF-8",
            "QT_LOGGING_RULES": "fisheye.platform.textfield.debug=true",
        })
        env.update(locale or {})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([ARGS.app], stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                        cwd=home)

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


class WindowConversionTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="e2e_window_")
        self.folder = os.path.join(self.home, "my clips")
        os.makedirs(self.folder)
        self.app = None

    def tearDown(self):
        if self.app is not None:
            self.app.stop()
            if os.path.exists(self.app.log_path):
                shutil.copy(self.app.log_path, os.path.join(ARGS.artefacts, self.id().split(".")[-1] + ".log"))
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, locale=None):
        self.app = RunningApplication(self.home, locale)

    def xdotool(self, *arguments, timeout=30):
        return run([ARGS.xdotool, *arguments], timeout=timeout).stdout

    def wait_for_window(self, name_pattern):
        """The id of the first visible window whose title matches."""
        deadline = time.monotonic() + WINDOW_LIMIT_S
        while time.monotonic() < deadline:
            self.assertIsNone(self.app.process.poll(), "the application ended:\n" + self.app.text())
            found = run([ARGS.xdotool, "search", "--onlyvisible", "--name", name_pattern], check=False)
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        self.fail(f"no window named {name_pattern!r} appeared:\n" + self.app.text())

    def window_open(self, name_pattern):
        found = run([ARGS.xdotool, "search", "--onlyvisible", "--name", name_pattern], check=False)
        return bool(found.stdout.split())

    def wait_for_status(self, *statuses):
        """The first of `statuses` that the status line shows."""
        deadline = time.monotonic() + CONVERSION_LIMIT_S
        while time.monotonic() < deadline:
            log = self.app.text()
            for status in statuses:
                if f"progressLabel {status}" in log:
                    return status
            self.assertIsNone(self.app.process.poll(), "the application ended:\n" + log)
            time.sleep(0.5)
        self.fail("the status line never showed the end:\n" + self.app.text())

    def screenshot(self, window, name):
        os.makedirs(ARGS.artefacts, exist_ok=True)
        path = os.path.join(ARGS.artefacts, name)
        run([ARGS.import_tool, "-window", window, path])
        self.assertTrue(os.path.getsize(path) > 0)
        return path

    def choose_in_dialog(self, window, path):
        """Add pressed from the keyboard, `path` typed into the file dialog and confirmed."""
        # Add is the window's first control and has the focus.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "space")

        dialog = self.wait_for_window("Select a video")
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("type", "--delay", "15", path)
        self.xdotool("key", "Return")
        # A completion list, when it pops up, takes the first Return.
        for _ in range(10):
            time.sleep(0.5)
            if not self.window_open("Select a video"):
                break
            self.xdotool("key", "Return")
        self.assertFalse(self.window_open("Select a video"), "the file dialog stayed open")

    def expect_panorama(self, final):
        self.assertTrue(os.path.exists(final), os.listdir(self.folder))
        probe = json.loads(run([ARGS.ffprobe, "-v", "error", "-show_streams", "-show_format",
                                "-of", "json", final]).stdout)
        video = [s for s in probe["streams"] if s["codec_type"] == "video"]
        audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
        self.assertEqual(len(video), 1, probe["streams"])
        self.assertEqual(video[0]["codec_name"], "h264")
        self.assertGreater(int(video[0]["width"]), int(video[0]["height"]), "a panorama is wider than high")
        self.assertEqual([s["codec_name"] for s in audio], ["aac"], "the audio is copied")
        self.assertGreater(float(probe["format"]["duration"]), 1.5)
        side_data = [d.get("side_data_type") for d in video[0].get("side_data_list", [])]
        self.assertIn("Spherical Mapping", side_data)

    def quit(self, window):
        """The quit key closes the window and ends the application cleanly."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(self.app.process.wait(timeout=60), 0, self.app.text())

    def test_a_clip_chosen_in_the_file_dialog_becomes_a_panorama(self):
        clip = os.path.join(self.folder, "fish eye.mp4")
        make_fisheye_clip(clip, 2)
        self.start()
        window = self.wait_for_window("^Fisheye Unwrap$")
        self.choose_in_dialog(window, clip)

        status = self.wait_for_status("Success!", "Fail!")
        time.sleep(0.5)  # let the window paint its last text
        self.screenshot(window, "window-at-end.png")
        log = self.app.text()
        self.assertEqual(status, "Success!", log)
        final = os.path.join(self.folder, "fish eye_Sphere_360.mp4")
        self.assertIn(f"input Input file:  {clip}", log)
        self.assertIn(f"output Output file:  {final}", log)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "fish eye_Sphere.mp4")),
                         "the intermediate file is removed after success")
        self.expect_panorama(final)
        self.quit(window)

    def test_a_long_name_on_a_german_desktop(self):
        locales = os.path.join(self.home, "locales")
        os.makedirs(locales)
        self.assertTrue(compile_german_locale(locales), "localedef (Debian package locales)")
        clip = os.path.join(self.folder, LONG_NAME)
        make_fisheye_clip(clip, 2)
        self.start({"LC_ALL": GERMAN, "LANG": GERMAN, "LOCPATH": locales})
        window = self.wait_for_window("^Fisheye Unwrap$")
        self.choose_in_dialog(window, clip)

        status = self.wait_for_status("Success!", "Fail!")
        time.sleep(0.5)
        self.screenshot(window, "window-long-name.png")
        log = self.app.text()
        self.assertEqual(status, "Success!", log)
        final = os.path.join(self.folder, LONG_NAME[:-len(".mp4")] + "_Sphere_360.mp4")
        self.assertIn(f"output Output file:  {final}", log)
        self.expect_panorama(final)

        # The output line loses its middle and keeps its end; the input line
        # keeps to three lines, the file name whole.
        output = shown_lines(log, "output")
        self.assertEqual(len(output), 1, output)
        self.assertIn("\u2026", output[0])
        self.assertTrue(output[0].endswith("_Sphere_360.mp4"), output)
        shown_input = shown_lines(log, "input")
        self.assertLessEqual(len(shown_input), 3, shown_input)
        self.assertTrue("".join(shown_input).endswith("/" + LONG_NAME), shown_input)

        # Numbers of printf-style formats keep their "." on a German desktop.
        self.assertRegex(log, r"duration = \d+\.\d{6}\n")
        percentages = re.findall(r"textfield: progressLabel (\S*%)$", log, re.MULTILINE)
        self.assertTrue(percentages, log)
        for percentage in percentages:
            self.assertRegex(percentage, r"^\d+\.\d{6}%$")

        # At the minimum size the lines are cut again, the end still there.
        self.xdotool("windowsize", "--sync", window, str(MINIMUM_SIZE[0]), str(MINIMUM_SIZE[1]))
        deadline = time.monotonic() + WINDOW_LIMIT_S
        while shown_lines(self.app.text(), "output") == output and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(0.5)
        self.screenshot(window, "window-long-name-minimum.png")
        log = self.app.text()
        smaller = shown_lines(log, "output")
        self.assertEqual(len(smaller), 1, smaller)
        self.assertLess(len(smaller[0]), len(output[0]), "the narrower window shows less")
        self.assertTrue(smaller[0].endswith("_Sphere_360.mp4"), smaller)
        shown_input = shown_lines(log, "input")
        self.assertLessEqual(len(shown_input), 3, shown_input)
        self.assertTrue("".join(shown_input).endswith("/" + LONG_NAME), shown_input)
        self.quit(window)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--ffmpeg", required=True)
    parser.add_argument("--ffprobe", required=True)
    parser.add_argument("--xdotool", required=True)
    parser.add_argument("--import", dest="import_tool", required=True)
    parser.add_argument("--artefacts", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artefacts, exist_ok=True)

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WindowConversionTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
