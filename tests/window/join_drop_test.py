#!/usr/bin/env python3
"""Pictures dropped on the join screen: the QR code of an invitation in a
PNG or a JPEG fills the code boxes; a picture without a code, a code that is
no invitation and two files at once leave the boxes as they were and show
the notice.

    join_drop_test.py <build-dir>     (run by tests/window/run.sh)
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
CODE = "K7MN2PQR"
SECOND_CODE = "ZX3W9HJB"
CODE_LENGTH = 8


def qr_png(path, text):
    """A PNG of the text's QR symbol, 6 px a module, a 4-module quiet zone."""
    subprocess.run(["qrencode", "-l", "H", "-s", "6", "-m", "4", "-o", path, text], check=True)
    return path


def boxes(page):
    return "".join(page.text(f"invite_code_box_{i}") or "" for i in range(CODE_LENGTH))


def open_join_screen(page, relay):
    mb.open_join_screen(page, relay)
    page.wait("join_drop_zone")


def drop(page, paths):
    ls.scroll_into_view(page, "join_drop_zone")
    ls.drop_at(page, paths, "join_drop_zone")


def refused(page, paths, kept):
    """Drops paths, which carry no invitation: the notice shows and the boxes
    keep what they held."""
    drop(page, paths)
    shown = page.appears("join_drop_notice", 10)
    return shown and boxes(page) == kept, f"notice {shown}, boxes {boxes(page)!r}"


def filled(page, paths, code):
    drop(page, paths)
    ok = rp.wait_for(lambda: boxes(page) == code, 10)
    return bool(ok) and page.find("join_drop_notice") is None, f"boxes {boxes(page)!r}"


def pictures(home):
    """The dropped files: two invitations (a PNG and a JPEG), a QR code of
    other text, and a picture with no code at all."""
    second_png = qr_png(os.path.join(home, "second.png"), SECOND_CODE)
    second_jpg = os.path.join(home, "second.jpg")
    subprocess.run(["convert", second_png, "-quality", "90", second_jpg], check=True)
    return {
        "code": qr_png(os.path.join(home, "invitation.png"), CODE),
        "second": second_png,
        "second_jpg": second_jpg,
        "other": qr_png(os.path.join(home, "other.png"), "HELLO WORLD"),
        "blank": ls.write_png(os.path.join(home, "blank.png"), 200, 200, lambda x, y: (255, 255, 255)),
    }


def scenario(page):
    for tool in ("qrencode", "convert"):
        if not shutil.which(tool):
            raise rp.PageError(f"needs {tool} (scripts/setup.sh installs it)")
    p = pictures(page.home)
    relay = rp.Relay()
    try:
        open_join_screen(page, relay)
        check("the code boxes start empty", boxes(page) == "", repr(boxes(page)))
        check("a picture without a code: notice, boxes empty", *refused(page, [p["blank"]], ""))
        check("a dropped PNG of an invitation fills the code boxes", *filled(page, [p["code"]], CODE))
        page.screenshot("code-from-png")
        check("a QR code that is no invitation: notice, the code stays", *refused(page, [p["other"]], CODE))
        check("a dropped JPEG of another invitation replaces the code",
              *filled(page, [p["second_jpg"]], SECOND_CODE))
        check("two pictures at once: notice, the code stays",
              *refused(page, [p["code"], p["second"]], SECOND_CODE))
        st = page.state()
        check("the screen stays the join screen", st["screen"] == "JoinGroup", st["screen"])
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(rp.run("join_drop", scenario))
