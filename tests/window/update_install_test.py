#!/usr/bin/env python3
"""Installing an update from the card in the real window: a .deb built and
signed here, announced by a loopback feed, installed through the program
stand-ins (pkexec, zenity, kdialog, sudo, apt-get, rpm) and the real
privileged step, which installs root's own copy only when its digest is the
verified one. A package swapped on disk before root reads it is refused and
the failure dialog says so; apt-get's exit 100 shows the failure dialog with
apt-get's lines as plain text; a successful install restarts the program.

    update_install_test.py <build-dir>     (run by tests/window/run.sh)
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
HERE = os.path.dirname(os.path.abspath(__file__))
LOCALES = os.path.join(HERE, "..", "..", "i18n", "locales")
FEED_BIN = os.path.join(rp.BUILD, "tests", "tools", "updater", "talvir-update-feed")
VERSION = "0.4.0"
NOTES = "Signed test release"
PACKAGE_TARGET = f"/pkg/talvir-desktop_{VERSION}_amd64.deb"
APT_ARGS = "install --yes --no-remove --"
# apt-get's complaint: 30 lines, some of them markup; the dialog shows the
# last 12 as they were written.
APT_LINES = [f"E: <b>step {i}</b> & <i>held</i> packages <span foreground='red'>{i}</span>" for i in range(30)]

WORK = tempfile.mkdtemp(prefix="update-install-", dir=rp.OUT_DIR)
STUBS = os.path.join(WORK, "programs")


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise rp.PageError(f"{argv[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def build_deb():
    """A small Debian package made with dpkg-deb, as a release would be."""
    root = os.path.join(WORK, "pkgroot")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share", "doc", "talvir-desktop"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: talvir-desktop\nVersion: {VERSION}\nArchitecture: amd64\n"
                "Maintainer: TALVIR tests <tests@talvir.invalid>\nDescription: update test package\n")
    with open(os.path.join(root, "usr", "share", "doc", "talvir-desktop", "README"), "w") as f:
        f.write("installed by the update test\n")
    deb = os.path.join(WORK, os.path.basename(PACKAGE_TARGET))
    run(["dpkg-deb", "--root-owner-group", "--build", root, deb])
    return deb


def sign(path):
    """A fresh key (minisign -G -W) and the package's signature naming the
    release's version; base64 of the .pub and of the .minisig file."""
    pub, key = os.path.join(WORK, "k.pub"), os.path.join(WORK, "k.key")
    run(["minisign", "-G", "-W", "-p", pub, "-s", key], stdin=subprocess.DEVNULL)
    comment = f"timestamp:{int(time.time())}\tversion:{VERSION}"
    run(["minisign", "-S", "-s", key, "-m", path, "-t", comment], stdin=subprocess.DEVNULL)
    b64 = lambda p: base64.b64encode(open(p, "rb").read()).decode()  # noqa: E731
    return b64(pub), b64(path + ".minisig")


class Feed:
    """talvir-update-feed as a process: serves what it is told on stdin."""

    def __init__(self):
        self.log = open(os.path.join(rp.OUT_DIR, "update-feed.log"), "a")
        self.proc = subprocess.Popen([FEED_BIN, WORK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.base = self.proc.stdout.readline().strip()
        if not self.base.startswith("https://127.0.0.1:"):
            self.close()
            raise rp.PageError(f"the update feed did not start ({FEED_BIN})")
        self.ca = os.path.join(WORK, "ca.pem")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def serve(self, target, path, content_type="application/octet-stream"):
        answer = self.command(f"serve {target} {path} {content_type}")
        if answer != "ok":
            raise rp.PageError(f"feed: serve {target}: {answer}")

    def requests(self):
        self.proc.stdin.write("requests\n")
        self.proc.stdin.flush()
        out = []
        for line in iter(self.proc.stdout.readline, ""):
            if line.strip() == "end":
                break
            out.append(line.strip())
        return out

    def close(self):
        rp.end_stdin_process(self.proc)


def stub_calls():
    """The stand-ins' log, with their folder left out of program paths."""
    try:
        text = open(os.path.join(STUBS, "calls.log")).read()
    except FileNotFoundError:
        return []
    return [line.replace(STUBS + "/", "") for line in text.splitlines()]


def stub_set(name, ext, text):
    with open(os.path.join(STUBS, name + ext), "w") as f:
        f.write(text)


def stubs_reset():
    for f in ("calls.log", "apt-get.exit", "apt-get.stderr", "pkexec.before"):
        try:
            os.remove(os.path.join(STUBS, f))
        except FileNotFoundError:
            pass


def installed_path(calls):
    """The package path apt-get was given (root's copy), or None."""
    for line in calls:
        if line.startswith(f"apt-get {APT_ARGS} "):
            return line.split(" -- ", 1)[1]
    return None


def privileged_step(line):
    """(digest, the user's package path, the installer's words, the verified
    length) of a pkexec line running the privileged step, or None."""
    if not line.startswith("pkexec /bin/sh -c ") or " talvir-update " not in line:
        return None
    rest = line.rsplit(" talvir-update ", 1)[1].split(" ")
    return rest[0], rest[2], " ".join(rest[3:]), rest[1]


def failed_title(locale):
    with open(os.path.join(LOCALES, f"{locale}.json")) as f:
        return json.load(f)["update.failed_title"]


def prepare():
    os.makedirs(STUBS)
    run([FEED_BIN, "--stubs", STUBS])
    deb = build_deb()
    pubkey, signature = sign(deb)
    feed = Feed()
    release = os.path.join(WORK, "release.json")
    with open(release, "w") as f:
        json.dump({"version": VERSION, "notes": NOTES, "pub_date": "2026-12-01T10:00:00Z",
                   "platforms": {"linux-x86_64-deb": {"url": feed.base + PACKAGE_TARGET,
                                                      "signature": signature}}}, f)
    for lang in ("be", "en", "es", "ja", "pl", "ru"):
        feed.serve(f"/update/{lang}.json", release, "application/json")
    feed.serve(PACKAGE_TARGET, deb)
    # What the same user writes over the downloaded package before root reads it.
    with open(os.path.join(STUBS, "swapped.pkg"), "wb") as f:
        f.write(b"!<arch>\ndebian-binary   swapped in after the signature check\n")
    # The program reads these only under --automation.
    os.environ.update({
        "TALVIR_TEST_UPDATE_FEED": feed.base + "/update/",
        "TALVIR_TEST_UPDATE_PROGRAMS": STUBS,
        # The build tree's program is not packaged: it installs as a Debian
        # package only when told to.
        "TALVIR_TEST_UPDATE_BUNDLE": "deb",
        "TALVIR_TEST_UPDATE_PUBKEY": pubkey,
        "SSL_CERT_FILE": feed.ca,
        # The thread's own 30 s wait is its unit tests' to check; here it
        # asks soon after start-up.
        "TALVIR_TEST_UPDATE_FIRST_CHECK_MS": str(FIRST_CHECK_MS),
    })
    return feed, deb


FIRST_CHECK_MS = 5000
SWAP = 'for a in "$@"; do case $a in */talvir-update-*/package.*) cat "$d/swapped.pkg" > "$a";; esac; done\n'
CHANGED_TEXT = ("The update package was changed on disk after its signature was checked, so nothing was installed. "
                "Try the update again.")


def scenario(page, feed, deb):
    deb_size = os.path.getsize(deb)
    digest = hashlib.sha256(open(deb, "rb").read()).hexdigest()
    launched = time.monotonic()
    page.start()
    locale = page.value("i18n_current_locale")
    # The program has the updater's own commands, but not for its page.
    for name in ("check", "download", "install", "download_and_install"):
        r = page.invoke(f"plugin:updater|{name}", {"rid": 1, "updateRid": 1, "bytesRid": 2})
        check(f"the page is refused plugin:updater|{name}",
              r.get("ok") is False and f'plugin:updater|{name} not allowed on window "main"' in str(r.get("error")),
              rp.json_of(r))
    asked = feed.requests()
    # The thread's own first check may already have gone out on a slow
    # machine: then only that one request may be there.
    if time.monotonic() - launched < FIRST_CHECK_MS / 1000:
        check("the refused commands asked no feed and ran no program", not asked and not stub_calls(), str(asked))
    else:
        check("the refused commands asked no feed and ran no program",
              asked in ([], [f"/update/{locale}.json?v=0.3.28"]) and not stub_calls(), str(asked))
    t0 = time.monotonic()
    # The update thread asks the feed once its first wait is over.
    check("the feed's release brings the card", page.appears("update_card", 60))
    print(f"time: start to card {time.monotonic() - t0:.1f} s")
    check("the thread asked the feed in the page's language for this version",
          feed.requests()[:1] == [f"/update/{locale}.json?v=0.3.28"], str(feed.requests()))
    check("the card names the served version",
          page.wait_text("update_card_title", f"New version {VERSION} is ready"), str(page.text("update_card_title")))

    # The package is swapped on disk as pkexec starts: root refuses the copy.
    stubs_reset()
    stub_set("pkexec", ".before", SWAP)
    page.click("update_card_apply")
    dialogs = rp.wait_for(lambda: page.value("test_message_dialogs") or None, 30)
    check("a swapped package shows one dialog", dialogs is not None and len(dialogs) == 1, rp.json_of(dialogs))
    if dialogs:
        check("the dialog says the package changed and nothing was installed",
              dialogs[0]["text"] == CHANGED_TEXT and dialogs[0]["title"] == failed_title(locale), rp.json_of(dialogs))
    calls = stub_calls()
    step = privileged_step(calls[0]) if calls else None
    check("pkexec ran the privileged step with the verified bytes' digest and length",
          step is not None and step[0] == digest and step[3] == str(deb_size) and step[2] == f"deb apt-get {APT_ARGS}",
          rp.json_of(calls))
    check("nothing was installed and no password was asked: pkexec alone ran", len(calls) == 1, rp.json_of(calls))
    check("the user's package is gone", step is not None and not os.path.exists(os.path.dirname(step[1])))
    check("after the refusal the card can be used again",
          rp.wait_for(lambda: page.enabled("update_card_apply") and page.text("update_card_apply") == "Update", 10))
    page.value("test_message_dialogs", {"close": True})
    check("the dialog closes", rp.wait_for(lambda: page.value("test_message_dialogs") == [], 5))

    # apt-get refuses (exit 100) under pkexec: the dialog, nothing more.
    stubs_reset()
    stub_set("apt-get", ".exit", "100")
    stub_set("apt-get", ".stderr", "\n".join(APT_LINES) + "\n")
    page.click("update_card_apply")
    dialogs = rp.wait_for(lambda: page.value("test_message_dialogs") or None, 30)
    check("a failed install shows one dialog", dialogs is not None and len(dialogs) == 1, rp.json_of(dialogs))
    if dialogs:
        d = dialogs[0]
        check("the dialog's title is the interface language's", d["title"] == failed_title(locale), d["title"])
        check("it shows apt-get's last 12 lines as they were written",
              d["text"] == "\n".join(APT_LINES[-12:]) and d["secondary"] == "", rp.json_of(d))
        check("its text is not read as markup", d["markup"] is False)
        shown = rp.wait_for(lambda: rp.w.x_windows(d["title"]), 5)
        check("the dialog is on screen", bool(shown))
        if shown:
            shot = os.path.join(rp.OUT_DIR, "update_install-failure-dialog.png")
            time.sleep(0.3)
            subprocess.run(["import", "-window", shown[0][0], shot], check=False, capture_output=True)
            print(f"screenshot: {shot}")
    calls = stub_calls()
    package = installed_path(calls)
    step = privileged_step(calls[0]) if calls else None
    check("pkexec ran apt-get on root's copy of the verified package",
          package is not None and step is not None and step[0] == digest and step[2] == f"deb apt-get {APT_ARGS}"
          and package.startswith("/var/tmp/talvir-update.") and package.endswith("/package.deb"), rp.json_of(calls))
    check("the package was written whole, private, in a private folder",
          f"package mode 600 folder 700 size {deb_size}" in calls, rp.json_of(calls))
    check("exit 100 ends the install at once: no password dialog, no sudo",
          not any(c.split(" ")[0] in ("zenity", "kdialog", "sudo") for c in calls), rp.json_of(calls))
    check("the temporary package and root's copy are gone",
          package is not None and step is not None and not os.path.exists(os.path.dirname(package))
          and not os.path.exists(os.path.dirname(step[1])))
    check("after the failure the card can be used again",
          rp.wait_for(lambda: page.enabled("update_card_apply") and page.text("update_card_apply") == "Update", 10))
    page.value("test_message_dialogs", {"close": True})
    check("the dialog closes", rp.wait_for(lambda: page.value("test_message_dialogs") == [], 5))

    # apt-get installs: the program restarts itself in place.
    stubs_reset()
    pid = ls.browser_pid(page)
    target = ls.inspector_target(pid)
    first_driver = page.wd
    t1 = time.monotonic()
    try:
        page.click("update_card_apply")
    except RuntimeError as e:
        # The program may replace itself before the click is answered.
        print(f"note: the apply click: {e}")
    driver = ls.attach_after_restart(page, pid, target)
    try:
        print(f"time: apply to restarted page {time.monotonic() - t1:.1f} s")
        calls = stub_calls()
        package = installed_path(calls)
        step = privileged_step(calls[0]) if calls else None
        check("the install ran pkexec and apt-get only, once, on root's copy of the verified package",
              package is not None and step is not None and step[0] == digest
              and calls[1:] == [f"apt-get {APT_ARGS} {package}", f"package mode 600 folder 700 size {deb_size}"]
              and len(calls) == 3, rp.json_of(calls))
        check("the temporary package is gone after the install",
              package is not None and not os.path.exists(os.path.dirname(package)))
        downloads = [r for r in feed.requests() if r.startswith(PACKAGE_TARGET)]
        check("each apply downloaded the package once", len(downloads) == 3, rp.json_of(feed.requests()))
        check("the restarted program shows its page", page.appears("main_screen", 20))
        check("the restarted program shows no failure dialog", page.value("test_message_dialogs") == [])
        page.screenshot("restarted")
    finally:
        ls.close_restarted(page, first_driver, driver, pid)


def main():
    feed, deb = prepare()
    try:
        return rp.run("update_install", lambda page: scenario(page, feed, deb))
    finally:
        feed.close()


if __name__ == "__main__":
    sys.exit(main())
