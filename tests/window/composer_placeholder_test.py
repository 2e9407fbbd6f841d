#!/usr/bin/env python3
"""The composer's placeholder after a send, as the window draws it: a text
typed into the own dialog and sent leaves the field empty, and the window
shows the whole two-line placeholder there, exactly as it draws the field
once the window is unmapped and mapped again (which repaints all of it), not
only the part of it that the sent text covered.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    composer_placeholder_test.py <build-dir>
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_support as ls  # noqa: E402
import notes_test as nt  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
SENT = "Sure thing"


# The frame's rounded corners reach into the field; their edge pixels take
# another shade when a repaint's edge cuts through them.
CORNER_PX = 6


def field_pixels(path, r):
    """The field's pixels in a window screenshot, but for its corners' reach
    from each edge, as RGB bytes."""
    x, y = int(r["x"]) + CORNER_PX, int(r["y"]) + CORNER_PX
    crop = f"{int(r['width']) - 2 * CORNER_PX}x{int(r['height']) - 2 * CORNER_PX}+{x}+{y}"
    out = subprocess.run(["convert", path, "-crop", crop, "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, timeout=30)
    return out.stdout if out.returncode == 0 else None


def ink(pixels, background):
    """How many pixels differ clearly from the background colour."""
    return sum(1 for i in range(0, len(pixels) - 2, 3)
               if not ls.near(tuple(pixels[i:i + 3]), background, 40))


def scenario(page):
    page.start()
    relay = rp.Relay()
    try:
        rp.create_group(page, relay.url, "Drafts", size=2)
    finally:
        relay.close()  # the own dialog needs no network
    page.click("note_button")
    if not page.wait_state(lambda s: s["screen"] == "Chat", 10):
        raise rp.PageError("the own dialog did not open")
    viewport = page.execute("return [window.devicePixelRatio, window.innerWidth, window.innerHeight];")
    check("the page fills the window, one CSS pixel a pixel", viewport == [1, *rp.w.x_windows()[0][1:]],
          rp.json_of(viewport))
    empty = page.screenshot("empty")
    nt.send(page, SENT)
    check("the text is sent and the field is empty",
          page.wait_state(lambda s: s["dialog_draft"] in ("", None), 10) is not None
          and bool(rp.wait_for(lambda: page.prop("chat_input", "value") == "", 5))
          and page.appears("chat_bubble_0", 10))
    field = page.rect("chat_input")
    sent = page.screenshot("after-send")

    win = page.window_id()
    ls.xdotool(["windowunmap", "--sync", win], ["windowmap", "--sync", win])
    if not rp.wait_for(lambda: rp.w.x_windows(), 10):
        raise rp.PageError("the window did not come back")
    whole = page.screenshot("mapped-again")
    a, b, c = (field_pixels(p, field) if p else None for p in (sent, whole, empty))
    background = tuple(b[:3]) if b else (255, 255, 255)
    check("drawn again from scratch, the field shows the placeholder",
          b is not None and ink(b, background) > 0 and b == c, rp.json_of(b and ink(b, background)))
    differing = None if a is None or b is None else sum(1 for x, y in zip(a, b) if x != y)
    check("after the send the window shows the whole placeholder, as drawn from scratch",
          a is not None and a == b, rp.json_of([differing, a and ink(a, background), b and ink(b, background)]))


if __name__ == "__main__":
    sys.exit(rp.run("composer_placeholder", scenario))
