"""The application as a user runs it, under a virtual X server.

The built fisheye-unwrap is started, its Add button pressed from the keyboard,
a generated fisheye clip chosen by typing its path into the real file dialog,
and the window followed until its status line reads "Success!". The status
line is read from the window's diagnostic log of field texts (Qt logging
category fisheye.platform.textfield). The final MP4 is checked with ffprobe
and a screenshot of the window is kept in the artefacts folder.

Run under xvfb-run by CTest.
"""

import argparse
import json
import os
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


def run(command, timeout=120, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=timeout)


def make_fisheye_clip(path, seconds):
    run([ARGS.ffmpeg, "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size=1080x540:rate=30:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=duration={seconds}",
         "-vf", "v360=input=equirect:output=fisheye:h_fov=180:v_fov=180:w=540:h=540,pad=960:540:210:0",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path])


class RunningApplication:
    """fisheye-unwrap started as from a desktop, its log kept in a file."""

    def __init__(self, home):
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
        self.clip = os.path.join(self.folder, "fish eye.mp4")
        make_fisheye_clip(self.clip, 2)
        self.app = RunningApplication(self.home)

    def tearDown(self):
        self.app.stop()
        if os.path.exists(self.app.log_path):
            shutil.copy(self.app.log_path, os.path.join(ARGS.artefacts, "fisheye-unwrap.log"))
        shutil.rmtree(self.home, ignore_errors=True)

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
        return path

    def test_a_clip_chosen_in_the_file_dialog_becomes_a_panorama(self):
        window = self.wait_for_window("^Fisheye Unwrap$")
        # Add is the window's first control and has the focus.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "space")

        dialog = self.wait_for_window("Select a video")
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("type", "--delay", "15", self.clip)
        self.xdotool("key", "Return")
        # A completion list, when it pops up, takes the first Return.
        for _ in range(10):
            time.sleep(0.5)
            if not self.window_open("Select a video"):
                break
            self.xdotool("key", "Return")
        self.assertFalse(self.window_open("Select a video"), "the file dialog stayed open")

        status = self.wait_for_status("Success!", "Fail!")
        time.sleep(0.5)  # let the window paint its last text
        shot = self.screenshot(window, "window-at-end.png")
        log = self.app.text()
        self.assertEqual(status, "Success!", log)
        final = os.path.join(self.folder, "fish eye_Sphere_360.mp4")
        self.assertIn(f"input Input file:  {self.clip}", log)
        self.assertIn(f"output Output file:  {final}", log)
        self.assertTrue(os.path.getsize(shot) > 0)

        self.assertTrue(os.path.exists(final), os.listdir(self.folder))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "fish eye_Sphere.mp4")),
                         "the intermediate file is removed after success")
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

        # The quit key closes the window and ends the application cleanly.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(self.app.process.wait(timeout=60), 0, self.app.text())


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
