#!/usr/bin/env python3
"""The real update: the installed Debian package, started from its menu entry
and under automation, is updated through its own Update button to the next
package, by the system's own sudo and apt-get. Packages refused by their
signature (another key, another version) are not installed and the failure
dialog says why; the accepted one is installed, and the restarted program is
the new version with the same data folder, key and groups.

    real_update_test.py <tools-build-dir>   (run by tests/window/real_update.sh,
                                             which builds the two packages)
"""
import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import real_page as rp  # noqa: E402
import update_install_test as ui  # noqa: E402

check = rp.check
WORK = os.environ.get("TALVIR_REAL_UPDATE_WORK", "")
OLD, NEW = "0.3.28", "0.3.29"
ID = "app.talvir.desktop"
INSTALLED = "/usr/bin/talvir-desktop"
PROGRAM_FILE = "/usr/lib/talvir-desktop/talvir-desktop"
DESKTOP_ENTRY = f"/usr/share/applications/{ID}.desktop"
PACKAGE_TARGET = f"/pkg/talvir-desktop_{NEW}_amd64.deb"
GROUP = "Before the update"
OTHER_KEY_TEXT = "The signature was created with a different key than the one provided"
OTHER_VERSION_TEXT = (f"The update was signed for version 0.3.30 but the update endpoint announced version {NEW}. "
                      "The endpoint response may have been tampered with to force installing a different release.")


def skip_reason():
    if not WORK:
        return "it runs from tests/window/real_update.sh, which builds the packages it installs"
    if os.geteuid() != 0:
        return "it installs packages with apt-get and must run as root"
    if not shutil.which("apt-get"):
        return "no apt-get on this machine"
    if not os.environ.get("DISPLAY"):
        return "no display"
    return None


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise rp.PageError(f"{' '.join(argv)} failed ({r.returncode}): {(r.stderr or r.stdout).strip()[-800:]}")
    return r


def deb(version):
    return os.path.join(WORK, version, f"talvir-desktop_{version}_amd64.deb")


def installed_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "talvir-desktop"],
                       capture_output=True, text=True)
    words = r.stdout.split()
    return words[-1] if r.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None


def sign(path, key, comment, out):
    """base64 of a minisign signature of path made with key."""
    run(["minisign", "-S", "-s", key, "-m", path, "-x", out, "-t", comment], stdin=subprocess.DEVNULL)
    return base64.b64encode(open(out, "rb").read()).decode()


def release_json(feed, signature):
    path = os.path.join(WORK, "release.json")
    with open(path, "w") as f:
        json.dump({"version": NEW, "notes": "The next release", "pub_date": "2026-12-02T10:00:00Z",
                   "platforms": {"linux-x86_64-deb": {"url": feed.base + PACKAGE_TARGET, "signature": signature}}}, f)
    for lang in ("be", "en", "es", "ja", "pl", "ru"):
        feed.serve(f"/update/{lang}.json", path, "application/json")


def install_first():
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", deb(OLD)], env=env)
    check(f"apt-get installed {OLD}", installed_version() == OLD, str(installed_version()))
    check("the program is installed under /usr/lib with its link in /usr/bin",
          os.path.realpath(INSTALLED) == PROGRAM_FILE and os.path.isfile(
              "/usr/lib/talvir-desktop/talvir-webext/libtalvir_webext.so"))
    with open(PROGRAM_FILE, "rb") as f:
        body = f.read()
    check("the packaging step wrote over the installed program's bundle placeholder",
          b"TALVIR-BUNDLE-KIND-MARK:___" not in body)
    icons = [f"/usr/share/icons/hicolor/{s}x{s}/apps/{ID}.png" for s in (32, 128, 256)]
    check("the menu entry, the three icons and the metainfo are installed",
          all(os.path.isfile(p) for p in [DESKTOP_ENTRY, f"/usr/share/metainfo/{ID}.metainfo.xml", *icons]))


def menu_entry_starts_the_program():
    """The menu entry as a desktop starts it, with a home of its own: the
    window comes and shows its drawn page."""
    home = tempfile.mkdtemp(prefix="menu-home-", dir=rp.OUT_DIR)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.pop("TALVIR_TEST_UPDATE_FEED", None)
    before = {p for p in os.listdir("/proc") if p.isdigit()}
    # The program keeps what it was given as output: a file, not a pipe to wait on.
    with open(os.path.join(rp.OUT_DIR, "menu-entry.log"), "w") as log:
        subprocess.run(["gio", "launch", DESKTOP_ENTRY], env=env, stdin=subprocess.DEVNULL, stdout=log,
                       stderr=log, timeout=30)
    shown = rp.wait_for(lambda: rp.w.x_windows("TALVIR"), 30)
    check("the menu entry starts the program and its window comes", bool(shown))
    pids = [p for p in os.listdir("/proc") if p.isdigit() and p not in before and exe_of(p) == PROGRAM_FILE]
    check("the window is the installed program's", len(pids) == 1, str(pids))
    if shown:
        # A window that has not drawn its page yet is one or two flat colours;
        # the drawn page (text, buttons, the logo) has hundreds.
        shot = os.path.join(rp.OUT_DIR, "real_update-menu-entry.png")

        def colours():
            subprocess.run(["import", "-window", shown[0][0], shot], capture_output=True)
            out = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True).stdout.strip()
            return int(out) if out.isdigit() else 0
        drawn = rp.wait_for(lambda: colours() >= 200, 60, step=1)
        check("the window shows a drawn page", drawn, f"{colours()} colours")
        print(f"screenshot: {shot}")
    for p in pids:
        try:
            os.kill(int(p), 15)
        except ProcessLookupError:
            pass
    check("the program from the menu ends", rp.w.program_gone(20))


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def refused(page, feed, signature, why, label):
    """Serves the release with this signature, restarts the program so that
    it finds it, presses Update: nothing is installed and the dialog says why."""
    release_json(feed, signature)
    page.restart()
    check(f"{label}: the card comes", page.appears("update_card", 60))
    locale = page.value("i18n_current_locale")
    page.click("update_card_apply")
    dialogs = rp.wait_for(lambda: page.value("test_message_dialogs") or None, 30)
    check(f"{label}: one failure dialog says why", dialogs is not None and len(dialogs) == 1
          and dialogs[0]["text"] == why and dialogs[0]["title"] == ui.failed_title(locale), rp.json_of(dialogs))
    check(f"{label}: nothing was installed", installed_version() == OLD, str(installed_version()))
    page.value("test_message_dialogs", {"close": True})
    check(f"{label}: the dialog closes", rp.wait_for(lambda: page.value("test_message_dialogs") == [], 5))


def scenario(page, feed, relay):
    # The installed program, not the build tree's.
    rp.REAL_BIN = INSTALLED
    page.start()
    pid = ls.browser_pid(page)
    check("the program under automation is the installed one", exe_of(pid) == PROGRAM_FILE, str(exe_of(pid)))
    rp.create_group(page, relay.url, GROUP)
    st = page.wait_state(lambda s: s["persistence_active"] and s["groups_count"] == 1, 20)
    check("a group was made before the update", st is not None)
    keys = ls.keyring_items()
    check("the data key is in the keyring", len(keys) >= 1, str(keys))
    data_before = set(ls.files_under(page.data_dir))

    release = os.path.join(WORK, "release.key")
    other_pub, other_key = os.path.join(WORK, "other.pub"), os.path.join(WORK, "other.key")
    run(["minisign", "-G", "-W", "-p", other_pub, "-s", other_key], stdin=subprocess.DEVNULL)
    stamp = f"timestamp:{int(time.time())}"
    refused(page, feed, sign(deb(NEW), other_key, f"{stamp}\tversion:{NEW}", os.path.join(WORK, "other.minisig")),
            OTHER_KEY_TEXT, "another key's signature")
    refused(page, feed, sign(deb(NEW), release, f"{stamp}\tversion:0.3.30", os.path.join(WORK, "v30.minisig")),
            OTHER_VERSION_TEXT, "a signature for another version")

    release_json(feed, sign(deb(NEW), release, f"{stamp}\tversion:{NEW}", os.path.join(WORK, "good.minisig")))
    page.restart()
    check("the signed release brings the card", page.appears("update_card", 60))
    check("the card names the next version",
          page.wait_text("update_card_title", f"New version {NEW} is ready"), str(page.text("update_card_title")))
    check("the program asked the feed as the installed version",
          any(r.endswith(f"?v={OLD}") for r in feed.requests()), rp.json_of(feed.requests()))
    pid = ls.browser_pid(page)
    target = ls.inspector_target(pid)
    first_driver = page.wd
    t0 = time.monotonic()
    try:
        page.click("update_card_apply")
    except RuntimeError as e:
        print(f"note: the apply click: {e}")
    # The real apt-get takes its time (a stand-in answers at once): the
    # program restarts, and the first session loses it, only once it is done.
    lost = rp.wait_for(lambda: page._try(lambda: page.execute("return 1;")) != 1, 180, step=0.5)
    print(f"time: apply to the restart {time.monotonic() - t0:.1f} s")
    check("the program restarts once the package is installed", lost)
    driver = ls.attach_after_restart(page, pid, target)
    try:
        print(f"time: apply to restarted page {time.monotonic() - t0:.1f} s")
        check(f"apt-get installed {NEW}", installed_version() == NEW, str(installed_version()))
        check("the restarted program runs the new program file", exe_of(pid) == PROGRAM_FILE, str(exe_of(pid)))
        asked = rp.wait_for(lambda: any(r.endswith(f"?v={NEW}") for r in feed.requests()) or None, 30)
        check(f"the restarted program reports {NEW} to the feed", asked is not None, rp.json_of(feed.requests()))
        check("the restarted program shows its page", page.appears("main_screen", 20) or page.appears("slot_creator", 5))
        check(f"{NEW} finds no newer release: no card", not page.appears("update_card", 5))
        st = page.wait_state(lambda s: s["persistence_active"] and s["groups_count"] == 1, 20)
        check("the group made before the update is there", st is not None,
              rp.json_of({k: page.state().get(k) for k in ("persistence_active", "groups_count")}))
        check("the data key is the same keyring item", ls.keyring_items() == keys, str(ls.keyring_items()))
        missing = data_before - set(ls.files_under(page.data_dir))
        check("every file of the data folder is still there", not missing, str(sorted(missing)[:5]))
        check("the restarted program shows no failure dialog", page.value("test_message_dialogs") == [])
        page.screenshot("updated")
    finally:
        ls.close_restarted(page, first_driver, driver, pid)


def main():
    why = skip_reason()
    if why:
        print(f"real_update: skipped: {why}")
        return 0
    t0 = time.monotonic()
    page = feed = relay = None
    try:
        install_first()
        menu_entry_starts_the_program()
        feed = ui.Feed()
        feed.serve(PACKAGE_TARGET, deb(NEW))
        relay = rp.Relay()
        os.environ.update({
            "TALVIR_TEST_UPDATE_FEED": feed.base + "/update/",
            # The real road: the system's own programs under /usr/bin.
            "TALVIR_TEST_UPDATE_PROGRAMS": "/usr/bin",
            "SSL_CERT_FILE": feed.ca,
            "TALVIR_TEST_UPDATE_FIRST_CHECK_MS": "2000",
        })
        page = rp.RealPage(name="real_update")
        scenario(page, feed, relay)
    except Exception as e:  # noqa: BLE001 - report and fail
        rp.scenario_failed("real_update", e, [page])
    finally:
        rp.close_all(page, relay)
        if feed:
            feed.close()
        if installed_version():
            subprocess.run(["apt-get", "purge", "-y", "-qq", "talvir-desktop"], capture_output=True,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    check("the package is removed at the end", installed_version() is None, str(installed_version()))
    leftovers = glob.glob("/var/tmp/talvir-update.*")
    check("no copy of a package is left in /var/tmp", not leftovers, str(leftovers))
    return rp.finish("real_update", t0)


if __name__ == "__main__":
    sys.exit(main())
