#!/usr/bin/env python3
"""The invitation overlay in the real window: a free slot of the owner's feed
gives a fresh code, shown as text, as a countdown and as a QR picture that a
QR reader reads back, from the window's own pixels, as exactly that code.
Closing retires the code; saving copies it to the clipboard.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    invitation_test.py <build-dir>
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_page as rp  # noqa: E402

check = rp.check
ALPHABET = "123456789ABCDEFGHIJKLMNPQRSTUVWXYZ"


def read_qr(png, crop=None):
    """The texts zbarimg reads in the picture (or in crop = x, y, w, h of it)."""
    src = png
    if crop:
        x, y, w, h = crop
        src = png[:-4] + "-qr.png"
        subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", src], check=True)
    r = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", src],
                       capture_output=True, text=True)
    return [line for line in r.stdout.splitlines() if line]


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=5)
    return r.stdout if r.returncode == 0 else None


def open_invite(page, slot):
    page.click(f"slot_empty_{slot}")
    st = page.wait_state(lambda s: s["overlay"] == "InviteCode" and s["invite_code"], 10)
    if not st:
        raise rp.PageError(f"no invitation overlay from slot {slot}")
    page.wait("invite_overlay")
    return st["invite_code"]


def invitation(page):
    for tool in ("zbarimg", "xclip", "convert"):
        if not shutil.which(tool):
            raise rp.PageError(f"needs {tool} (scripts/setup.sh installs it)")
    page.start()
    relay = rp.Relay()
    try:
        rp.create_group(page, relay.url, "Invitations", size=3)

        code = open_invite(page, 2)
        check("a free slot opens the overlay with an 8-character code",
              len(code) == 8 and all(c in ALPHABET for c in code), code)
        check("the overlay shows the code as text", page.wait_text("invite_text_code", code), page.text("invite_text_code"))
        secs = page.value("invite_time_remaining_secs")
        check("a fresh code has about 600 s", isinstance(secs, int) and 590 <= secs <= 600, str(secs))
        timer = rp.wait_for(lambda: (lambda t: t if t and re.fullmatch(r"0\d:\d\d", t) else None)(
            page.text("invite_timer")), 5)
        check("the countdown runs below 10:00", bool(timer) and "09:00" <= timer < "10:00", str(page.text("invite_timer")))

        matrix = page.value("invite_qr_matrix")
        check("the symbol is 21 x 21 modules", matrix and matrix["size"] == 21 and len(matrix["dark"]) == 441,
              rp.json_of(matrix and matrix["size"]))
        # The picture is drawn from the program's matrix, one square per dark module.
        rp.wait_for(lambda: page.execute(
            "const q = document.querySelector('[data-testid=invite_qr_image]');"
            "return q && q.tagName.toLowerCase() === 'svg' && q.querySelectorAll('rect').length > 0;"), 5)
        drawn = page.execute(
            "const q = document.querySelector('[data-testid=invite_qr_image]');"
            "return [q.tagName.toLowerCase(), q.querySelectorAll('rect').length];")
        check("the QR picture draws every dark module", drawn == ["svg", sum(matrix["dark"])] if matrix else False,
              f"{drawn} vs {matrix and sum(matrix['dark'])}")

        shot = page.screenshot("invite-overlay")
        check("window screenshot taken", shot is not None)
        if shot:
            texts = read_qr(shot)
            check("the QR in the window reads back as the shown code", texts == [code], f"{texts} vs {code}")
            r = page.rect("invite_qr_image")
            texts = read_qr(shot, (int(r["x"]), int(r["y"]), int(r["width"]), int(r["height"])))
            check("the QR picture alone reads back too", texts == [code], f"{texts} at {r}")

        # Closing withdraws the code at once.
        page.click("invite_close_button")
        st = page.wait_state(lambda s: s["overlay"] == "None", 10)
        check("the close button closes the overlay and forgets the code",
              st is not None and st["invite_code"] is None and page.gone("invite_overlay", 5))
        check("a closed overlay's code has no time left and no symbol",
              page.value("invite_time_remaining_secs") is None and page.value("invite_qr_matrix") is None)

        # Saving: the code goes to the clipboard and stays live.
        code2 = open_invite(page, 3)
        check("the next code is a new one", code2 != code and len(code2) == 8, f"{code} {code2}")
        page.wait_text("invite_text_code", code2)
        page.click("invite_save_button")
        st = page.wait_state(lambda s: s["overlay"] == "None", 10)
        check("save closes the overlay and forgets the code on screen",
              st is not None and st["invite_code"] is None and page.gone("invite_overlay", 5))
        got = rp.wait_for(lambda: clipboard() == code2, 5)
        check("save copies the code to the clipboard", bool(got), repr(clipboard()))
        page.screenshot("after-save")
    finally:
        relay.close()


if __name__ == "__main__":
    sys.exit(rp.run("invitation", invitation))
